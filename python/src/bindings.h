#pragma once

// The parts of the quarrow extension module, each adding its names to the module.

#include <pybind11/pybind11.h>

namespace quarrow {
namespace python {

// The six front ends, the analysis chain and the frame reader.
void bindFrontEnds(pybind11::module_& m);
// The utilities over plain values: overlaps, ordering, suppression, feature distances.
void bindUtilities(pybind11::module_& m);

}  // namespace python
}  // namespace quarrow
