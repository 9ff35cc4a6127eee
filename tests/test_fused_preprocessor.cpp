// FusedPreprocessor against the step-by-step pipeline: a randomized differential test
// over sizes, types, views, padding values and both layouts, and the square canvas.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include <quarrow/models/detail/fused_preprocessor.h>

#include "support/float_bits.h"
#include "support/literal_preprocess.h"
#include "support/model_inputs.h"

namespace {

using quarrow::FusedPreprocessor;
namespace qt = quarrow::test;
using qt::randomImage;

// An image of a random size (1 to 399 per side, often tiny or odd), type and storage: a
// quarter are views into a larger image, so their rows are not continuous.
// Four channels only where a BGR to RGB conversion brings them to three.
cv::Mat randomInput(cv::RNG& rng, bool allowFourChannels) {
    static const int kTypes[] = {CV_8UC3, CV_8UC3,  CV_8UC3,  CV_8UC3,
                                 CV_8UC1, CV_16UC3, CV_32FC3, CV_8UC4};
    const int type = kTypes[rng.uniform(0, allowFourChannels ? 8 : 7)];
    // Mostly small, some tiny, a few large enough to downscale a lot.
    auto side = [&rng] {
        const int pick = rng.uniform(0, 8);
        return pick < 2 ? rng.uniform(1, 4) : pick < 7 ? rng.uniform(1, 91) : rng.uniform(91, 400);
    };
    const int rows = side();
    const int cols = side();
    const uint64_t seed = rng.next();
    if (rng.uniform(0, 4) == 0) {
        const cv::Mat big = randomImage(rows + 5, cols + 7, type, seed);
        return big(cv::Rect(3, 2, cols, rows));
    }
    return randomImage(rows, cols, type, seed);
}

// Restores OpenCV's optimisation switch.
struct UseOptimized {
    explicit UseOptimized(bool on) { cv::setUseOptimized(on); }
    ~UseOptimized() { cv::setUseOptimized(true); }
};

// Optimised (eight-lane loops where the CPU has AVX2) and baseline (128-bit loops).
class FusedPreprocessorDiff : public ::testing::TestWithParam<bool> {};

TEST_P(FusedPreprocessorDiff, MatchesTheLiteralPipelineBitForBit) {
    UseOptimized optimized(GetParam());
    // 8-bit three-channel images take the direct path on this OpenCV build; otherwise the
    // comparison below would only cover the OpenCV operations.
    EXPECT_TRUE(FusedPreprocessor::directPathAvailable());
    const struct {
        const char* name;
        quarrow::NetworkInputType layout;
        bool bgrToRgb;
        bool mean;
    } kModes[] = {
        {"HWC, BGR to RGB (classifiers)", quarrow::HWC, true, false},
        {"CHW (feature, vehicle convention)", quarrow::CHW, false, false},
        {"CHW with a mean image", quarrow::CHW, false, true},
        {"HWC without conversion", quarrow::HWC, false, false},
    };
    const cv::Size kNetworks[] = {{224, 224}, {1, 1}, {7, 3}, {3, 11}, {32, 32}, {64, 17}};
    cv::RNG rng(20261220);
    for (const auto& mode : kModes) {
        for (const cv::Size& net : kNetworks) {
            SCOPED_TRACE(testing::Message() << mode.name << ", network " << net);
            const size_t count = static_cast<size_t>(net.area()) * 3;
            std::vector<float> mean(count);
            for (float& m : mean) {
                m = static_cast<float>(rng.uniform(0, 256));
            }
            const float* meanData = mode.mean ? mean.data() : nullptr;
            int meanCalls = 0;
            const FusedPreprocessor::MeanSource source = [&]() -> const float* {
                ++meanCalls;
                return meanData;
            };
            // One preprocessor and one canvas for the whole sequence: scratch reused
            // across sizes and types must not leak into the next image.
            FusedPreprocessor fused(net.width, net.height, mode.layout, mode.bgrToRgb);
            cv::Mat canvas;
            const int images = net.area() > 10000 ? 16 : 80;
            for (int i = 0; i < images; ++i) {
                const cv::Mat img = randomInput(rng, mode.bgrToRgb);
                const bool pad = img.channels() == 3 && rng.uniform(0, 2) == 0;
                const int paddingValue = rng.uniform(-300, 601);
                SCOPED_TRACE(testing::Message()
                             << "image " << i << ": " << img.cols << "x" << img.rows << " type "
                             << img.type() << (pad ? " padded " : " ") << paddingValue);
                std::vector<float> out(count, std::numeric_limits<float>::quiet_NaN());
                meanCalls = 0;
                if (!pad) {
                    fused.pack(img, out.data(), source);
                    ASSERT_TRUE(
                        qt::sameBits(out, qt::literalInput(img, mode.bgrToRgb, mode.layout,
                                                           net.width, net.height, meanData)));
                } else {
                    const cv::Mat expected = qt::literalCanvas(img, paddingValue);
                    FusedPreprocessor::padToSquare(img, paddingValue, canvas);
                    ASSERT_EQ(cv::norm(canvas, expected, cv::NORM_INF), 0);
                    fused.packPadded(img, paddingValue, out.data(), source);
                    ASSERT_TRUE(
                        qt::sameBits(out, qt::literalInput(expected, mode.bgrToRgb, mode.layout,
                                                           net.width, net.height, meanData)));
                }
                EXPECT_EQ(meanCalls, mode.layout == quarrow::CHW ? 1 : 0);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Optimisation, FusedPreprocessorDiff, ::testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "Optimised" : "Baseline";
                         });

TEST(FusedPreprocessor, RejectsWhatTheNetworkInputCannotHold) {
    std::vector<float> out(4 * 4 * 3);
    FusedPreprocessor planar(4, 4, quarrow::CHW, false);
    FusedPreprocessor interleaved(4, 4, quarrow::HWC, true);
    EXPECT_THROW(planar.pack(cv::Mat(), out.data()), cv::Exception);
    EXPECT_THROW(planar.pack(cv::Mat(3, 3, CV_8UC2, cv::Scalar(1)), out.data()), cv::Exception);
    EXPECT_THROW(planar.pack(cv::Mat(3, 3, CV_8UC4, cv::Scalar(1)), out.data()), cv::Exception);
    EXPECT_THROW(interleaved.pack(cv::Mat(), out.data()), cv::Exception);
    EXPECT_THROW(interleaved.pack(cv::Mat(3, 3, CV_8UC2, cv::Scalar(1)), out.data()),
                 cv::Exception);
    // packPadded raises what the canvas raises.
    EXPECT_THROW(interleaved.packPadded(cv::Mat(), 0, out.data()), cv::Exception);
    EXPECT_THROW(interleaved.packPadded(cv::Mat(3, 3, CV_8UC1, cv::Scalar(1)), 0, out.data()),
                 cv::Exception);
}

TEST(SquareCanvas, CentresTheImageWithPaddingInTheFirstChannel) {
    const struct {
        int cols, rows, padding;
        int side, x, y;
        cv::Vec3b pad;
    } kCases[] = {
        {100, 51, 114, 100, 0, 24, {114, 0, 0}},  // 24 rows above, 25 below
        {51, 100, 300, 100, 24, 0, {255, 0, 0}},  // saturated
        {40, 40, -5, 40, 0, 0, {0, 0, 0}},        // square: no padding
        {3, 1, -5, 3, 0, 1, {0, 0, 0}},
    };
    cv::Mat canvas;  // reused across cases, as the models do
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.cols << "x" << c.rows << " padding " << c.padding);
        const cv::Mat img = randomImage(c.rows, c.cols, CV_8UC3, 7);
        quarrow::FusedPreprocessor::padToSquare(img, c.padding, canvas);
        ASSERT_EQ(canvas.size(), cv::Size(c.side, c.side));
        ASSERT_EQ(canvas.type(), CV_8UC3);
        EXPECT_EQ(cv::norm(canvas(cv::Rect(c.x, c.y, c.cols, c.rows)), img, cv::NORM_INF), 0);
        EXPECT_EQ(cv::norm(canvas, qt::literalCanvas(img, c.padding), cv::NORM_INF), 0);
        if (c.y > 0) {
            EXPECT_EQ(canvas.at<cv::Vec3b>(c.y - 1, 0), c.pad);
            EXPECT_EQ(canvas.at<cv::Vec3b>(c.side - 1, c.side - 1), c.pad);
        }
        if (c.x > 0) {
            EXPECT_EQ(canvas.at<cv::Vec3b>(0, c.x - 1), c.pad);
        }
    }
}

TEST(SquareCanvas, RejectsWhatTheRegionCopyRejects) {
    cv::Mat canvas;
    EXPECT_THROW(quarrow::FusedPreprocessor::padToSquare(cv::Mat(), 0, canvas), cv::Exception);
    EXPECT_THROW(quarrow::FusedPreprocessor::padToSquare(cv::Mat(4, 2, CV_8UC1), 0, canvas),
                 cv::Exception);
    EXPECT_THROW(quarrow::FusedPreprocessor::padToSquare(cv::Mat(0, 0, CV_8UC3), 0, canvas),
                 cv::Exception);
}

}  // namespace
