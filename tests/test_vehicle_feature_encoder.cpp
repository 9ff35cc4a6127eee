// VehicleFeatureEncoder end to end: row 0 of each run, input order, NaN for an image that
// cannot be processed, and a tiny real ONNX feature network.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include <quarrow/models/quarrow_error.h>
#include <quarrow/models/vehicle_feature_encoder.h>
#include <quarrow/platform/cpu/test_control.h>
#include <quarrow/util/algorithm_util.h>

#include "support/capture_streams.h"
#include "support/engine_builders.h"
#include "support/execute_capture.h"
#include "support/literal_preprocess.h"
#include "support/model_inputs.h"
#include "support/onnx_reference.h"

namespace {

using quarrow::VehicleFeatureEncoder;
namespace cpu = quarrow::cpu;
namespace qt = quarrow::test;
using qt::randomImage;

class FeatureEncoderTest : public ::testing::Test {
  protected:
    void SetUp() override { cpu::test::reset(); }
    qt::TempDir dir;
};

// Run k returns (k, -k, 1) at position 0 and junk at the other three positions.
TEST_F(FeatureEncoderTest, KeepsRowZeroOfEachRunInInputOrder) {
    cpu::EngineDesc desc = qt::featureEngine(4, 3, 4, 4, 3);
    desc.recorded.clear();
    for (int k = 0; k < 3; ++k) {
        cpu::RecordedOutputs set;
        set.tensors.push_back({float(k), float(-k), 1, 9, 9, 9, 9, 9, 9, 9, 9, 9});
        desc.recorded.push_back(set);
    }
    VehicleFeatureEncoder encoder(qt::writeEngine(dir.path(), desc));
    std::vector<cv::Mat> imgs = {randomImage(5, 7, CV_8UC3, 1), randomImage(9, 2, CV_8UC3, 2),
                                 randomImage(4, 4, CV_8UC1, 3)};
    std::vector<std::vector<float>> features(5);

    encoder.encode(imgs, features);

    ASSERT_EQ(features.size(), 3u);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(features[k], (std::vector<float>{float(k), float(-k), 1})) << k;
    }
    EXPECT_EQ(cpu::test::lastExecute().batch, 4);

    std::vector<cv::Mat> none;
    const long before = cpu::test::executeCount();
    encoder.encode(none, features);
    EXPECT_TRUE(features.empty());
    EXPECT_EQ(cpu::test::executeCount(), before);
}

// The empty image keeps its position with a NaN feature that matches nothing.
TEST_F(FeatureEncoderTest, ImageThatCannotBeProcessedGetsANaNFeature) {
    cpu::EngineDesc desc = qt::featureEngine(1, 3, 4, 4, 2);
    desc.recorded = {cpu::RecordedOutputs{{{3, 4}}}};
    VehicleFeatureEncoder encoder(qt::writeEngine(dir.path(), desc));
    std::vector<cv::Mat> imgs = {randomImage(5, 5, CV_8UC3, 4), cv::Mat(),
                                 randomImage(5, 5, CV_8UC3, 5)};
    std::vector<std::vector<float>> features;
    qt::CaptureStreams capture;

    encoder.encode(imgs, features);

    EXPECT_EQ(capture.out(), "errcode : -1\n");
    ASSERT_EQ(features.size(), 3u);
    EXPECT_EQ(features[0], (std::vector<float>{3, 4}));
    ASSERT_EQ(features[1].size(), 2u);
    EXPECT_TRUE(std::isnan(features[1][0]) && std::isnan(features[1][1]));
    EXPECT_EQ(features[2], (std::vector<float>{3, 4}));
    EXPECT_TRUE(std::isnan(quarrow::calVectorDistance(features[0], features[1])));
    EXPECT_EQ(quarrow::calVectorDistance(features[0], features[2]), 0.0);
}

TEST_F(FeatureEncoderTest, MissingEngineThrows) {
    EXPECT_THROW(VehicleFeatureEncoder(dir.file("missing.engine")), quarrow::QuarrowError);
}

// tiny_feature: 3 x 8 x 8 planes -> 8 values. 8 x 8 images pass the resize unchanged and
// integer pixels keep the network exact, so the reference formulas give the bits.
TEST_F(FeatureEncoderTest, EncodesWithATinyNetwork) {
    QUARROW_ONNX_FIXTURE(onnx, "tiny_feature");
    VehicleFeatureEncoder encoder(qt::writeEngine(
        dir.path(),
        qt::onnxEngine(
            onnx, {qt::inputBinding("input", {2, 3, 8, 8}), qt::outputBinding("output", {2, 8})}, 2,
            {"feature"})));
    std::vector<cv::Mat> imgs;
    for (int i = 0; i < 3; ++i) {
        imgs.push_back(randomImage(8, 8, CV_8UC3, 60 + i));
    }
    std::vector<std::vector<float>> features;
    encoder.encode(imgs, features);
    ASSERT_EQ(features.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const std::vector<float> input = qt::literalInput(imgs[i], false, quarrow::CHW, 8, 8);
        EXPECT_EQ(features[i], qt::tinyFeatureReference(input, 1)) << i;
    }
}

}  // namespace
