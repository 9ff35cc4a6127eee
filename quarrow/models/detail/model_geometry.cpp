/*
 * Turns unusable engine shapes into a QuarrowError before they can size a buffer.
 * checkBindingKinds settles the number and roles of the bindings, which checkBindingSizes does not
 * check itself. Element counts are multiplied with an overflow test before each step, in elements
 * for a yes or no answer and in checkedFloatCount for a throw.
 */
#include <quarrow/models/detail/model_geometry.h>

#include <algorithm>
#include <limits>

#include <quarrow/models/base_model.h>
#include <quarrow/models/quarrow_error.h>

namespace quarrow {

namespace {

// Dimensions 1, 3, 224 give "1 x 3 x 224".
std::string shapeText(const std::vector<int>& dims) {
    if (dims.empty()) {
        return "(no dims)";
    }
    std::string text;
    for (size_t i = 0; i < dims.size(); ++i) {
        text += (i ? " x " : "") + std::to_string(dims[i]);
    }
    return text;
}

std::string bindingText(const std::vector<EngineBinding>& bindings, size_t i) {
    return "binding " + std::to_string(i) + " ('" + bindings[i].name + "')";
}

// The element count of dims, or false when an entry is not positive or the bytes overflow.
bool elements(const std::vector<int>& dims, size_t& count) {
    // The limit is counted in floats, so that a count within it also fits once multiplied by
    // sizeof(float).
    const size_t limit = std::numeric_limits<size_t>::max() / sizeof(float);
    count = 1;
    for (int d : dims) {
        // The sign test comes first: it prevents a division by zero and a negative value turning
        // huge in the cast.
        if (d <= 0 || count > limit / static_cast<size_t>(d)) {
            return false;
        }
        count *= static_cast<size_t>(d);
    }
    // Without dimensions the product would stay 1 and pass for a single float.
    return !dims.empty();
}

}  // namespace

void checkBindingKinds(const std::vector<EngineBinding>& bindings, size_t count,
                       const std::string& path) {
    if (bindings.size() != count) {
        // The count is capped at 2^30 so that it fits the error's int value.
        throw QuarrowError("the model needs " + std::to_string(count) + " bindings, found " +
                               std::to_string(bindings.size()),
                           static_cast<int>(std::min<size_t>(bindings.size(), 1u << 30)), path);
    }
    for (size_t i = 0; i < bindings.size(); ++i) {
        const EngineBinding& b = bindings[i];
        if (b.isInput != (i == 0)) {
            throw QuarrowError(
                bindingText(bindings, i) +
                    (i == 0 ? " is the input (found an output)" : " is an output (found an input)"),
                -1, path);
        }
        if (!b.isFloat) {
            throw QuarrowError(
                bindingText(bindings, i) + " holds 32-bit floats (found another type)", -1, path);
        }
        // Starts at 1 because dimension 0 is the batch, which may be -1 here.
        for (size_t j = 1; j < b.dims.size(); ++j) {
            if (b.dims[j] == -1) {
                throw QuarrowError(bindingText(bindings, i) +
                                       " has no dynamic dimension besides the batch (found " +
                                       shapeText(b.dims) + ")",
                                   -1, path);
            }
        }
    }
}

void checkBindingSizes(const std::vector<EngineBinding>& bindings,
                       const std::vector<std::vector<int>>& expected, const std::string& path) {
    // Stops at the shorter list, so a missing binding goes unnoticed unless the count was checked
    // before.
    for (size_t i = 0; i < expected.size() && i < bindings.size(); ++i) {
        size_t want = 0;
        size_t found = 0;
        const bool wantOk = elements(expected[i], want);
        // Only the products are compared: 2 x 100 x 4 and 2 x 4 x 100 both give 800 and match. A
        // dimension still at -1 fails.
        if (!elements(bindings[i].dims, found) || !wantOk || found != want) {
            throw QuarrowError(bindingText(bindings, i) + " shape " + shapeText(expected[i]) +
                                   " (found " + shapeText(bindings[i].dims) + ")",
                               -1, path);
        }
    }
}

// An empty list gives 1, unlike in elements, where it is refused.
size_t checkedFloatCount(std::initializer_list<int> dims, const std::string& path) {
    const size_t limit = std::numeric_limits<size_t>::max() / sizeof(float);
    size_t count = 1;
    for (int d : dims) {
        // Must stay ahead of the next check, which divides by d while its arguments are evaluated.
        requireGeometry(d > 0, "binding dimension > 0", d, path);
        requireGeometry(count <= limit / static_cast<size_t>(d), "binding size fits in memory", d,
                        path);
        count *= static_cast<size_t>(d);
    }
    return count;
}

// condition becomes the error text, so it states what was required, and value is what was found.
void requireGeometry(bool ok, const char* condition, int value, const std::string& path) {
    if (!ok) {
        throw QuarrowError(condition, value, path);
    }
}

}  // namespace quarrow
