// The utilities over plain values. Boxes come as dicts (the records' fields) or as
// (x, y, width, height); score vectors as lists or numpy arrays. Arguments are never
// changed: the library's in-place reorderings happen on copies.

#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "bindings.h"
#include "convert.h"
#include "json_records.h"

namespace quarrow {
namespace python {

namespace {

std::vector<std::vector<float>> featureListFromPython(py::handle lists, const char* what) {
    if (py::isinstance<py::array>(lists)) {
        auto arr = py::reinterpret_borrow<py::array>(lists);
        if (arr.ndim() != 2) {
            throw py::value_error(std::string(what) +
                                  " must be two-dimensional (one row per feature)");
        }
    } else if (!py::isinstance<py::sequence>(lists) || py::isinstance<py::str>(lists)) {
        throw py::type_error(std::string(what) + " must be a list of features");
    }
    std::vector<std::vector<float>> out;
    for (py::handle f : lists) {
        out.push_back(floatsFromPython(f, what));
    }
    return out;
}

}  // namespace

void bindUtilities(py::module_& m) {
    m.def("overlap", &quarrow::overlap, py::arg("x1"), py::arg("w1"), py::arg("x2"), py::arg("w2"),
          "Signed length of the overlap of the intervals [x1, x1 + w1) and [x2, x2 + w2), in "
          "single precision: negative when they are apart, 0 when they touch.");

    auto pair = [](float (*f)(const ObjBox&, const ObjBox&)) {
        return [f](py::handle a, py::handle b) { return f(boxFromPython(a), boxFromPython(b)); };
    };
    const char* boxes =
        " Boxes are dicts with x, y, width, height (as in the results) or sequences "
        "(x, y, width, height); a box covers x to x + width and y to y + height.";
    m.def("boxIntersection", pair(&quarrow::boxIntersection), py::arg("a"), py::arg("b"),
          (std::string("Area of the intersection of two boxes (0 when apart).") + boxes).c_str());
    m.def("boxUnion", pair(&quarrow::boxUnion), py::arg("a"), py::arg("b"),
          (std::string("Area of the union of two boxes.") + boxes).c_str());
    m.def("rectIou", pair(&quarrow::rectIou), py::arg("a"), py::arg("b"),
          (std::string("Intersection over union of two boxes (NaN for two empty boxes).") + boxes)
              .c_str());
    m.def("rectIouDivOne", pair(&quarrow::rectIouDivOne), py::arg("a"), py::arg("b"),
          (std::string("Intersection over the smaller box's area: 1.0 when one box lies inside "
                       "the other.") +
           boxes)
              .c_str());
    m.def("rectIouRegion", pair(&quarrow::rectIouRegion), py::arg("a"), py::arg("b"),
          "Intersection over union of the grid-cell sets (gridCoords, compared by i) of two box "
          "dicts.");
    m.def(
        "xyxy2objBox",
        [](int x1, int y1, int x2, int y2) {
            ObjBox b;
            xyxy2objBox(x1, y1, x2, y2, b);
            return toPython(cli::toJson(b));
        },
        py::arg("x1"), py::arg("y1"), py::arg("x2"), py::arg("y2"),
        "The box dict with corners (x1, y1) and (x2, y2): width x2 - x1, height y2 - y1, no "
        "reordering of the corners.");
    m.def(
        "getSortIndex",
        [](py::handle scores) {
            std::vector<float> s = floatsFromPython(scores, "scores");
            return getSortIndex(s);
        },
        py::arg("scores"),
        "Indices of scores in descending order of value, ties in the library's exchange-sort "
        "order (not stable). scores: a list or 1-D numpy array, compared as float32; it is "
        "not changed.");
    m.def(
        "nonMaximumSuppression",
        [](py::sequence boxes, py::handle scores, float overlapThreshold) {
            std::vector<float> s = floatsFromPython(scores, "scores");
            if (boxes.size() < s.size()) {
                throw py::value_error("nonMaximumSuppression: " + std::to_string(s.size()) +
                                      " scores but only " + std::to_string(boxes.size()) +
                                      " boxes");
            }
            std::vector<ObjBox> in;
            in.reserve(s.size());
            for (size_t i = 0; i < s.size(); ++i) {
                in.push_back(boxFromPython(boxes[i]));
                // Suppression ignores classes; the class field carries the box's position
                // so that the survivors are returned as the caller's own objects.
                in.back().class_ = static_cast<int>(i);
            }
            std::vector<ObjBox> kept;
            nonMaximumSuppression(in, s, overlapThreshold, kept);
            py::list out;
            for (const ObjBox& b : kept) {
                out.append(boxes[static_cast<size_t>(b.class_)]);
            }
            return out;
        },
        py::arg("boxes"), py::arg("scores"), py::arg("overlapThreshold"),
        "Greedy suppression over all boxes regardless of class: the boxes that survive, "
        "highest score first, as the objects given. A box is dropped when its IoU with a kept "
        "box of higher rank is above overlapThreshold. scores[k] is the score of boxes[k]; "
        "boxes beyond len(scores) are not looked at.");
    m.def(
        "calVectorDistance",
        [](py::handle f1, py::handle f2) {
            return calVectorDistance(floatsFromPython(f1, "f1"), floatsFromPython(f2, "f2"));
        },
        py::arg("f1"), py::arg("f2"),
        "Euclidean distance of two features scaled to unit length: 0 same direction, sqrt(2) "
        "orthogonal, 2 opposite; NaN when one is all zero. Entries of f2 beyond the length of "
        "f1 are ignored; ValueError when f2 is shorter.");
    m.def(
        "calVectorDistances",
        [](py::handle fs1, py::handle fs2) {
            return calVectorDistances(featureListFromPython(fs1, "fs1"),
                                      featureListFromPython(fs2, "fs2"));
        },
        py::arg("fs1"), py::arg("fs2"),
        "calVectorDistance of corresponding entries (fs1[i], fs2[i]), one per entry of fs1.");
}

}  // namespace python
}  // namespace quarrow
