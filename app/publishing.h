// The daemon's publishing as main wires it: begun when mqtt.conf first names
// a broker, from the module that the host build loads only then (the static
// controller build has it linked in).
#pragma once

#include <functional>

#include "publish/publish.h"

// Begins the publishing now when mqtt.conf names a broker (true then), or
// else once it comes to name one: `began` then runs on the thread that
// noticed it, after which every state fed is published.
bool start_publishing(std::function<void()> began);
// Hands a slot's state to the publishing, once it has begun.
void feed_publishing(const SlotState& state);
// Ends the publishing, or the wait for mqtt.conf to name a broker.
void stop_publishing();
