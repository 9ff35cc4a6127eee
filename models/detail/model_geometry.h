#pragma once

// Checks on the binding shapes a model reads from its engine file, made before any
// buffer is sized from them. Internal to the library.

#include <cstddef>
#include <initializer_list>
#include <string>

namespace quarrow {

// Product of dims in size_t. Throws QuarrowError naming the engine at path when a
// dimension is not positive or the product of the byte count overflows.
size_t checkedFloatCount(std::initializer_list<int> dims, const std::string& path);

// Throws QuarrowError(condition, value, path) unless ok.
void requireGeometry(bool ok, const char* condition, int value, const std::string& path);

}  // namespace quarrow
