#pragma once

// Little-endian 32-bit words, as the engine container's payload sections store them.

#include <cstdint>
#include <vector>

namespace quarrow {
namespace cpu {

inline void putU32(std::vector<uint8_t>& out, uint32_t v) {
    for (int k = 0; k < 4; ++k) {
        out.push_back(static_cast<uint8_t>(v >> (8 * k)));
    }
}

inline uint32_t getU32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace cpu
}  // namespace quarrow
