// The register table client: requests to regbank over its Unix socket, and the
// fixed map of register numbers of the 16 transmitter slots.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

// Columns of a slot's row in the RegisterMap.
enum RegisterColumn : int {
    kColMonitor = 0,      // number: 1 monitored, 0 not
    kColOriginator = 1,   // number: originator ID as signed decimal
    kColCondition = 2,    // number: condition index
    kColLamp1 = 3,        // number: lamp states 1st..5th in columns 3..7
    kColSignal = 8,       // number: signal level 0..3
    kColBattery = 9,      // number: battery level 0..3
    kColFacility = 10,    // string: facility name
    kColMailTitle1 = 11,  // string: alert mail title, kind 1
    kColMailBody1 = 12,   // string: alert mail body, kind 1
    kColMailTitle2 = 13,  // string: alert mail title, kinds 2 and 3
    kColMailBody2 = 14,   // string: alert mail body, kinds 2 and 3
    kColCondName = 15,    // string: condition name
    kColColor = 16,       // string: colour text "#rrggbb"
    kColMailState1 = 17,  // number: alert mail state, kind 1
    kColMailState2 = 18,  // number: alert mail state, kinds 2 and 3
};
inline constexpr int kRegisterColumns = 19;

// Register numbers, one row per slot.
extern const std::array<std::array<uint16_t, kRegisterColumns>, 16> RegisterMap;

// Creates and destroys regbankLock.
void regbank_init();
void regbank_term();

// Batch operations: one connection per element, regbankLock held for the
// whole batch; a failed element is reported and the batch goes on.
void regbank_write_numbers(const int32_t* values, const uint16_t* registers, uint8_t count);
void regbank_write_strings(const char* const* texts, const uint16_t* registers, uint8_t count);
// Failed reads leave the caller's preset values in place.
void regbank_read_numbers(int32_t* values, const uint16_t* registers, uint8_t count);
void regbank_read_strings(char* buffer, const uint16_t* registers, uint8_t count, uint8_t width);

// One exchange: 0 when an answer arrived, -1 otherwise. answer holds 1024 bytes.
int regbank_request(const char* request, char* answer);
// Elements of batches run by the calling thread that failed so far; a thread
// compares two readings to learn whether its own writes reached the table.
unsigned regbank_thread_failures();
// Receive (and send) time-out of one exchange; 3000 ms unless a test changes it.
void regbank_set_timeout(int milliseconds);

// The longest text a string write carries, and a request buffer that holds it.
inline constexpr std::size_t kRegbankTextMax = 4096;
inline constexpr std::size_t kRegbankRequestSize = kRegbankTextMax + 32;
// Request texts exactly as sent; false (buffer holds the cut text) when too long.
bool format_write_number(char* buffer, std::size_t size, int32_t value, uint16_t reg);
bool format_write_string(char* buffer, std::size_t size, const char* text, uint16_t reg);
bool format_read_number(char* buffer, std::size_t size, uint16_t reg);
bool format_read_string(char* buffer, std::size_t size, uint16_t reg);
// Read answers: the value framed by one character before and one after.
int32_t parse_number_answer(const char* answer);
void parse_string_answer(const char* answer, char* field, uint8_t width);
// Only a peer running as root or as ourselves may take part in an exchange.
bool regbank_peer_allowed(uid_t peer, uid_t self);
// The owner of the regbank command at path (absolute), whom the client also
// trusts; false when the path is missing, no regular file, or could have been
// put there by anybody but root, self and that owner.
bool regbank_command_owner(const char* path, uid_t self, uid_t* owner);

// Initial values of all 16 slots: 160 number registers.
void write_initial_registers();
// No-result values of one slot: columns 2..9, 15 and 16.
void reset_slot_registers(int slot);
// Register numbers of one column for slots 0..15.
void register_column(uint16_t numbers[16], int column);

// Convenience for one register of a slot's row (a batch of one).
void write_slot_number(int slot, int column, int32_t value);
void write_slot_string(int slot, int column, const char* text);
// Reads one number register of a slot; preset is kept when the read fails.
int32_t read_slot_number(int slot, int column, int32_t preset);

// --- What the daemon last wrote to the slots' registers -------------------------
// Numbers of columns 0..9 and the facility, condition name and colour texts,
// as the table holds them after the daemon's successful writes (start values
// until then, or what read_slot_registers found).
struct SlotRegisterValues {
    std::array<int32_t, 10> numbers{0, 0, 99, 0, 0, 0, 0, 0, 99, 99};
    std::string facility;  // texts: "" until written, as the table has them
    std::string name;
    std::string colour;
};
SlotRegisterValues slot_register_values(int slot);
// Takes the slots' values from the table (a restart that keeps the registers).
void read_slot_registers();
// Called by the batch writes for each element written (any register number).
void note_number_written(uint16_t reg, int32_t value);
void note_string_written(uint16_t reg, const char* text);

// News of a slot for the layers above, wired by main: its registers were
// written (an analysis, the silence reaction, a table reload) or its telegram
// brought a signal strength. dbm is the telegram's, kDbmKeep for no telegram.
inline constexpr int32_t kDbmKeep = INT32_MIN;
struct SlotNewsHooks {
    void (*changed)(int slot, int32_t dbm) = nullptr;
};
void set_slot_news_hooks(const SlotNewsHooks& hooks);
// Tells the hook, if one is wired.
void notify_slot_changed(int slot, int32_t dbm);
