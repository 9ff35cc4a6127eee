#pragma once

// The label classifiers' choice of one class from a score vector. Internal to the
// library.

#include <string>
#include <vector>

#include <quarrow/util/algorithm_util.h>

namespace quarrow {

// The first class with the highest score, with its score and label. Throws
// QuarrowError(condition, index) when labels has no entry for it.
ObjCls pickWinner(const std::vector<float>& scores, const std::vector<std::string>& labels,
                  const char* condition);

}  // namespace quarrow
