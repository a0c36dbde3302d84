// State assignment: StateAssignMng.txt entries, colour indexes, the condition of
// a slot's lamp states, and condition names from ConditionName.txt.
#include "lighting/lighting.h"

#include <cstdio>
#include <cstring>

#include "daemon/daemon.h"

namespace {

// One row of entries per slot; only the slot's analysis thread touches it.
std::array<StateAssignRow, 16> assignTable;

// Seven characters, so with its terminator it fills the 8 bytes match_condition writes at most.
constexpr const char* kAllOffColor = "#D0D0D0";

// Splits text at separators in place, a run of separators counting as one.
int split_fields(char* text, const char* separators, char** fields, int maxFields)
{
    // Empty fields vanish: "1,,5" yields two fields and later ones move up. The results point into
    // text, so they live only as long as that buffer.
    int count = 0;
    char* save = nullptr;
    for (char* f = strtok_r(text, separators, &save); f != nullptr && count < maxFields;
         f = strtok_r(nullptr, separators, &save))
        fields[count++] = f;
    return count;
}

}  // namespace

// Returns the row number 1 to 5 from the seventh field, or 0 for a rejected line, which leaves
// entry untouched.
int parse_state_assign_line(const char* line, StateAssignEntry& entry)
{
    char copy[256];
    copy_text(copy, sizeof copy, line);
    char* fields[7];
    if (split_fields(copy, ",", fields, 7) < 7)
        return 0;
    int number = decimal_low8(fields[6]);
    if (number < 1 || number > 5)
        return 0;
    // Clearing comes first because strncpy adds no terminator when the colour has seven or more
    // characters.
    entry = StateAssignEntry{};
    entry.lamp = decimal_low8(fields[0]);
    std::strncpy(entry.color, fields[1], 7);  // the first 7 characters; the rest stays zero
    entry.matchState[0] = decimal_low8(fields[2]);
    entry.stateCond[0] = decimal_low8(fields[3]);
    entry.matchState[1] = decimal_low8(fields[4]);
    entry.stateCond[1] = decimal_low8(fields[5]);
    return number;
}

void read_state_assign_from(std::FILE* file, StateAssignRow& row)
{
    char line[48];
    // A longer line arrives in pieces, each parsed as a line of its own. When two lines carry the
    // same number, the later one wins.
    while (std::fgets(line, sizeof line, file) != nullptr) {
        StateAssignEntry entry;
        int number = parse_state_assign_line(line, entry);
        if (number != 0)
            row[number - 1] = entry;
    }
}

// The comparison is exact, so "#ff3000" in lower case gives 4 like any unlisted colour; an entry
// without a first state gives kNoState.
uint8_t color_index_of(const StateAssignEntry& entry)
{
    if (entry.matchState[0] == 0)
        return kNoState;
    static constexpr const char* kColors[4] = {"#FF3000", "#FFFF00", "#00E000", "#20AAFF"};
    for (uint8_t i = 0; i < 4; ++i)
        if (std::strcmp(entry.color, kColors[i]) == 0)
            return i;
    return 4;
}

// The first matching entry in row order wins. With "1,#FF3000,1,0,3,0,1", lamp 1 in state 1 or 3
// gives condition 0 and #FF3000. On kCondNoMatch color stays unwritten.
uint8_t match_condition(const StateAssignRow& row, const uint8_t states[5], char* color)
{
    bool allOff = true;
    // Tested before the entries, so no entry can override it. A single lamp still at kNoState
    // prevents it.
    for (int i = 0; i < 5; ++i)
        allOff = allOff && states[i] == kLampOff;
    if (allOff) {
        std::strcpy(color, kAllOffColor);
        return kCondAllOff;
    }
    for (const StateAssignEntry& entry : row) {
        if (entry.matchState[0] == 0 || entry.lamp < 1 || entry.lamp > 5)
            continue;
        uint8_t x = states[entry.lamp - 1];
        // Condition 0 is a valid result, so -1 has to stand for no match.
        int result = -1;
        if (x == entry.matchState[0])
            result = entry.stateCond[0];
        else if (entry.matchState[1] != 0 && x == entry.matchState[1])
            result = entry.stateCond[1];
        if (result >= 0) {
            copy_text(color, 8, entry.color);
            out_printf("find) condIndex=%d; color=%s\n", result, color);
            return static_cast<uint8_t>(result);
        }
    }
    return kCondNoMatch;
}

void read_state_assign(int slot)
{
    // The cast turns a negative slot into a large number, so one comparison rejects both ends.
    if (static_cast<unsigned>(slot) >= 16)
        return;
    StateAssignRow& row = assignTable[slot];
    // Emptied before reading, so entries removed from the file disappear and a missing file sets
    // all five colour indexes to kNoState.
    row = StateAssignRow{};
    std::string path = slot_path(slot, "StateAssignMng.txt");
    if (ConfigFile file(path); file) {
        read_state_assign_from(file.get(), row);
    } else {
        out_printf("Cannot find assign file(%s)\n", path.c_str());
    }
    uint8_t idx[5];
    for (int i = 0; i < 5; ++i) {
        idx[i] = color_index_of(row[i]);
        color_index[slot][i].store(idx[i]);
    }
    out_printf("color_index[%d]=%d,%d,%d,%d,%d\n", slot, idx[0], idx[1], idx[2], idx[3], idx[4]);
}

uint8_t find_condition(int slot, const uint8_t states[5], char* color)
{
    if (static_cast<unsigned>(slot) >= 16)
        return kCondNoMatch;
    // Reloaded on every call, so an edited file takes effect at the next evaluation.
    read_state_assign(slot);
    return match_condition(assignTable[slot], states, color);
}

// Returns the number of fields found: number is set from 1 on, name only at 2.
int parse_condition_name_line(const char* line, uint8_t& number, char* name, std::size_t size)
{
    char copy[256];
    copy_text(copy, sizeof copy, line);
    char* fields[2];
    int count = split_fields(copy, ",\n", fields, 2);
    if (count == 0)
        return 0;
    number = decimal_low8(fields[0]);
    if (count == 1)
        return 1;
    copy_text(name, size, fields[1]);
    return 2;
}

// The first line with the wanted number ends the search, even when it has no name (result 1); name
// is filled only for result 2.
int lookup_condition_name(std::FILE* file, uint8_t condition, char* name, std::size_t size)
{
    char line[256];
    char found[256];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        uint8_t number = 0;
        int fields = parse_condition_name_line(line, number, found, sizeof found);
        if (fields == 0 || number != condition)
            continue;
        if (fields == 1)
            return 1;
        copy_text(name, size, found);
        return 2;
    }
    return 0;
}
