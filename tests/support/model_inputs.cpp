#include "support/model_inputs.h"
#include "execute_capture.h"

#include <quarrow/platform/cpu/test_control.h>

namespace quarrow {
namespace test {

cv::Mat randomImage(int rows, int cols, int type, uint64_t seed) {
    cv::Mat img(rows, cols, type);
    cv::RNG rng(seed);
    rng.fill(img, cv::RNG::UNIFORM, 0, 256);
    return img;
}

cpu::RecordedOutputs outputRows(const std::vector<std::vector<float>>& rows) {
    cpu::RecordedOutputs set;
    set.tensors.emplace_back();
    for (const std::vector<float>& r : rows) {
        set.tensors[0].insert(set.tensors[0].end(), r.begin(), r.end());
    }
    return set;
}

std::vector<float> lastInput(size_t count) {
    const cpu::test::ExecuteRecord rec = cpu::test::lastExecute();
    if (rec.inputs.empty() || rec.inputs[0].size() < count) {
        return {};
    }
    return std::vector<float>(rec.inputs[0].begin(), rec.inputs[0].begin() + count);
}

}  // namespace test
}  // namespace quarrow
