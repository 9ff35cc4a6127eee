#pragma once

// Box arithmetic shared by the geometry, suppression, selector and mask sources of
// algorithm_util.h. Internal: not installed, not part of the library's interface.

#include <cstdint>

#include <quarrow/util/algorithm_util.h>

namespace quarrow {
namespace detail {

// 32-bit int arithmetic on box coordinates, computed unsigned or in 64 bits and narrowed so
// that an overflowing result wraps as the hardware does instead of being undefined.
inline int intProduct(int a, int b) {
    return static_cast<int>(static_cast<uint32_t>(static_cast<int64_t>(a) * b));
}

inline int intArea(const ObjBox& r) {
    return intProduct(r.width, r.height);
}

inline int intSum(int a, int b) {
    return static_cast<int>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// Inline forms of the exported measures, for the suppression loop; the exported functions
// are these same expressions.
inline float overlapOf(float x1, float w1, float x2, float w2) {
    float left = x1 > x2 ? x1 : x2;
    float r1 = x1 + w1;
    float r2 = x2 + w2;
    float right = r1 < r2 ? r1 : r2;
    return right - left;
}

inline float intersectionOf(const ObjBox& a, const ObjBox& b) {
    float w = overlapOf(static_cast<float>(a.x), static_cast<float>(a.width),
                        static_cast<float>(b.x), static_cast<float>(b.width));
    float h = overlapOf(static_cast<float>(a.y), static_cast<float>(a.height),
                        static_cast<float>(b.y), static_cast<float>(b.height));
    if (w < 0 || h < 0) {
        return 0;
    }
    return w * h;
}

inline float unionOf(const ObjBox& a, const ObjBox& b) {
    return static_cast<float>(intSum(intArea(a), intArea(b))) - intersectionOf(a, b);
}

inline float iouOf(const ObjBox& a, const ObjBox& b) {
    return intersectionOf(a, b) / unionOf(a, b);
}

}  // namespace detail
}  // namespace quarrow
