// Alert mails: composition of titles and bodies into the slot's registers,
// the per-slot enable file and the delayed condition alert mail.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t kMailBodyLimit = 4096;

// Composes the title and body of mail kind 1, 2 or 3 of a slot into its registers.
void set_alert_mail(uint8_t kind, uint8_t slot);
// The enable value of a kind from the slot's AlertMailMng.txt; 0 when missing.
uint8_t alert_mail_enabled(uint8_t kind, uint8_t slot);
// Replaces every marker in text (a buffer of size bytes) by name, in place,
// never writing past size; false when the result had to be cut.
bool replace_facility(char* text, std::size_t size, const char* marker, const char* name);

// 255 a delay already runs, 0 no delay configured, 1 a delay was started.
uint8_t start_alert_mail_delay(int slot);
// Starts the delayed alert mail thread.
void init_delay_alert_mail();
// One pass of the delay countdown (no sleep).
void delay_alert_mail_pass();
// Seconds left of a slot's delay, 0 when none (tests).
int32_t alert_delay(int slot);
