#include <quarrow/models/detail/model_geometry.h>

#include <limits>

#include <quarrow/models/quarrow_error.h>

namespace quarrow {

size_t checkedFloatCount(std::initializer_list<int> dims, const std::string& path) {
    const size_t limit = std::numeric_limits<size_t>::max() / sizeof(float);
    size_t count = 1;
    for (int d : dims) {
        requireGeometry(d > 0, "binding dimension > 0", d, path);
        requireGeometry(count <= limit / static_cast<size_t>(d), "binding size fits in memory", d,
                        path);
        count *= static_cast<size_t>(d);
    }
    return count;
}

void requireGeometry(bool ok, const char* condition, int value, const std::string& path) {
    if (!ok) {
        throw QuarrowError(condition, value, path);
    }
}

}  // namespace quarrow
