// SPDX-License-Identifier: GPL-2.0-or-later
// The 16-bit frame check sequence of RFC 1662.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

constexpr uint16_t PPPINITFCS16 = 0xFFFF;
constexpr uint16_t PPPGOODFCS16 = 0xF0B8;

extern const uint16_t fcstab[256];

inline uint16_t pppfcs16(uint16_t fcs, uint8_t byte)
{
    return uint16_t((fcs >> 8) ^ fcstab[(fcs ^ byte) & 0xFF]);
}

// Tables for running the FCS over many bytes per step (slicing):
// fcstab_slice[k - 1][b] is the FCS, from 0, of byte b followed by k zero
// bytes, for k = 1..15 (k = 0 is fcstab itself).  The FCS is linear, so the
// FCS of a block is the XOR of one lookup per byte, with the running FCS
// XORed into the first two bytes; only those two lookups wait for the FCS
// before them, where the table above chains one lookup per byte.
using fcs_slices = std::array<std::array<uint16_t, 256>, 15>;

constexpr fcs_slices make_fcs_slices()
{
    // RFC 1662 appendix C.2: the generator 0x8408, bits least significant first.
    auto one_byte = [](unsigned v) {
        for (int i = 0; i < 8; ++i)
            v = v & 1 ? (v >> 1) ^ 0x8408 : v >> 1;
        return uint16_t(v);
    };
    fcs_slices t{};
    for (unsigned b = 0; b < 256; ++b) {
        uint16_t v = one_byte(b);
        for (auto &slice : t) {
            v = uint16_t((v >> 8) ^ one_byte(v & 0xFF)); // one more zero byte
            slice[b] = v;
        }
    }
    return t;
}

inline constexpr fcs_slices fcstab_slice = make_fcs_slices();

// The eight bytes at p in memory order from the low end, in one load (a
// load of each byte would be checked byte by byte under the sanitizers).
inline uint64_t load_le64(const uint8_t *p)
{
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    if constexpr (std::endian::native == std::endian::big)
        w = __builtin_bswap64(w);
    return w;
}

// The lookups for the bytes of w after its first two (those the running FCS
// changes), where w is followed by `zeros` more bytes in the step.
inline unsigned fcs_slice_tail(uint64_t w, int zeros)
{
    const auto &t = fcstab_slice;
    const unsigned last = zeros ? t[zeros - 1][w >> 56] : fcstab[w >> 56];
    return (t[zeros + 4][(w >> 16) & 0xFF] ^ t[zeros + 3][(w >> 24) & 0xFF]) ^
           (t[zeros + 2][(w >> 32) & 0xFF] ^ t[zeros + 1][(w >> 40) & 0xFF]) ^
           (t[zeros][(w >> 48) & 0xFF] ^ last);
}

// pppfcs16 over the eight bytes at p.
inline uint16_t pppfcs16_8(uint16_t fcs, const uint8_t *p)
{
    const uint64_t w = load_le64(p);
    const unsigned head = unsigned(w ^ fcs) & 0xFFFF;
    return uint16_t(fcstab_slice[6][head & 0xFF] ^ fcstab_slice[5][head >> 8] ^
                    fcs_slice_tail(w, 0));
}

// pppfcs16 over the sixteen bytes at p.
inline uint16_t pppfcs16_16(uint16_t fcs, const uint8_t *p)
{
    const uint64_t w = load_le64(p);
    const uint64_t w2 = load_le64(p + 8);
    const unsigned head = unsigned(w ^ fcs) & 0xFFFF;
    const unsigned rest = fcs_slice_tail(w, 8) ^
                          (fcstab_slice[6][w2 & 0xFF] ^ fcstab_slice[5][(w2 >> 8) & 0xFF]) ^
                          fcs_slice_tail(w2, 0);
    return uint16_t(fcstab_slice[14][head & 0xFF] ^ fcstab_slice[13][head >> 8] ^ rest);
}

// pppfcs16 over the n bytes at p.
uint16_t pppfcs16_block(uint16_t fcs, const uint8_t *p, size_t n);
