// ClassModel through recorded CPU engines: normalisation, input conventions, square
// padding, mean image, batching and failures.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include <quarrow/models/class_model.h>
#include <quarrow/models/quarrow_error.h>
#include <quarrow/platform/cpu/test_control.h>

#include "support/capture_streams.h"
#include "support/engine_builders.h"
#include "support/execute_capture.h"
#include "support/float_bits.h"
#include "support/literal_preprocess.h"
#include "support/model_inputs.h"

namespace {

using quarrow::ClassModel;
using quarrow::QuarrowError;
namespace cpu = quarrow::cpu;
namespace qt = quarrow::test;
using qt::lastInput;
using qt::outputRows;
using qt::randomImage;

class ClassModelTest : public ::testing::Test {
  protected:
    void SetUp() override { cpu::test::reset(); }

    // Engine with a batch dimension (isVehicle false): batch x h x w x 3 -> batch x classes.
    std::string classEngine(int batch, int h, int w, int classes,
                            std::vector<cpu::RecordedOutputs> sequence = {}) {
        cpu::EngineDesc desc = qt::classificationEngine(batch, h, w, 3, classes);
        if (!sequence.empty()) {
            desc.recorded = std::move(sequence);
        }
        return qt::writeEngine(dir.path(), desc);
    }
    // Implicit-batch engine (isVehicle true): 3 x h x w -> classes x 1 x 1.
    std::string vehicleEngine(int h, int w, int classes) {
        return qt::writeEngine(dir.path(), qt::vehicleClassificationEngine(3, h, w, classes));
    }

    qt::TempDir dir;
};

// Reference values from the shift-and-divide rule: (1, 3) unshifted; (-1, 1) shifted to
// (0.01, 2.01); (-2, -2) to (0.01, 0.01); (0, 0) divides 0 by 0. The last three tell the
// precision steps apart bit for bit: (-3, -2.97) differs if 0.01 is added in float,
// (-3, -0.9) if the difference is taken in double, (0.1, 0.3, 0.5) if the sum runs in
// another order or in double.
TEST_F(ClassModelTest, NormalisesEachRowByShiftAndSum) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        std::vector<float> row;
        std::vector<float> approx;
    } kCases[] = {
        {{1, 3}, {0.25f, 0.75f}},
        {{-1, 1}, {0.01f / 2.02f, 2.01f / 2.02f}},
        {{-2, -2}, {0.5f, 0.5f}},
        {{0, 0}, {nan, nan}},
        {{-3, -2.97f}, {0.2f, 0.8f}},
        {{-3, -0.9f}, {0.01f / 2.12f, 2.11f / 2.12f}},
        {{0.1f, 0.3f, 0.5f}, {1 / 9.0f, 3 / 9.0f, 5 / 9.0f}},
    };
    const cv::Mat img = randomImage(8, 8, CV_8UC3, 1);
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::PrintToString(c.row));
        const int classes = static_cast<int>(c.row.size());
        ClassModel model(classEngine(1, 8, 8, classes, {outputRows({c.row})}), false, "");

        const std::vector<std::vector<float>> scores = model.predictNoPadding({img});

        ASSERT_EQ(scores.size(), 1u);
        EXPECT_TRUE(qt::sameBits(scores[0], qt::literalNormalise(c.row)));
        ASSERT_EQ(scores[0].size(), c.approx.size());
        for (size_t j = 0; j < c.approx.size(); ++j) {
            if (std::isnan(c.approx[j])) {
                EXPECT_TRUE(std::isnan(scores[0][j]));
            } else {
                EXPECT_NEAR(scores[0][j], c.approx[j], 1e-6);
            }
        }
    }
}

TEST_F(ClassModelTest, EmptyListRunsNothing) {
    ClassModel model(classEngine(2, 4, 4, 3), false, "");
    const long before = cpu::test::executeCount();
    EXPECT_TRUE(model.predictNoPadding({}).empty());
    EXPECT_TRUE(model.predictPadding({}, 114).empty());
    EXPECT_EQ(cpu::test::executeCount(), before);
}

// A same-size image passes the resize unchanged, so the first pixel shows the channel
// order directly: RGB interleaved for isVehicle false, BGR planes for isVehicle true.
TEST_F(ClassModelTest, ConvertsToRgbOnlyWithoutVehicleConvention) {
    cv::Mat img(2, 2, CV_8UC3, cv::Scalar(0, 0, 0));
    img.at<cv::Vec3b>(0, 0) = cv::Vec3b(10, 20, 30);

    ClassModel interleaved(classEngine(1, 2, 2, 3), false, "");
    interleaved.predictNoPadding({img});
    const std::vector<float> hwc = lastInput(12);
    ASSERT_EQ(hwc.size(), 12u);
    EXPECT_EQ((std::vector<float>{hwc[0], hwc[1], hwc[2]}), (std::vector<float>{30, 20, 10}));

    ClassModel planar(vehicleEngine(2, 2, 3), true, "");
    planar.predictNoPadding({img});
    const std::vector<float> chw = lastInput(12);
    ASSERT_EQ(chw.size(), 12u);
    EXPECT_EQ((std::vector<float>{chw[0], chw[4], chw[8]}), (std::vector<float>{10, 20, 30}));
}

// The uploaded input equals the step-by-step pipeline for odd sizes, gray images and
// padding, in both conventions.
TEST_F(ClassModelTest, UploadsTheLiteralPipelineInput) {
    const int h = 7;
    const int w = 9;
    const size_t n = static_cast<size_t>(h) * w * 3;
    // 16-bit: off the direct path, its canvas converts it to 8 bits.
    const cv::Mat imgs[] = {randomImage(13, 5, CV_8UC3, 2), randomImage(3, 20, CV_8UC3, 3),
                            randomImage(6, 6, CV_8UC1, 4), randomImage(1, 1, CV_8UC3, 5),
                            randomImage(4, 9, CV_16UC3, 6)};
    for (bool isVehicle : {false, true}) {
        ClassModel model(isVehicle ? vehicleEngine(h, w, 3) : classEngine(1, h, w, 3), isVehicle,
                         "");
        const quarrow::NetworkInputType layout = isVehicle ? quarrow::CHW : quarrow::HWC;
        for (size_t i = 0; i < std::size(imgs); ++i) {
            SCOPED_TRACE(testing::Message() << "isVehicle " << isVehicle << " image " << i);
            model.predictNoPadding({imgs[i]});
            EXPECT_TRUE(
                qt::sameBits(lastInput(n), qt::literalInput(imgs[i], !isVehicle, layout, w, h)));
            if (imgs[i].channels() == 3) {
                model.predictPadding({imgs[i]}, 114);
                EXPECT_TRUE(qt::sameBits(
                    lastInput(n),
                    qt::literalInput(qt::literalCanvas(imgs[i], 114), !isVehicle, layout, w, h)));
            }
        }
    }
}

void writeMeanFile(const std::string& path, int w, int h, const std::vector<uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary);
    f << "P6\n" << w << " " << h << "\n255\n";
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

TEST_F(ClassModelTest, SubtractsTheMeanImageInThePlanarConvention) {
    const int h = 4;
    const int w = 6;
    std::vector<uint8_t> bytes(static_cast<size_t>(w) * h * 3);
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(i * 7 % 251);
    }
    const std::vector<float> mean(bytes.begin(), bytes.end());
    const std::string meanPath = dir.file("mean.ppm");
    writeMeanFile(meanPath, w, h, bytes);
    const cv::Mat img = randomImage(9, 11, CV_8UC3, 8);

    ClassModel model(vehicleEngine(h, w, 3), true, meanPath);
    model.predictNoPadding({img});
    EXPECT_TRUE(qt::sameBits(lastInput(mean.size()),
                             qt::literalInput(img, false, quarrow::CHW, w, h, mean.data())));
}

TEST_F(ClassModelTest, MeanImageOfAnotherResolutionIsReportedPerImage) {
    const std::string meanPath = dir.file("mean.ppm");
    writeMeanFile(meanPath, 5, 4, std::vector<uint8_t>(5 * 4 * 3, 9));
    const cv::Mat img = randomImage(9, 11, CV_8UC3, 9);
    ClassModel model(vehicleEngine(4, 6, 3), true, meanPath);

    qt::CaptureStreams capture;
    model.predictNoPadding({img, img});

    const std::string line = "Mismatch between ppm mean image resolution and network resolution \n";
    EXPECT_EQ(capture.err(), line + line);
    EXPECT_TRUE(
        qt::sameBits(lastInput(4 * 6 * 3), qt::literalInput(img, false, quarrow::CHW, 6, 4)));
}

// Five images on a batch-2 engine: runs of 2, 2 and 1; run k returns rows (2k+1, 1) and
// (2k+2, 1), so image i must get the normalised row (i+1, 1).
TEST_F(ClassModelTest, RunsMoreImagesThanTheBatchAsSuccessiveBatches) {
    std::vector<cpu::RecordedOutputs> sequence;
    for (int k = 0; k < 3; ++k) {
        sequence.push_back(outputRows({{2.0f * k + 1, 1}, {2.0f * k + 2, 1}}));
    }
    ClassModel model(classEngine(2, 5, 5, 2, sequence), false, "");
    std::vector<cv::Mat> imgs;
    for (int i = 0; i < 5; ++i) {
        imgs.push_back(randomImage(6 + i, 4, CV_8UC3, 10 + i));
    }
    const long before = cpu::test::executeCount();

    const std::vector<std::vector<float>> scores = model.predictPadding(imgs, 0);

    EXPECT_EQ(cpu::test::executeCount() - before, 3);
    // An explicit-batch engine runs its whole batch, also for the last, single image.
    EXPECT_EQ(cpu::test::lastExecute().batch, 2);
    ASSERT_EQ(scores.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(qt::sameBits(scores[i], qt::literalNormalise({i + 1.0f, 1.0f}))) << i;
    }
    // The last run carried image 4 alone.
    EXPECT_TRUE(qt::sameBits(
        lastInput(75), qt::literalInput(qt::literalCanvas(imgs[4], 0), true, quarrow::HWC, 5, 5)));
}

// 1 x 4 x 4 x 3 -> 1 x 3 x 2 x 2: four values per class, more than the model reads.
cpu::EngineDesc spatialOutputEngine() {
    cpu::EngineDesc desc = qt::classificationEngine(1, 4, 4, 3, 3);
    desc.bindings[1].dims = qt::makeDims({1, 3, 2, 2});
    desc.recorded = {qt::zeroOutputs(desc.bindings)};
    return desc;
}

TEST_F(ClassModelTest, RejectsEnginesItCannotServe) {
    const struct {
        const char* name;
        cpu::EngineDesc desc;
        const char* condition;
    } kCases[] = {
        {"one input channel", qt::classificationEngine(1, 4, 4, 1, 3), "m_inputSizeC == 3"},
        {"output with spatial dims", spatialOutputEngine(), "outputDim2 == 1 && outputDim3 == 1"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string path = qt::writeEngine(dir.path(), c.desc);
        try {
            ClassModel model(path, false, "");
            ADD_FAILURE() << "constructed";
        } catch (const QuarrowError& e) {
            EXPECT_EQ(e.condition(), c.condition);
            EXPECT_EQ(e.path(), path);
        }
    }
    try {
        ClassModel model(dir.file("missing.engine"), false, "");
        ADD_FAILURE() << "constructed";
    } catch (const QuarrowError& e) {
        EXPECT_EQ(e.condition(), "ret == 0");
        EXPECT_EQ(e.status(), -3);
        EXPECT_EQ(e.path(), dir.file("missing.engine"));
    }
    EXPECT_EQ(cpu::test::liveCounts().engines, 0);
}

TEST_F(ClassModelTest, FailedAllocationThrowsAndLeaksNothing) {
    const std::string path = classEngine(2, 4, 4, 3);
    const size_t bytes = cpu::test::liveDeviceBytes();
    cpu::test::failNextMalloc();
    EXPECT_THROW(ClassModel(path, false, ""), QuarrowError);
    EXPECT_EQ(cpu::test::liveDeviceBytes(), bytes);
    EXPECT_EQ(cpu::test::liveCounts().engines, 0);
}

TEST_F(ClassModelTest, FailedRunGivesNaNAndTheModelStaysUsable) {
    ClassModel model(classEngine(1, 4, 4, 2, {outputRows({{1, 3}})}), false, "");
    const cv::Mat img = randomImage(4, 4, CV_8UC3, 11);
    ASSERT_TRUE(qt::sameBits(model.predictNoPadding({img})[0], {0.25f, 0.75f}));

    cpu::test::failNextExecute();
    const std::vector<std::vector<float>> failed = model.predictNoPadding({img});
    ASSERT_EQ(failed.size(), 1u);
    ASSERT_EQ(failed[0].size(), 2u);
    EXPECT_TRUE(std::isnan(failed[0][0]) && std::isnan(failed[0][1]));

    EXPECT_THROW(model.predictNoPadding({img, cv::Mat()}), cv::Exception);
    EXPECT_TRUE(qt::sameBits(model.predictNoPadding({img})[0], {0.25f, 0.75f}));
}

}  // namespace
