// The quarrow extension module: the library's front ends and utilities for Python.

#include <pybind11/pybind11.h>
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include <quarrow/models/quarrow_error.h>

#include "bindings.h"
#include "convert.h"

namespace py = pybind11;

namespace {

// quarrow.Error, created once with the module and kept for the process.
PyObject* g_error = nullptr;

PyObject* makeErrorType() {
    py::dict attrs;
    attrs["condition"] = py::none();
    attrs["status"] = py::none();
    attrs["path"] = py::none();
    return PyErr_NewExceptionWithDoc(
        "quarrow.Error",
        "A failure the library reports itself, such as an engine that cannot be loaded or "
        "a class index outside a label table.\n\n"
        "Attributes:\n"
        "    condition: the failed condition as the library spells it, e.g. \"ret == 0\"\n"
        "    status: the status code involved (0 when there is none)\n"
        "    path: the file involved (\"\" when there is none)",
        PyExc_RuntimeError, attrs.ptr());
}

void raiseError(const quarrow::QuarrowError& e) {
    py::object exc = py::reinterpret_borrow<py::object>(g_error)(e.what());
    exc.attr("condition") = e.condition();
    exc.attr("status") = e.status();
    exc.attr("path") = e.path();
    PyErr_SetObject(g_error, exc.ptr());
}

}  // namespace

PYBIND11_MODULE(_quarrow, m) {
    m.doc() =
        "Road-vehicle analysis: vehicle detection, part scanning, licence-plate reading, "
        "colour and type classification and re-identification features.";
    g_error = makeErrorType();
    if (g_error == nullptr) {
        throw py::error_already_set();
    }
    m.attr("Error") = py::reinterpret_borrow<py::object>(g_error);
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) {
                std::rethrow_exception(p);
            }
        } catch (const quarrow::QuarrowError& e) {
            raiseError(e);
        } catch (const cv::Exception& e) {
            // OpenCV rejecting an image or a region: a bad value from the caller.
            PyErr_SetString(PyExc_ValueError, e.what());
        }
    });
    quarrow::python::bindFrontEnds(m);
    quarrow::python::bindUtilities(m);

    // For the tests: where the pixels of an image reach the library, and the translation
    // of the library's and OpenCV's exceptions (which checked arrays never provoke).
    m.def(
        "_image_address",
        [](py::handle image) {
            std::vector<py::object> keep;
            const cv::Mat mat = quarrow::python::imageFromPython(image, "image", keep);
            return reinterpret_cast<std::uintptr_t>(mat.data);
        },
        py::arg("image"));
    m.def(
        "_raise",
        [](const std::string& kind) {
            if (kind == "quarrow") {
                throw quarrow::QuarrowError("colors_.size() > id_max", 7, "color.engine");
            }
            if (kind == "opencv") {
                cv::Mat empty;
                (void)empty(cv::Rect(0, 0, 4, 4));  // OpenCV refuses the region
            }
        },
        py::arg("kind"));
}
