#pragma once

// Checks on the binding shapes a model reads from its engine file, made before any
// buffer is sized from them. Internal to the library.

#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

namespace quarrow {

struct EngineBinding;

// Product of dims in size_t. Throws QuarrowError naming the engine at path when a
// dimension is not positive or the product of the byte count overflows.
size_t checkedFloatCount(std::initializer_list<int> dims, const std::string& path);

// Checks what a model relies on before it reads any size: exactly `count` bindings,
// binding 0 the input and the others outputs, all 32-bit float, and no dynamic dimension
// besides the batch. Throws QuarrowError naming the engine at path and the binding.
void checkBindingKinds(const std::vector<EngineBinding>& bindings, size_t count,
                       const std::string& path);

// Checks that every binding's buffer, its element count taken over all its dims, is
// exactly what the model allocates for it: expected[i] is that shape (batch first).
// Throws QuarrowError naming the engine at path, the binding, the expected and the found
// shape.
void checkBindingSizes(const std::vector<EngineBinding>& bindings,
                       const std::vector<std::vector<int>>& expected, const std::string& path);

// Throws QuarrowError(condition, value, path) unless ok.
void requireGeometry(bool ok, const char* condition, int value, const std::string& path);

}  // namespace quarrow
