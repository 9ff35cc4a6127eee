// Inputs outside the front ends' contract, for every front end: each row has one defined
// outcome (a result with one entry per image, the library's QuarrowError, or OpenCV's
// cv::Exception with a message), never a crash; the ASan build checks that no row reads
// or writes out of bounds. After an exception the front end still works.

#include <cmath>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <quarrow/models/class_model.h>
#include <quarrow/models/detect_model.h>
#include <quarrow/models/feature_model.h>
#include <quarrow/models/quarrow_error.h>
#include <quarrow/models/vehicle_plate_detector.h>
#include <quarrow/platform/cpu/test_control.h>

#include "support/capture_streams.h"
#include "support/detect_fixtures.h"
#include "support/engine_builders.h"
#include "support/front_ends.h"

namespace {

namespace control = quarrow::cpu::test;
using quarrow::QuarrowError;
using quarrow::test::CaptureStreams;
using quarrow::test::FrontEndEngines;
using quarrow::test::FrontEndKind;

enum class Outcome {
    kResult,        // one entry per image
    kFailedResult,  // one entry per image, the failed ones flagged ("errcode : " line, NaN)
    kCvError,
    kLibraryError,
};

const char* outcomeName(Outcome o) {
    switch (o) {
        case Outcome::kResult:
            return "result";
        case Outcome::kFailedResult:
            return "result with failed entries";
        case Outcome::kCvError:
            return "cv::Exception";
        case Outcome::kLibraryError:
            return "QuarrowError";
    }
    return "?";
}

constexpr Outcome R = Outcome::kResult;
constexpr Outcome N = Outcome::kFailedResult;
constexpr Outcome CV = Outcome::kCvError;
constexpr Outcome Q = Outcome::kLibraryError;

struct Row {
    const char* name;
    std::vector<cv::Mat> images;
    bool outOfTable;  // engines whose best class lies one past the label tables
    // Detector, scanner, plate reader, colour, type, feature encoder.
    Outcome expected[6];
};

class BadInputs : public ::testing::Test {
  protected:
    void SetUp() override {
        control::reset();
        engines = quarrow::test::writeRecordedEngines(dir.path());
        outOfTable = quarrow::test::writeRecordedEngines(dir.path(), true);
    }
    void TearDown() override {
        const control::LiveCounts c = control::liveCounts();
        EXPECT_EQ(c.deviceAllocations + c.streams + c.runtimes + c.engines + c.contexts, 0);
    }

    quarrow::test::TempDir dir;
    FrontEndEngines engines;
    FrontEndEngines outOfTable;
};

TEST_F(BadInputs, EveryRowHasItsDefinedOutcome) {
    const cv::Mat parent = quarrow::test::testImage(40, 50, 3);
    const cv::Mat good = quarrow::test::testImage(30, 40, 5);
    const std::vector<Row> rows = {
        {"empty image", {cv::Mat()}, false, {R, R, R, CV, CV, N}},
        {"1 x 1", {quarrow::test::testImage(1, 1, 1)}, false, {R, R, R, R, R, R}},
        {"1 x 8000", {quarrow::test::testImage(1, 8000, 1)}, false, {R, R, R, R, R, R}},
        {"gray", {cv::Mat(24, 32, CV_8UC1, cv::Scalar(9))}, false, {CV, CV, CV, R, R, R}},
        {"2 channels", {cv::Mat(24, 32, CV_8UC2, cv::Scalar(9))}, false, {CV, CV, CV, CV, CV, N}},
        {"4 channels", {cv::Mat(24, 32, CV_8UC4, cv::Scalar(9))}, false, {CV, CV, CV, R, R, N}},
        {"16-bit", {cv::Mat(24, 32, CV_16UC3, cv::Scalar(900))}, false, {CV, CV, CV, R, R, R}},
        {"32-bit float",
         {cv::Mat(24, 32, CV_32FC3, cv::Scalar(0.5))},
         false,
         {CV, CV, CV, R, R, R}},
        {"8000 x 8000", {quarrow::test::testImage(8000, 8000, 2)}, false, {R, R, R, R, R, R}},
        {"non-contiguous view", {parent(cv::Rect(3, 4, 30, 20))}, false, {R, R, R, R, R, R}},
        // Each image is its own engine run of batch 1; the empty one is refused by the
        // classifiers' colour conversion.
        {"five images, one empty",
         {quarrow::test::testImage(20, 30, 1), quarrow::test::testImage(30, 20, 2), cv::Mat(),
          quarrow::test::testImage(1, 90, 3), quarrow::test::testImage(90, 1, 4)},
         false,
         {R, R, R, CV, CV, N}},
        {"no images", {}, false, {R, R, R, R, R, R}},
        // Detection classes past the tables get no label (plate: no colour, no character);
        // the classifiers refuse such an index.
        {"class past the table", {good}, true, {R, R, R, Q, Q, R}},
    };
    for (const Row& row : rows) {
        for (size_t k = 0; k < quarrow::test::allFrontEnds().size(); ++k) {
            const FrontEndKind kind = quarrow::test::allFrontEnds()[k];
            SCOPED_TRACE(std::string(row.name) + ", " + quarrow::test::frontEndName(kind));
            const FrontEndEngines& set = row.outOfTable ? outOfTable : engines;
            auto frontEnd = quarrow::test::makeFrontEnd(kind, set);
            std::vector<cv::Mat> imgs = row.images;
            std::vector<cv::Mat> before;
            for (const cv::Mat& img : imgs) {
                before.push_back(img.clone());
            }
            CaptureStreams capture;
            Outcome outcome = Outcome::kResult;
            std::string message;
            std::string result;
            size_t entries = 0;
            try {
                result = frontEnd->run(imgs, &entries);
                if (capture.out().find("errcode : ") != std::string::npos) {
                    outcome = Outcome::kFailedResult;
                }
            } catch (const QuarrowError& e) {
                outcome = Outcome::kLibraryError;
                message = e.what();
            } catch (const cv::Exception& e) {
                outcome = Outcome::kCvError;
                message = e.what();
            }
            EXPECT_EQ(outcomeName(outcome), outcomeName(row.expected[k])) << message;
            if (outcome == Outcome::kResult || outcome == Outcome::kFailedResult) {
                EXPECT_EQ(entries, imgs.size());
            } else {
                EXPECT_FALSE(message.empty());
            }
            if (outcome == Outcome::kFailedResult) {
                EXPECT_NE(result.find("nan"), std::string::npos) << result;
            }
            // The caller's pixels are never written.
            ASSERT_EQ(imgs.size(), before.size());
            for (size_t i = 0; i < imgs.size(); ++i) {
                EXPECT_EQ(imgs[i].size(), before[i].size());
                if (!imgs[i].empty()) {
                    EXPECT_EQ(cv::norm(imgs[i], before[i], cv::NORM_INF), 0.0);
                }
            }
            // Still usable after whatever happened.
            std::vector<cv::Mat> again = {good};
            if (!row.outOfTable || k < 3 || k == 5) {
                size_t n = 0;
                frontEnd->run(again, &n);
                EXPECT_EQ(n, 1u);
            }
        }
    }
}

// A view gives exactly the result of the same pixels in their own buffer.
TEST_F(BadInputs, ViewsGiveTheResultOfTheirPixels) {
    QUARROW_ONNX_FIXTURE(detect, "tiny_detect");
    FrontEndEngines onnx;
    ASSERT_TRUE(quarrow::test::writeOnnxEngines(dir.path(), onnx));
    const cv::Mat parent = quarrow::test::testImage(64, 80, 9);
    for (FrontEndKind kind : quarrow::test::allFrontEnds()) {
        SCOPED_TRACE(quarrow::test::frontEndName(kind));
        auto frontEnd = quarrow::test::makeFrontEnd(kind, onnx);
        std::vector<cv::Mat> view = {parent(cv::Rect(5, 7, 41, 33))};
        std::vector<cv::Mat> copy = {view[0].clone()};
        EXPECT_EQ(frontEnd->run(view), frontEnd->run(copy));
    }
}

// Plates whose enlarged box leaves the image are dropped; every plate kept lies inside.
TEST_F(BadInputs, PlatesOutsideTheImageAreDropped) {
    quarrow::VehiclePlateDetector reader(engines.plate, engines.chars, 0.5f, 0.45f, 0.5f, 0.45f);
    for (const cv::Size size : {cv::Size(1, 1), cv::Size(32, 32), cv::Size(7, 300),
                                cv::Size(300, 7), cv::Size(640, 480)}) {
        SCOPED_TRACE(std::to_string(size.width) + " x " + std::to_string(size.height));
        std::vector<cv::Mat> imgs = {quarrow::test::testImage(size.height, size.width, 4)};
        for (bool onlyOne : {false, true}) {
            std::vector<std::vector<quarrow::Plate>> plates;
            reader.detect(imgs, plates, onlyOne);
            ASSERT_EQ(plates.size(), 1u);
            EXPECT_LE(plates[0].size(), onlyOne ? 1u : 4u);
            for (const quarrow::Plate& p : plates[0]) {
                EXPECT_GE(p.x, 0);
                EXPECT_GE(p.y, 0);
                EXPECT_GT(p.width, 0);
                EXPECT_GT(p.height, 0);
                EXPECT_LE(p.x + p.width, size.width);
                EXPECT_LE(p.y + p.height, size.height);
            }
        }
    }
}

// More images than the engine's batch, straight at the models: the extra images run as
// further batches, never past the buffers.
TEST_F(BadInputs, MoreImagesThanTheBatch) {
    quarrow::test::DetectGeometry g;
    g.batch = 2;
    g.h = 16;
    g.w = 16;
    g.n = 4;
    g.classes = 2;
    const std::string detectPath = quarrow::test::writeDetectEngine(
        dir.path(), g, {{{{1, 1, 9, 9, {0.9f, 0.1f}}}, {{{2, 2, 6, 6, {0.2f, 0.8f}}}}}});
    quarrow::cpu::EngineDesc classDesc = quarrow::test::classificationEngine(2, 8, 8, 3, 3);
    const std::string classPath = quarrow::test::writeEngine(dir.path(), classDesc);
    const std::string featurePath =
        quarrow::test::writeEngine(dir.path(), quarrow::test::featureEngine(2, 3, 8, 8, 5));

    std::vector<cv::Mat> five;
    for (int i = 0; i < 5; ++i) {
        five.push_back(quarrow::test::testImage(10 + i, 12, i));
    }
    quarrow::DetectModel detect(detectPath, 0.5f, 0.45f);
    std::vector<std::vector<quarrow::ObjBox>> boxes;
    EXPECT_EQ(detect.predictPadding(five, boxes, 128), 0);
    EXPECT_GE(boxes.size(), five.size());

    quarrow::ClassModel classify(classPath, false, "");
    EXPECT_EQ(classify.predictNoPadding(five).size(), five.size());
    EXPECT_EQ(classify.predictPadding(five, 128).size(), five.size());

    quarrow::FeatureModel feature(featurePath);
    // Runs of the full batch: three runs of two rows for five images.
    EXPECT_EQ(feature.predictNoPadding(five).size(), 6u);
}

// The planar classification path with a mean image, which no front end takes: straight
// and square-padded, each image has its defined outcome.
TEST_F(BadInputs, PlanarClassModelWithAMeanImage) {
    std::string samples;
    for (int i = 0; i < 8 * 8 * 3; ++i) {
        samples.push_back(static_cast<char>(i));
    }
    const std::string mean = dir.file("mean.ppm");
    std::ofstream(mean, std::ios::binary) << "P6\n8 8\n255\n" << samples;
    quarrow::ClassModel model(
        quarrow::test::writeEngine(dir.path(),
                                   quarrow::test::vehicleClassificationEngine(3, 8, 8, 5)),
        true, mean);
    const cv::Mat parent = quarrow::test::testImage(40, 50, 3);
    struct Case {
        const char* name;
        cv::Mat image;
        Outcome straight;
        Outcome padded;  // the square canvas is 8-bit BGR: deeper images saturate into it
    };
    const Case cases[] = {
        {"empty image", cv::Mat(), CV, CV},
        {"1 x 1", quarrow::test::testImage(1, 1, 1), R, R},
        {"gray", cv::Mat(24, 32, CV_8UC1, cv::Scalar(9)), R, CV},
        {"2 channels", cv::Mat(24, 32, CV_8UC2, cv::Scalar(9)), CV, CV},
        {"4 channels", cv::Mat(24, 32, CV_8UC4, cv::Scalar(9)), CV, CV},
        {"16-bit", cv::Mat(24, 32, CV_16UC3, cv::Scalar(900)), R, R},
        {"32-bit float", cv::Mat(24, 32, CV_32FC3, cv::Scalar(0.5)), R, R},
        {"non-contiguous view", parent(cv::Rect(3, 4, 30, 20)), R, R},
        {"3000 x 2000", quarrow::test::testImage(3000, 2000, 2), R, R},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool padded : {false, true}) {
            Outcome outcome = Outcome::kResult;
            try {
                const auto scores = padded ? model.predictPadding({c.image}, 128)
                                           : model.predictNoPadding({c.image});
                ASSERT_EQ(scores.size(), 1u);
                EXPECT_EQ(scores[0].size(), 5u);
            } catch (const cv::Exception&) {
                outcome = Outcome::kCvError;
            }
            EXPECT_EQ(outcomeName(outcome), outcomeName(padded ? c.padded : c.straight))
                << (padded ? "padded" : "straight");
        }
    }
}

}  // namespace
