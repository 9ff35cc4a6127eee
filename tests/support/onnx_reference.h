#pragma once

// Literal C++ versions of the tiny ONNX fixtures written by
// tests/fixtures/make_onnx_fixtures.py (same weight formulas). For inputs of small
// integers every value is exact in float, so the ONNX executor must match to the bit.

#include <vector>

namespace quarrow {
namespace test {

// tiny_detect: images batch x 16 x 16 x 3 (NHWC). boxes batch x 16 x 4 (x1, y1, x2, y2 of
// candidate i = row * 4 + col), scores batch x 16 x 3.
void tinyDetectReference(const std::vector<float>& nhwc, int batch, std::vector<float>& boxes,
                         std::vector<float>& scores);
// tiny_yolo: images batch x 16 x 16 x 3 (NHWC) -> raw batch x 16 x 8.
std::vector<float> tinyYoloReference(const std::vector<float>& nhwc, int batch);
// tiny_class: input batch x 8 x 8 x 3 (NHWC) -> logits batch x 4.
std::vector<float> tinyClassReference(const std::vector<float>& nhwc, int batch);
// tiny_feature: input batch x 3 x 8 x 8 (NCHW) -> feature batch x 8.
std::vector<float> tinyFeatureReference(const std::vector<float>& nchw, int batch);

// Interleaved batch x h x w x c to planar batch x c x h x w.
std::vector<float> nhwcToNchw(const std::vector<float>& nhwc, int batch, int h, int w, int c);

}  // namespace test
}  // namespace quarrow
