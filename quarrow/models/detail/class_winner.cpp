#include <quarrow/models/detail/class_winner.h>

#include <algorithm>
#include <cstdint>

#include <quarrow/models/quarrow_error.h>

namespace quarrow {

ObjCls pickWinner(const std::vector<float>& scores, const std::vector<std::string>& labels,
                  const char* condition) {
    // max_element keeps the first of equal maxima: ties go to the lower index.
    const int64_t id_max = std::max_element(scores.begin(), scores.end()) - scores.begin();
    ObjCls cls;
    cls.class_ = static_cast<int>(id_max);
    cls.score = scores[id_max];
    if (!(static_cast<int64_t>(labels.size()) > id_max)) {
        throw QuarrowError(condition, static_cast<int>(id_max), "");
    }
    cls.label = labels[id_max];
    return cls;
}

}  // namespace quarrow
