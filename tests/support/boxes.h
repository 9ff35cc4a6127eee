#pragma once

// Boxes for the geometry and post-processing tests, told apart by class_.

#include <vector>

#include <quarrow/util/algorithm_util.h>

namespace quarrow {
namespace test {

// x, y, width, height and class_ = id; everything else default.
inline ObjBox box(int x, int y, int w, int h, int id = 0) {
    ObjBox b;
    b.x = x;
    b.y = y;
    b.width = w;
    b.height = h;
    b.class_ = id;
    return b;
}

// The class_ of each box, in order.
inline std::vector<int> ids(const std::vector<ObjBox>& boxes) {
    std::vector<int> out;
    for (const ObjBox& b : boxes) {
        out.push_back(b.class_);
    }
    return out;
}

}  // namespace test
}  // namespace quarrow
