#pragma once

// Literal exchange-sort and suppression loops, kept as the reference that the library's fast
// paths must match to the bit (orders, ties and NaN handling included).

#include <utility>
#include <vector>

#include <quarrow/util/algorithm_util.h>

namespace quarrow_ref {

inline std::vector<int> getSortIndex(std::vector<float>& scores) {
    int n = static_cast<int>(scores.size());
    std::vector<int> indices(n);
    for (int i = 0; i < n; ++i) {
        indices[i] = i;
    }
    for (int i = 0; i < n; ++i) {
        for (int j = i + 1; j < n; ++j) {
            if (scores[j] > scores[i]) {
                std::swap(indices[i], indices[j]);
                std::swap(scores[i], scores[j]);
            }
        }
    }
    return indices;
}

inline int nonMaximumSuppression(std::vector<quarrow::ObjBox>& boxes, std::vector<float>& scores,
                                 float overlapThreshold, std::vector<quarrow::ObjBox>& outBoxes) {
    outBoxes.clear();
    std::vector<int> indices = getSortIndex(scores);
    int numBoxes = static_cast<int>(scores.size());
    std::vector<bool> is_suppressed(numBoxes, false);
    for (int i = 0; i < numBoxes; ++i) {
        if (is_suppressed[indices[i]]) {
            continue;
        }
        outBoxes.push_back(boxes[indices[i]]);
        for (int j = i + 1; j < numBoxes; ++j) {
            if (!is_suppressed[indices[j]] &&
                quarrow::rectIou(boxes[indices[i]], boxes[indices[j]]) > overlapThreshold) {
                is_suppressed[indices[j]] = true;
            }
        }
    }
    return 1;
}

inline void sort(std::vector<float>& scores, std::vector<float>& coordXs,
                 std::vector<float>& coordYs) {
    int n = static_cast<int>(scores.size());
    for (int i = 0; i < n; ++i) {
        for (int j = i + 1; j < n; ++j) {
            if (scores[i] > scores[j]) {
                std::swap(scores[i], scores[j]);
                std::swap(coordXs[i], coordXs[j]);
                std::swap(coordYs[i], coordYs[j]);
            }
        }
    }
}

inline void sort(std::vector<double>& scores) {
    int n = static_cast<int>(scores.size());
    for (int i = 0; i < n; ++i) {
        for (int j = i + 1; j < n; ++j) {
            if (scores[i] > scores[j]) {
                std::swap(scores[i], scores[j]);
            }
        }
    }
}

}  // namespace quarrow_ref
