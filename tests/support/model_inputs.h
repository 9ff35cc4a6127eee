#pragma once

// Inputs and recorded outputs shared by the model tests.

#include <cstddef>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include <quarrow/platform/cpu/engine_file.h>

namespace quarrow {
namespace test {

// rows x cols of type, uniform in [0, 256) from a fixed seed.
cv::Mat randomImage(int rows, int cols, int type, uint64_t seed);

// One recorded output set for a single output binding, rows concatenated.
cpu::RecordedOutputs outputRows(const std::vector<std::vector<float>>& rows);

// The first count floats of the most recent engine input; empty when there are fewer.
std::vector<float> lastInput(size_t count);

}  // namespace test
}  // namespace quarrow
