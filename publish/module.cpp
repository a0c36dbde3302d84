// The daemon's publishing as a module of its own: a daemon whose mqtt.conf
// names no broker never maps Paho, OpenSSL and SQLite (2 MiB resident once the
// loader has relocated them). The static controller build links it instead.
#include "publish/publish.h"

#include "resolve/resolve.h"

extern "C" __attribute__((visibility("default"))) const PublishEntry* tidewarden_publish_entry()
{
    static const PublishEntry entry{init_publish, publish_slot_state, term_publish, __wrap_getaddrinfo,
                                    __wrap_freeaddrinfo};
    return &entry;
}
