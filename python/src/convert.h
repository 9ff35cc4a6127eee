#pragma once

// Conversions between Python values and the library's inputs and results.

#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include <quarrow/util/algorithm_util.h>

namespace quarrow {
namespace python {

namespace py = pybind11;
using json = nlohmann::ordered_json;

// Images taken from Python for one call. Each cv::Mat is a header over the pixels of an
// array held in keep, so the pixels outlive the call even if the caller drops the array
// from another thread while the call runs without the GIL. Destroy with the GIL held.
struct ImageBatch {
    std::vector<cv::Mat> mats;
    std::vector<py::object> keep;
    // One image was passed (not a list): the call returns one result, not a list.
    bool single = false;
};

// One numpy.uint8 array of shape (H, W, 3) in BGR order, a list or tuple of them, or one
// array of shape (N, H, W, 3). Pixels whose rows are packed BGR triples (C-contiguous
// arrays and row or column slices of them) are not copied; other layouts are copied once.
// Throws TypeError for something that is not a uint8 array, ValueError for a wrong shape.
ImageBatch imagesFromPython(py::handle images);

// One image, as above. what names it in error messages.
cv::Mat imageFromPython(py::handle image, const std::string& what, std::vector<py::object>& keep);

// A JSON value as plain Python objects: objects as dicts (in field order), arrays as
// lists; NaN and infinities as None, as the JSON text shows them (null). Invalid UTF-8 in
// strings is replaced, as in the JSON text.
py::object toPython(const json& value);

// Plain Python values (dicts with str keys, lists, tuples, str, int, float, bool, None,
// and numbers that convert to int or float) as JSON. TypeError for anything else,
// ValueError for an int outside 64 bits or a structure nested past 256 levels.
json fromPython(py::handle value, int depth = 0);

// A numpy array that owns a copy of the header of image (and so shares its pixels).
py::array arrayFromMat(const cv::Mat& image);

// A box from a dict with x, y, width, height (and optionally score, class, label,
// gridCoords as in the records), or from a sequence (x, y, width, height).
ObjBox boxFromPython(py::handle box);

// A float vector from a list, tuple or 1-D numpy array of numbers.
std::vector<float> floatsFromPython(py::handle values, const char* what);

}  // namespace python
}  // namespace quarrow
