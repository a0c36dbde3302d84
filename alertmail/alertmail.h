// Alert mails: composition of titles and bodies into the slot's registers,
// the per-slot enable file and the delayed condition alert mail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

inline constexpr std::size_t kMailBodyLimit = 4096;
inline constexpr const char* kFacilityMarker = "@facility@";
inline constexpr const char* kDefaultMailTitle = "Alert Mail from QUARVENTO.";

// Composes the title and body of mail kind 1, 2 or 3 of a slot into its registers.
void set_alert_mail(uint8_t kind, uint8_t slot);
// The enable value of a kind from the slot's AlertMailMng.txt; 0 when missing.
uint8_t alert_mail_enabled(uint8_t kind, uint8_t slot);
// Replaces every marker in text (a buffer of size bytes) by name, in place,
// never writing past size; false when the result had to be cut.
bool replace_facility(char* text, std::size_t size, const char* marker, const char* name);

// Pure cores of the composition, over open template files.
// The title from the first line (the default when the file is empty), into
// title (size bytes).
void compose_mail_title(std::FILE* file, const char* name, char* title, std::size_t size);
// The body from all lines, into body (at least kMailBodyLimit + 1 bytes, zeroed);
// reading stops at the first line that would pass the limit.
void compose_mail_body(std::FILE* file, const char* name, char* body);
// The enable values of kinds 1..3 from the first line of AlertMailMng.txt.
void parse_enable_line(const char* line, uint8_t values[3]);
// The delay in seconds from the text of DelayAlertMail.txt; 0 when none.
int32_t parse_delay_text(const char* text);

// 255 a delay already runs, 0 no delay configured, 1 a delay was started.
uint8_t start_alert_mail_delay(int slot);
// Starts the delayed alert mail thread.
void init_delay_alert_mail();
// One pass of the delay countdown (no sleep).
void delay_alert_mail_pass();
// Seconds left of a slot's delay, 0 when none (tests).
int32_t alert_delay(int slot);
