// The 16-bit frame check sequence of RFC 1662.
#pragma once

#include <cstdint>

constexpr uint16_t PPPINITFCS16 = 0xFFFF;
constexpr uint16_t PPPGOODFCS16 = 0xF0B8;

extern const uint16_t fcstab[256];

inline uint16_t pppfcs16(uint16_t fcs, uint8_t byte)
{
    return uint16_t((fcs >> 8) ^ fcstab[(fcs ^ byte) & 0xFF]);
}
