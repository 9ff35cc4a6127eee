#pragma once

// The checks of engine_checks.cpp that the container parser also applies part by part.
// Internal to the CPU platform.

#include <cstddef>
#include <string>
#include <vector>

#include <quarrow/platform/cpu/engine_file.h>

namespace quarrow {
namespace cpu {
namespace detail {

// "binding i ('name')", for messages.
std::string bindingLabel(const std::vector<BindingDesc>& bindings, size_t i);
size_t countOutputs(const EngineDesc& desc);
// Whether a used entry of d is -1 (a dimension set at run time).
bool hasOpenEntry(const nvinfer1::Dims& d);
// The binding table and the max batch size, before the payload is read.
bool validateBindings(const EngineDesc& desc, std::string& error);

}  // namespace detail
}  // namespace cpu
}  // namespace quarrow
