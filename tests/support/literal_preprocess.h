#pragma once

// The classification and feature preprocessing written out step by step, one fresh
// buffer per step, as the reference the models' fast paths are held equal to.

#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <quarrow/models/base_model.h>

namespace quarrow {
namespace test {

// cv::Mat::zeros(s, s, CV_8UC3) + cv::Scalar(paddingValue), the image copied to the
// centre; s = max(rows, cols).
cv::Mat literalCanvas(const cv::Mat& img, int paddingValue);

// One image's network input: optional BGR to RGB, gray expansion, float conversion,
// stretch resize to w x h, then HWC or CHW; in CHW the interleaved mean (w x h x 3
// floats, may be null) is subtracted.
std::vector<float> literalInput(const cv::Mat& img, bool bgrToRgb, NetworkInputType layout, int w,
                                int h, const float* mean = nullptr);

// The shift-and-divide normalisation of one score row.
std::vector<float> literalNormalise(std::vector<float> x);

// Bitwise equality of two float vectors (NaN equal to the same NaN); on a difference says
// where.
::testing::AssertionResult sameBits(const std::vector<float>& a, const std::vector<float>& b);

}  // namespace test
}  // namespace quarrow
