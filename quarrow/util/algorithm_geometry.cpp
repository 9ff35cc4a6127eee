/*
 * Measures how much two boxes overlap, by area through the shared detail helpers or by matching
 * grid cells, and builds a box from two corners.
 */
#include <quarrow/util/algorithm_util.h>

#include <cstdint>

#include <quarrow/util/detail/box_math.h>

namespace quarrow {

using detail::intArea;
using detail::intersectionOf;
using detail::iouOf;
using detail::overlapOf;
using detail::unionOf;

float overlap(float x1, float w1, float x2, float w2) {
    return overlapOf(x1, w1, x2, w2);
}

float boxIntersection(const ObjBox& a, const ObjBox& b) {
    return intersectionOf(a, b);
}

float boxUnion(const ObjBox& a, const ObjBox& b) {
    return unionOf(a, b);
}

float rectIou(const ObjBox& a, const ObjBox& b) {
    return iouOf(a, b);
}

// Returns the larger of the two shares, so a 10x10 box inside a 100x100 box gives 1 rather than
// 0.01.
float rectIouDivOne(const ObjBox& a, const ObjBox& b) {
    float inner = boxIntersection(a, b);
    float ratioA = inner / static_cast<float>(intArea(a));
    float ratioB = inner / static_cast<float>(intArea(b));
    return ratioA < ratioB ? ratioB : ratioA;
}

float rectIouRegion(const ObjBox& a, const ObjBox& b) {
    size_t inner = 0;
    for (const GridCoord& ca : a.gridCoords) {
        for (const GridCoord& cb : b.gridCoords) {
            if (ca.i == cb.i) {
                ++inner;
                // Stopping here counts a cell of a once even if b lists its index twice.
                break;
            }
        }
    }
    // Shared cells are in both lists, so one copy is subtracted: {1,2,3} and {2,3,4} give 2 / (3 +
    // 3 - 2) = 0.5.
    size_t denom = a.gridCoords.size() + b.gridCoords.size() - inner;
    return static_cast<float>(static_cast<double>(inner) / static_cast<double>(denom));
}

void xyxy2objBox(int x1, int y1, int x2, int y2, ObjBox& b) {
    b.x = x1;
    // Differences wrap as 32-bit ints instead of overflowing.
    b.width = static_cast<int>(static_cast<uint32_t>(x2) - static_cast<uint32_t>(x1));
    b.y = y1;
    b.height = static_cast<int>(static_cast<uint32_t>(y2) - static_cast<uint32_t>(y1));
}

}  // namespace quarrow
