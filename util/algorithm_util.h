#pragma once

#include <string>
#include <vector>

#include <quarrow/export.h>

namespace quarrow {

// One cell of a grid score map; i is the row-major index y * gridW + x.
struct GridCoord {
    int x = 0;
    int y = 0;
    int i = 0;
};

// A rectangle result in pixels of the image it refers to. It covers the half-open
// ranges [x, x + width) and [y, y + height) and is never clipped to the image.
struct ObjBox {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    float score = 0.0f;
    int class_ = 0;
    std::string label;
    std::vector<GridCoord> gridCoords;
};

// A classification result: the winning class, its label and its normalised score.
struct ObjCls {
    int class_ = 0;
    std::string label;
    float score = 0.0f;
};

}  // namespace quarrow
