#include <quarrow/models/detect_model.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <quarrow/models/quarrow_error.h>
#include <quarrow/platform/cpu/test_control.h>

#include <support/detect_fixtures.h>
#include <support/engine_builders.h>
#include <support/literal_letterbox.h>
#include "support/execute_capture.h"

namespace quarrow {
namespace {

using test::Candidate;
using test::DetectGeometry;
using test::oneHot;
using test::SlotCandidates;
using test::writeDetectEngine;

cv::Mat solid(int cols, int rows, cv::Scalar bgr = cv::Scalar(10, 20, 30)) {
    return cv::Mat(rows, cols, CV_8UC3, bgr);
}

struct BoxRect {
    int x, y, width, height;
};

void expectBox(const ObjBox& box, BoxRect r) {
    EXPECT_EQ(box.x, r.x);
    EXPECT_EQ(box.y, r.y);
    EXPECT_EQ(box.width, r.width);
    EXPECT_EQ(box.height, r.height);
}

TEST(LetterboxGeometry, ScalesCentresAndTruncates) {
    struct Case {
        int cols, rows, canvasW, canvasH;
        float ratio;
        int width, height, wStart, hStart;
    };
    const Case cases[] = {
        // the 1080p frame on a 608 x 608 network
        {1920, 1080, 608, 608, static_cast<float>(608.0 / 1920.0), 608, 342, 0, 133},
        {608, 608, 608, 608, 1.0f, 608, 608, 0, 0},
        {32, 24, 64, 48, 2.0f, 64, 48, 0, 0},
        {304, 608, 608, 608, 1.0f, 304, 608, 152, 0},
        // odd leftovers truncate toward zero
        {5, 4, 10, 9, 2.0f, 10, 8, 0, 0},
        {3, 7, 8, 8, static_cast<float>(8.0 / 7.0), 3, 8, 2, 0},
        // a strip that would scale to zero rows keeps one
        {10000, 1, 608, 608, static_cast<float>(608.0 / 10000.0), 608, 1, 0, 303},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.cols << "x" << c.rows << " on " << c.canvasW << "x" << c.canvasH);
        const Letterbox box = letterboxGeometry(c.cols, c.rows, c.canvasW, c.canvasH);
        EXPECT_EQ(box.ratio, c.ratio);
        EXPECT_EQ(box.width, c.width);
        EXPECT_EQ(box.height, c.height);
        EXPECT_EQ(box.wStart, c.wStart);
        EXPECT_EQ(box.hStart, c.hStart);
    }
}

// The fused path against the literal pipeline, to the bit, on random sizes (tiny, odd,
// strips, the canvas size itself, up- and downscaling), random content and random padding
// values (also outside 0..255, which saturate). One scratch image and one output buffer
// serve all images of a canvas size: a fresh border is checked against a NaN-filled
// buffer, and every third image repeats the geometry and padding of the one before with
// new pixels and the border left from it.
TEST(LetterboxFused, MatchesLiteralPipelineBitForBit) {
    std::mt19937 rng(20261220);
    auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    int compared = 0, reused = 0;
    for (int canvasCase = 0; canvasCase < 24; ++canvasCase) {
        const int canvasW = canvasCase == 0 ? 608 : uniform(1, 97);
        const int canvasH = canvasCase == 0 ? 608 : uniform(1, 97);
        cv::Mat scratch;
        std::vector<float> fused(size_t(canvasW) * canvasH * 3);
        int cols = 0, rows = 0, padding = 0;
        for (int image = 0; image < 15; ++image) {
            const bool repeat = image % 3 == 2;
            if (!repeat) {
                cols = image == 0 ? 1 : image == 4 ? canvasW : uniform(1, image % 2 ? 7 : 300);
                rows = image == 1 ? 1 : image == 4 ? canvasH : uniform(1, image % 4 ? 300 : 5);
                padding = uniform(-20, 280);
            }
            cv::Mat bgr(rows, cols, CV_8UC3);
            cv::randu(bgr, 0, 256);
            // Some inputs are views into a larger image, as plate crops are.
            if (image % 4 == 1) {
                cv::Mat big(rows + 3, cols + 5, CV_8UC3);
                cv::randu(big, 0, 256);
                bgr = big(cv::Rect(2, 1, cols, rows));
            }
            SCOPED_TRACE(testing::Message()
                         << cols << "x" << rows << " on " << canvasW << "x" << canvasH
                         << " padding " << padding << (repeat ? " (border kept)" : ""));

            std::vector<float> literal;
            const test::LiteralLetterbox ref =
                test::literalLetterbox(bgr, canvasW, canvasH, padding, literal);
            const Letterbox box = letterboxGeometry(cols, rows, canvasW, canvasH);
            EXPECT_EQ(box.ratio, ref.ratio);
            EXPECT_EQ(box.wStart, ref.wStart);
            EXPECT_EQ(box.hStart, ref.hStart);
            if (!repeat) {
                std::fill(fused.begin(), fused.end(), std::nanf(""));
            }
            letterboxToRgbFloat(bgr, box, padding, scratch, canvasW, canvasH, fused.data(), repeat);
            ASSERT_EQ(literal.size(), fused.size());
            ASSERT_EQ(0, std::memcmp(literal.data(), fused.data(), fused.size() * sizeof(float)));
            ++compared;
            reused += repeat;
        }
    }
    EXPECT_EQ(compared, 24 * 15);
    EXPECT_EQ(reused, 24 * 5);
}

// Through the model: successive calls of changing and repeated sizes and paddings each
// feed the engine exactly the literal input (a border kept from the wrong call would show).
TEST(LetterboxFused, SuccessiveCallsFeedTheLiteralInput) {
    cpu::test::reset();
    test::TempDir dir;
    DetectModel model(writeDetectEngine(dir.path(), {1, 40, 56, 2, 2}, {}), 0.5f, 0.45f);
    struct Call {
        int cols, rows, padding;
    };
    const Call calls[] = {{80, 20, 128}, {80, 20, 128}, {80, 20, 0},   {20, 80, 0},
                          {20, 80, 0},   {56, 40, 9},   {80, 20, 128}, {81, 20, 128}};
    cv::RNG rng(7);
    for (const Call& c : calls) {
        SCOPED_TRACE(testing::Message() << c.cols << "x" << c.rows << " padding " << c.padding);
        cv::Mat img(c.rows, c.cols, CV_8UC3);
        rng.fill(img, cv::RNG::UNIFORM, 0, 256);
        std::vector<std::vector<ObjBox>> out;
        model.predictPadding({img}, out, c.padding);
        std::vector<float> literal;
        test::literalLetterbox(img, 56, 40, c.padding, literal);
        const cpu::test::ExecuteRecord run = cpu::test::lastExecute();
        ASSERT_EQ(run.inputs.size(), 1u);
        ASSERT_EQ(run.inputs[0], literal);
    }
}

TEST(LetterboxFused, RefusesImagesThatAreNotEightBitBgr) {
    const Letterbox box = letterboxGeometry(4, 4, 8, 8);
    cv::Mat scratch;
    std::vector<float> out(8 * 8 * 3);
    for (int type : {CV_8UC1, CV_8UC4, CV_32FC3}) {
        SCOPED_TRACE(type);
        cv::Mat img(4, 4, type, cv::Scalar::all(1));
        EXPECT_THROW(letterboxToRgbFloat(img, box, 0, scratch, 8, 8, out.data()), cv::Exception);
    }
}

class DetectModelTest : public testing::Test {
  protected:
    void SetUp() override {
        cpu::test::reset();
        m_before = cpu::test::liveCounts();
    }
    void TearDown() override {
        const cpu::test::LiveCounts after = cpu::test::liveCounts();
        EXPECT_EQ(after.deviceAllocations, m_before.deviceAllocations);
        EXPECT_EQ(after.engines, m_before.engines);
        EXPECT_EQ(after.contexts, m_before.contexts);
        EXPECT_EQ(after.streams, m_before.streams);
        EXPECT_EQ(after.runtimes, m_before.runtimes);
    }

    test::TempDir m_dir;
    cpu::test::LiveCounts m_before;
};

TEST_F(DetectModelTest, WorkedExampleMapsExactlyAndFeedsTheLetterboxedRgbCanvas) {
    const DetectGeometry g{1, 608, 608, 4, 3};
    // The two candidates of the worked example; the second one maps to negative corners.
    const std::string path = writeDetectEngine(
        m_dir.path(), g,
        {{{{100, 200, 300, 400, oneHot(3, 1, 0.9f)}, {-5, 120, 50, 160, oneHot(3, 0, 0.8f)}}}});
    DetectModel model(path, 0.5f, 0.45f);

    std::vector<std::vector<ObjBox>> out;
    ASSERT_EQ(model.predictPadding({solid(1920, 1080)}, out, 77), 0);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].size(), 2u);
    expectBox(out[0][0], {315, 211, 632, 632});
    EXPECT_EQ(out[0][0].score, 0.9f);
    EXPECT_EQ(out[0][0].class_, 1);
    EXPECT_TRUE(out[0][0].label.empty());
    EXPECT_EQ(out[0][1].x, -15);
    EXPECT_EQ(out[0][1].y, -41);
    EXPECT_EQ(out[0][1].class_, 0);

    // The input: rows 0..132 and 475..607 padding on all channels, the scaled frame in
    // rows 133..474, in RGB order.
    const cpu::test::ExecuteRecord run = cpu::test::lastExecute();
    EXPECT_EQ(run.batch, 1);
    ASSERT_EQ(run.inputs.size(), 1u);
    ASSERT_EQ(run.inputs[0].size(), 608u * 608u * 3u);
    auto pixel = [&](int row, int col) {
        const float* p = &run.inputs[0][(size_t(row) * 608 + col) * 3];
        return cv::Vec3f(p[0], p[1], p[2]);
    };
    for (int row : {0, 132, 475, 607}) {
        for (int col : {0, 303, 607}) {
            EXPECT_EQ(pixel(row, col), cv::Vec3f(77, 77, 77)) << row << "," << col;
        }
    }
    for (int row : {133, 300, 474}) {
        for (int col : {0, 607}) {
            EXPECT_EQ(pixel(row, col), cv::Vec3f(30, 20, 10)) << row << "," << col;
        }
    }
}

TEST_F(DetectModelTest, MapsBackWithTheScaleAndOffsetsOfEachImage) {
    struct Case {
        const char* what;
        int cols, rows;
        BoxRect expected;
    };
    // One candidate (10, 20, 30, 40) on a 64 x 48 network.
    const Case cases[] = {
        {"ratio 1, no border", 64, 48, {10, 20, 20, 20}},
        {"upscaled by 2", 32, 24, {5, 10, 10, 10}},
        {"ratio 1, left border 16", 32, 48, {-6, 20, 20, 20}},
        {"downscaled by 4, top border 12", 256, 96, {40, 32, 80, 80}},
    };
    const std::string path = writeDetectEngine(m_dir.path(), {1, 48, 64, 2, 3},
                                               {{{{10, 20, 30, 40, oneHot(3, 2, 0.7f)}}}});
    DetectModel model(path, 0.5f, 0.5f);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::vector<ObjBox>> out;
        model.predictPadding({solid(c.cols, c.rows)}, out, 128);
        ASSERT_EQ(out.size(), 1u);
        ASSERT_EQ(out[0].size(), 1u);
        expectBox(out[0][0], c.expected);
    }
}

TEST_F(DetectModelTest, BestClassStrictThresholdAndClassAgnosticSuppression) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Disjoint boxes unless said otherwise; threshold 0.5, IoU threshold 0.45.
    const std::vector<Candidate> candidates = {
        {0, 0, 10, 10, {0.5f, 0.5f, 0.2f}},     // best score equals the threshold: dropped
        {20, 0, 30, 10, {0.7f, 0.7f, 0.1f}},    // tie: class 0
        {40, 0, 50, 10, {0.2f, 0.6f, 0.6f}},    // tie: class 1
        {60, 0, 70, 10, {nan, 0.55f, 0.1f}},    // NaN never wins: class 1
        {0, 30, 20, 50, {0.6f, 0.0f, 0.0f}},    // overlaps the next one, lower score
        {1, 31, 21, 51, {0.0f, 0.0f, 0.9f}},    // another class, suppresses the one above
        {40, 30, 50, 40, {0.50000006f, 0, 0}},  // just above the threshold
    };
    const std::string path = writeDetectEngine(m_dir.path(), {1, 64, 80, 8, 3}, {{{candidates}}});
    DetectModel model(path, 0.5f, 0.45f);
    std::vector<std::vector<ObjBox>> out;
    // An 80 x 64 image: ratio 1, no offsets.
    model.predictPadding({solid(80, 64)}, out, 128);
    ASSERT_EQ(out.size(), 1u);
    struct Expected {
        int x, y, class_;
        float score;
    };
    const Expected expected[] = {
        {1, 31, 2, 0.9f},  {20, 0, 0, 0.7f},         {40, 0, 1, 0.6f},
        {60, 0, 1, 0.55f}, {40, 30, 0, 0.50000006f},
    };
    ASSERT_EQ(out[0].size(), std::size(expected));
    for (size_t k = 0; k < std::size(expected); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(out[0][k].x, expected[k].x);
        EXPECT_EQ(out[0][k].y, expected[k].y);
        EXPECT_EQ(out[0][k].class_, expected[k].class_);
        EXPECT_EQ(out[0][k].score, expected[k].score);
    }
}

TEST_F(DetectModelTest, CornersTruncateOverTheWholeIntRange) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Ratio 1, no offsets: corners map to themselves. Far corners keep their values as
    // long as they fit in int, beyond it they saturate; a NaN corner maps to 0.
    const std::vector<Candidate> candidates = {
        {6e8f, -3e9f, 7e8f, -2e9f, oneHot(2, 0, 0.9f)},
        {nan, 10.9f, 20.5f, nan, oneHot(2, 1, 0.8f)},
        {-2.7f, 3e9f, 1e9f, 3e9f, oneHot(2, 0, 0.7f)},
    };
    const std::string path = writeDetectEngine(m_dir.path(), {1, 48, 64, 4, 2}, {{candidates}});
    DetectModel model(path, 0.5f, 0.45f);
    std::vector<std::vector<ObjBox>> out;
    model.predictPadding({solid(64, 48)}, out, 128);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].size(), 3u);
    expectBox(out[0][0], {600000000, std::numeric_limits<int>::min(), 100000000, 147483648});
    expectBox(out[0][1], {0, 10, 20, -10});
    expectBox(out[0][2], {-2, std::numeric_limits<int>::max(), 1000000002, 0});
}

TEST_F(DetectModelTest, MixedSizesInOneCallEachMapWithTheirOwnScale) {
    const Candidate c{100, 200, 300, 400, oneHot(3, 0, 0.9f)};
    const std::string path = writeDetectEngine(m_dir.path(), {2, 608, 608, 2, 3}, {{{c}, {c}}});
    DetectModel model(path, 0.5f, 0.45f);
    std::vector<std::vector<ObjBox>> out;
    model.predictPadding({solid(1920, 1080), solid(304, 608)}, out, 128);
    ASSERT_EQ(out.size(), 2u);
    ASSERT_EQ(out[0].size(), 1u);
    ASSERT_EQ(out[1].size(), 1u);
    expectBox(out[0][0], {315, 211, 632, 632});
    expectBox(out[1][0], {-52, 200, 200, 200});
    EXPECT_EQ(cpu::test::lastExecute().batch, 2);
}

TEST_F(DetectModelTest, MoreImagesThanTheBatchRunInSuccessiveBatches) {
    auto at = [](float x, float score) { return Candidate{x, 0, x + 10, 10, oneHot(2, 1, score)}; };
    // Run 0 fills both slots, run 1 (the third image alone) returns its own output.
    const std::string path = writeDetectEngine(m_dir.path(), {2, 32, 32, 2, 2},
                                               {{{at(1, 0.9f)}, {at(2, 0.8f)}}, {{at(3, 0.7f)}}});
    DetectModel model(path, 0.5f, 0.45f);
    const long runsBefore = cpu::test::executeCount();
    std::vector<std::vector<ObjBox>> out;
    model.predictPadding({solid(32, 32), solid(32, 32), solid(32, 32)}, out, 128);
    EXPECT_EQ(cpu::test::executeCount() - runsBefore, 2);
    // The explicit-batch engine runs both slots; only the third image's slot is decoded.
    EXPECT_EQ(cpu::test::lastExecute().batch, 2);
    ASSERT_EQ(out.size(), 3u);
    for (int k = 0; k < 3; ++k) {
        ASSERT_EQ(out[k].size(), 1u) << k;
        EXPECT_EQ(out[k][0].x, k + 1);
    }
}

TEST_F(DetectModelTest, EmptySlotsAndEmptyImages) {
    const std::string path =
        writeDetectEngine(m_dir.path(), {2, 32, 32, 2, 2}, {{{{1, 1, 9, 9, oneHot(2, 0, 0.9f)}}}});
    DetectModel model(path, 0.5f, 0.45f);
    const long runsBefore = cpu::test::executeCount();

    // All images empty (or none): no run, outBoxes untouched.
    std::vector<std::vector<ObjBox>> out(3, std::vector<ObjBox>(1));
    model.predictPadding({cv::Mat()}, out, 128);
    model.predictPadding({}, out, 128);
    EXPECT_EQ(out.size(), 3u);
    EXPECT_EQ(cpu::test::executeCount(), runsBefore);

    // An empty image takes no slot; the unused second slot reports an empty list.
    model.predictPadding({cv::Mat(), solid(32, 32)}, out, 128);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].size(), 1u);
    EXPECT_TRUE(out[1].empty());
    EXPECT_EQ(cpu::test::lastExecute().batch, 2);  // the whole explicit batch runs
}

TEST_F(DetectModelTest, RefusesImagesThatAreNotEightBitBgr) {
    const std::string path = writeDetectEngine(m_dir.path(), {1, 16, 16, 1, 1}, {});
    DetectModel model(path, 0.5f, 0.45f);
    std::vector<std::vector<ObjBox>> out;
    EXPECT_THROW(model.predictPadding({cv::Mat(8, 8, CV_8UC1)}, out, 128), cv::Exception);
}

TEST_F(DetectModelTest, ConstructionFailuresNameConditionStatusAndPath) {
    const std::string corrupt = m_dir.file("corrupt.engine");
    std::ofstream(corrupt) << "not an engine";
    auto shaped = [&](cpu::EngineDesc desc) { return test::writeEngine(m_dir.path(), desc); };
    cpu::EngineDesc gray = test::detectionEngine(1, 16, 16, 1, 4, 2);
    auto boxesOf = [](int values) {
        cpu::EngineDesc desc = test::detectionEngine(1, 16, 16, 3, 4, 2);
        desc.bindings[2] = test::outputBinding("boxes", {1, 4, 1, values});
        desc.recorded = {test::zeroOutputs(desc.bindings)};
        return desc;
    };

    struct Case {
        std::string path;
        std::string condition;
        int status;
    };
    const Case cases[] = {
        {m_dir.file("missing.engine"), "ret == 0", -3}, {corrupt, "ret == 0", -5},
        {shaped(gray), "inputSizeC == 3", 1},           {shaped(boxesOf(2)), "boxNum == 4", 2},
        {shaped(boxesOf(5)), "boxNum == 4", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.condition + " " + c.path);
        try {
            DetectModel model(c.path, 0.5f, 0.45f);
            ADD_FAILURE() << "constructed";
        } catch (const QuarrowError& e) {
            EXPECT_EQ(e.condition(), c.condition);
            EXPECT_EQ(e.status(), c.status);
            EXPECT_EQ(e.path(), c.path);
        }
    }
    // A refused device allocation is reported too, with nothing left behind.
    const std::string good = writeDetectEngine(m_dir.path(), {1, 16, 16, 1, 1}, {});
    cpu::test::failNextMalloc();
    EXPECT_THROW(DetectModel(good, 0.5f, 0.45f), QuarrowError);
}

}  // namespace
}  // namespace quarrow
