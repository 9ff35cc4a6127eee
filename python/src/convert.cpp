#include "convert.h"

#include <climits>
#include <cmath>
#include <cstdint>

namespace quarrow {
namespace python {

namespace {

std::string typeName(py::handle obj) {
    return py::str(py::type::handle_of(obj).attr("__name__")).cast<std::string>();
}

std::string shapeText(const py::array& a) {
    std::string s = "(";
    for (py::ssize_t d = 0; d < a.ndim(); ++d) {
        s += (d > 0 ? ", " : "") + std::to_string(a.shape(d));
    }
    return s + (a.ndim() == 1 ? ",)" : ")");
}

// Rows of packed BGR triples: the layout a cv::Mat header can describe. Strides of
// dimensions of size 1 do not matter (numpy leaves them free).
bool packedRows(const py::array& a) {
    const py::ssize_t h = a.shape(0);
    const py::ssize_t w = a.shape(1);
    return a.strides(2) == 1 && (w == 1 || a.strides(1) == 3) && (h == 1 || a.strides(0) >= 3 * w);
}

int intValue(py::handle v, const char* what) {
    if (py::isinstance<py::bool_>(v) || PyIndex_Check(v.ptr()) == 0) {
        throw py::type_error(std::string(what) + " must be an int, got " + typeName(v));
    }
    auto index = py::reinterpret_steal<py::object>(PyNumber_Index(v.ptr()));
    if (!index) {
        throw py::error_already_set();
    }
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow != 0 || x < INT_MIN || x > INT_MAX) {
        throw py::value_error(std::string(what) + " is out of the int range");
    }
    return static_cast<int>(x);
}

float floatValue(py::handle v, const char* what) {
    if (py::isinstance<py::str>(v) || py::isinstance<py::bytes>(v)) {
        throw py::type_error(std::string(what) + " must be a number, got " + typeName(v));
    }
    const double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        throw py::type_error(std::string(what) + " must be a number, got " + typeName(v));
    }
    return static_cast<float>(d);
}

}  // namespace

cv::Mat imageFromPython(py::handle image, const std::string& what, std::vector<py::object>& keep) {
    if (!py::isinstance<py::array>(image)) {
        throw py::type_error(what + " must be a numpy.ndarray of uint8 with shape (H, W, 3), got " +
                             typeName(image));
    }
    auto arr = py::reinterpret_borrow<py::array>(image);
    if (arr.dtype().kind() != 'u' || arr.itemsize() != 1) {
        throw py::type_error(what + " must have dtype uint8, got " +
                             py::str(arr.dtype()).cast<std::string>());
    }
    if (arr.ndim() != 3 || arr.shape(2) != 3) {
        throw py::value_error(what + " must have shape (H, W, 3), 3 channels in BGR order, got " +
                              shapeText(arr));
    }
    const py::ssize_t h = arr.shape(0);
    const py::ssize_t w = arr.shape(1);
    if (h > INT_MAX || w > INT_MAX / 3) {
        throw py::value_error(what + " is too large: shape " + shapeText(arr));
    }
    keep.push_back(arr);
    if (h == 0 || w == 0) {
        return cv::Mat();  // an empty image: the front ends give it an empty result
    }
    if (!packedRows(arr)) {
        // Pixels or channels apart (a transposed, reversed or channel-sliced view): one copy.
        arr = py::module_::import("numpy").attr("ascontiguousarray")(arr);
        keep.back() = arr;
    }
    const size_t step = h == 1 ? static_cast<size_t>(3 * w) : static_cast<size_t>(arr.strides(0));
    // The library never writes into input pixels, so read-only arrays are fine.
    return cv::Mat(static_cast<int>(h), static_cast<int>(w), CV_8UC3, const_cast<void*>(arr.data()),
                   step);
}

ImageBatch imagesFromPython(py::handle images) {
    ImageBatch batch;
    if (py::isinstance<py::array>(images)) {
        auto arr = py::reinterpret_borrow<py::array>(images);
        if (arr.ndim() == 4) {
            for (py::ssize_t i = 0; i < arr.shape(0); ++i) {
                py::object item = arr[py::int_(i)];
                batch.mats.push_back(
                    imageFromPython(item, "image " + std::to_string(i), batch.keep));
            }
            return batch;
        }
        batch.single = true;
        batch.mats.push_back(imageFromPython(images, "image", batch.keep));
        return batch;
    }
    if (!py::isinstance<py::list>(images) && !py::isinstance<py::tuple>(images)) {
        throw py::type_error(
            "images must be a numpy.ndarray of uint8 with shape (H, W, 3) or a list of them, "
            "got " +
            typeName(images));
    }
    auto seq = py::reinterpret_borrow<py::sequence>(images);
    batch.mats.reserve(seq.size());
    for (size_t i = 0; i < seq.size(); ++i) {
        batch.mats.push_back(imageFromPython(seq[i], "image " + std::to_string(i), batch.keep));
    }
    return batch;
}

py::object toPython(const json& value) {
    switch (value.type()) {
        case json::value_t::boolean:
            return py::bool_(value.get<bool>());
        case json::value_t::number_integer:
            return py::int_(value.get<std::int64_t>());
        case json::value_t::number_unsigned:
            return py::int_(value.get<std::uint64_t>());
        case json::value_t::number_float: {
            const double d = value.get<double>();
            return std::isfinite(d) ? py::object(py::float_(d)) : py::object(py::none());
        }
        case json::value_t::string: {
            const auto& s = value.get_ref<const std::string&>();
            PyObject* o =
                PyUnicode_DecodeUTF8(s.data(), static_cast<py::ssize_t>(s.size()), "replace");
            if (o == nullptr) {
                throw py::error_already_set();
            }
            return py::reinterpret_steal<py::object>(o);
        }
        case json::value_t::array: {
            py::list list(value.size());
            for (size_t i = 0; i < value.size(); ++i) {
                list[i] = toPython(value[i]);
            }
            return std::move(list);
        }
        case json::value_t::object: {
            py::dict dict;
            for (const auto& item : value.items()) {
                dict[py::str(item.key())] = toPython(item.value());
            }
            return std::move(dict);
        }
        default:
            return py::none();
    }
}

json fromPython(py::handle value, int depth) {
    if (depth > 256) {
        throw py::value_error("value nested too deeply to write as JSON");
    }
    if (value.is_none()) {
        return json();
    }
    if (py::isinstance<py::bool_>(value)) {
        return json(value.cast<bool>());
    }
    if (py::isinstance<py::str>(value)) {
        return json(value.cast<std::string>());
    }
    if (py::isinstance<py::int_>(value) || PyIndex_Check(value.ptr()) != 0) {
        auto index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
        if (!index) {
            throw py::error_already_set();
        }
        int overflow = 0;
        const long long x = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
        if (overflow == 0) {
            return json(static_cast<std::int64_t>(x));
        }
        const unsigned long long u = PyLong_AsUnsignedLongLong(index.ptr());
        if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
            PyErr_Clear();
            throw py::value_error("an int outside 64 bits cannot be written as JSON");
        }
        return json(static_cast<std::uint64_t>(u));
    }
    if (py::isinstance<py::float_>(value) || PyFloat_Check(value.ptr()) ||
        py::hasattr(value, "__float__")) {
        const double d = PyFloat_AsDouble(value.ptr());
        if (d == -1.0 && PyErr_Occurred()) {
            throw py::error_already_set();
        }
        return json(d);
    }
    if (py::isinstance<py::dict>(value)) {
        json obj = json::object();
        for (auto item : py::reinterpret_borrow<py::dict>(value)) {
            if (!py::isinstance<py::str>(item.first)) {
                throw py::type_error("JSON object keys must be str, got " + typeName(item.first));
            }
            obj[item.first.cast<std::string>()] = fromPython(item.second, depth + 1);
        }
        return obj;
    }
    if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) {
        json arr = json::array();
        for (py::handle item : value) {
            arr.push_back(fromPython(item, depth + 1));
        }
        return arr;
    }
    throw py::type_error("cannot write " + typeName(value) + " as JSON");
}

py::array arrayFromMat(const cv::Mat& image) {
    if (image.depth() != CV_8U || image.dims != 2) {
        throw std::logic_error("arrayFromMat: not an 8-bit image");
    }
    auto* owner = new cv::Mat(image);  // the array's base; shares the pixels
    py::capsule base(owner, [](void* p) { delete static_cast<cv::Mat*>(p); });
    const auto channels = static_cast<py::ssize_t>(owner->channels());
    return py::array(
        py::dtype::of<std::uint8_t>(),
        {static_cast<py::ssize_t>(owner->rows), static_cast<py::ssize_t>(owner->cols), channels},
        {static_cast<py::ssize_t>(owner->step[0]), channels, py::ssize_t{1}}, owner->data, base);
}

ObjBox boxFromPython(py::handle box) {
    ObjBox b;
    if (py::isinstance<py::dict>(box)) {
        auto d = py::reinterpret_borrow<py::dict>(box);
        for (const char* k : {"x", "y", "width", "height"}) {
            if (!d.contains(k)) {
                throw py::value_error(std::string("box has no \"") + k +
                                      "\": give x, y, width and height");
            }
        }
        b.x = intValue(d["x"], "box x");
        b.y = intValue(d["y"], "box y");
        b.width = intValue(d["width"], "box width");
        b.height = intValue(d["height"], "box height");
        if (d.contains("score") && !d["score"].is_none()) {
            b.score = floatValue(d["score"], "box score");
        }
        if (d.contains("class") && !d["class"].is_none()) {
            b.class_ = intValue(d["class"], "box class");
        }
        if (d.contains("label") && py::isinstance<py::str>(d["label"])) {
            b.label = d["label"].cast<std::string>();
        }
        if (d.contains("gridCoords") && !d["gridCoords"].is_none()) {
            for (py::handle c : d["gridCoords"]) {
                GridCoord g;
                if (py::isinstance<py::dict>(c)) {
                    auto cd = py::reinterpret_borrow<py::dict>(c);
                    if (!cd.contains("x") || !cd.contains("y") || !cd.contains("i")) {
                        throw py::value_error("a grid cell needs x, y and i");
                    }
                    g.x = intValue(cd["x"], "cell x");
                    g.y = intValue(cd["y"], "cell y");
                    g.i = intValue(cd["i"], "cell i");
                } else {
                    auto cs = py::reinterpret_borrow<py::sequence>(c);
                    if (cs.size() != 3) {
                        throw py::value_error("a grid cell is (x, y, i)");
                    }
                    g.x = intValue(cs[0], "cell x");
                    g.y = intValue(cs[1], "cell y");
                    g.i = intValue(cs[2], "cell i");
                }
                b.gridCoords.push_back(g);
            }
        }
        return b;
    }
    if (py::isinstance<py::sequence>(box) && !py::isinstance<py::str>(box)) {
        auto s = py::reinterpret_borrow<py::sequence>(box);
        if (s.size() != 4) {
            throw py::value_error("a box is a dict or a sequence (x, y, width, height), got " +
                                  std::to_string(s.size()) + " values");
        }
        b.x = intValue(s[0], "box x");
        b.y = intValue(s[1], "box y");
        b.width = intValue(s[2], "box width");
        b.height = intValue(s[3], "box height");
        return b;
    }
    throw py::type_error("a box is a dict or a sequence (x, y, width, height), got " +
                         typeName(box));
}

std::vector<float> floatsFromPython(py::handle values, const char* what) {
    std::vector<float> out;
    if (py::isinstance<py::array>(values)) {
        auto arr = py::reinterpret_borrow<py::array>(values);
        if (arr.ndim() != 1) {
            throw py::value_error(std::string(what) + " must be one-dimensional, got shape " +
                                  shapeText(arr));
        }
        const char kind = arr.dtype().kind();
        if (kind != 'f' && kind != 'i' && kind != 'u') {
            throw py::type_error(std::string(what) + " must hold numbers, got dtype " +
                                 py::str(arr.dtype()).cast<std::string>());
        }
        auto f = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(arr);
        if (!f) {
            throw py::error_already_set();
        }
        out.assign(f.data(), f.data() + f.size());
        return out;
    }
    if (!py::isinstance<py::sequence>(values) || py::isinstance<py::str>(values)) {
        throw py::type_error(std::string(what) + " must be a list or numpy array of numbers, got " +
                             typeName(values));
    }
    auto seq = py::reinterpret_borrow<py::sequence>(values);
    out.reserve(seq.size());
    for (size_t i = 0; i < seq.size(); ++i) {
        out.push_back(floatValue(seq[i], what));
    }
    return out;
}

}  // namespace python
}  // namespace quarrow
