// The fixed register numbers of the 16 slots and the column helper.
#include "registers/registers.h"

namespace {

// Numbers follow one rule per column group; the table is built at compile
// time so that it is a plain constant in the image.
constexpr std::array<std::array<uint16_t, kRegisterColumns>, 16> build_map()
{
    std::array<std::array<uint16_t, kRegisterColumns>, 16> map{};
    for (int s = 0; s < 16; ++s) {
        for (int c = 0; c <= 9; ++c)
            map[s][c] = static_cast<uint16_t>(300 + 10 * s + c);
        for (int c = 10; c <= 16; ++c)
            map[s][c] = static_cast<uint16_t>(300 + 7 * s + (c - 10));
        map[s][17] = static_cast<uint16_t>(460 + 2 * s);
        map[s][18] = static_cast<uint16_t>(461 + 2 * s);
    }
    return map;
}

}  // namespace

constinit const std::array<std::array<uint16_t, kRegisterColumns>, 16> RegisterMap = build_map();

void register_column(uint16_t numbers[16], int column)
{
    if (column < 0 || column >= kRegisterColumns)
        return;
    for (int s = 0; s < 16; ++s)
        numbers[s] = RegisterMap[s][column];
}
