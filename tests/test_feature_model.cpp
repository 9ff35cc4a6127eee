// FeatureModel through recorded CPU engines and a tiny ONNX feature network: full-batch
// runs, raw rows, batching, the failure path and two threads.

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <limits>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include <quarrow/models/feature_model.h>
#include <quarrow/platform/cpu/test_control.h>

#include "support/capture_streams.h"
#include "support/engine_builders.h"
#include "support/execute_capture.h"
#include "support/float_bits.h"
#include "support/literal_preprocess.h"
#include "support/model_inputs.h"

namespace {

using quarrow::FeatureModel;
namespace cpu = quarrow::cpu;
namespace qt = quarrow::test;
using qt::lastInput;
using qt::outputRows;
using qt::randomImage;

bool allNaN(const std::vector<float>& row) {
    for (float v : row) {
        if (!std::isnan(v)) {
            return false;
        }
    }
    return !row.empty();
}

// Sits on std::cout and keeps what is written while another thread would find
// mtx_feature locked; forwards everything to the buffer it replaced.
class WritesUnderFeatureLock : public std::streambuf {
  public:
    WritesUnderFeatureLock() : m_next(std::cout.rdbuf(this)) {}
    ~WritesUnderFeatureLock() override { std::cout.rdbuf(m_next); }
    const std::string& text() const { return m_text; }

  protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        if (lockHeld()) {
            m_text.append(s, static_cast<size_t>(n));
        }
        return m_next->sputn(s, n);
    }
    int overflow(int c) override {
        if (c != traits_type::eof()) {
            const char ch = traits_type::to_char_type(c);
            xsputn(&ch, 1);
        }
        return traits_type::not_eof(c);
    }
    int sync() override { return m_next->pubsync(); }

  private:
    // Asked from another thread: the writer may be the holder.
    static bool lockHeld() {
        bool held = false;
        std::thread([&] {
            held = !quarrow::mtx_feature.try_lock();
            if (!held) {
                quarrow::mtx_feature.unlock();
            }
        }).join();
        return held;
    }

    std::streambuf* m_next;
    std::string m_text;
};

class FeatureModelTest : public ::testing::Test {
  protected:
    void SetUp() override { cpu::test::reset(); }

    // batch x 3 x h x w -> batch x dim, run k returning sequence[k].
    std::string featureEngine(int batch, int h, int w, int dim,
                              std::vector<cpu::RecordedOutputs> sequence = {}) {
        cpu::EngineDesc desc = qt::featureEngine(batch, 3, h, w, dim);
        if (!sequence.empty()) {
            desc.recorded = std::move(sequence);
        }
        return qt::writeEngine(dir.path(), desc);
    }

    qt::TempDir dir;
};

// Rows come back raw (negative values, no normalisation), one per batch position; the
// engine runs the full batch and sees the image as B, G, R planes.
TEST_F(FeatureModelTest, RunsTheFullBatchAndReturnsRawRows) {
    const std::vector<std::vector<float>> rows = {{-1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {0, 0, -2}};
    FeatureModel model(featureEngine(4, 5, 6, 3, {outputRows(rows)}));
    const cv::Mat img = randomImage(11, 7, CV_8UC3, 1);

    EXPECT_EQ(model.predictNoPadding({img}), rows);
    EXPECT_EQ(cpu::test::lastExecute().batch, 4);
    EXPECT_TRUE(
        qt::sameBits(lastInput(5 * 6 * 3), qt::literalInput(img, false, quarrow::CHW, 6, 5)));

    const cv::Mat gray = randomImage(3, 3, CV_8UC1, 2);
    model.predictPadding({img, randomImage(2, 9, CV_8UC3, 3)}, 114);
    EXPECT_TRUE(qt::sameBits(lastInput(5 * 6 * 3), qt::literalInput(qt::literalCanvas(img, 114),
                                                                    false, quarrow::CHW, 6, 5)));
    // The gray image cannot go on the canvas: the call leaves before any run.
    const long runs = cpu::test::executeCount();
    EXPECT_THROW(model.predictPadding({img, img, img, img, img, gray}, 114), cv::Exception);
    EXPECT_EQ(cpu::test::executeCount(), runs);

    // An empty list still runs the engine once over the full batch.
    const long before = cpu::test::executeCount();
    EXPECT_EQ(model.predictNoPadding({}).size(), 4u);
    EXPECT_EQ(cpu::test::executeCount() - before, 1);
}

// Six images on a batch-4 engine: two runs, eight rows, row k for image k; run r returns
// rows (10r + b).
TEST_F(FeatureModelTest, RunsMoreImagesThanTheBatchAsSuccessiveBatches) {
    std::vector<cpu::RecordedOutputs> sequence;
    for (int r = 0; r < 2; ++r) {
        std::vector<std::vector<float>> rows;
        for (int b = 0; b < 4; ++b) {
            rows.push_back({10.0f * r + b, 1});
        }
        sequence.push_back(outputRows(rows));
    }
    FeatureModel model(featureEngine(4, 4, 4, 2, sequence));
    std::vector<cv::Mat> imgs;
    for (int i = 0; i < 6; ++i) {
        imgs.push_back(randomImage(5, 3 + i, CV_8UC3, 10 + i));
    }
    const long before = cpu::test::executeCount();

    const std::vector<std::vector<float>> rows = model.predictNoPadding(imgs);

    EXPECT_EQ(cpu::test::executeCount() - before, 2);
    ASSERT_EQ(rows.size(), 8u);
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(rows[k], (std::vector<float>{10.0f * (k / 4) + k % 4, 1})) << k;
    }
    // The second run carried images 4 and 5 at positions 0 and 1.
    const size_t n = 4 * 4 * 3;
    const std::vector<float> input = lastInput(2 * n);
    ASSERT_EQ(input.size(), 2 * n);
    EXPECT_TRUE(qt::sameBits(std::vector<float>(input.begin() + n, input.end()),
                             qt::literalInput(imgs[5], false, quarrow::CHW, 4, 4)));
}

// A failed run must not hand back the previous run's rows: it reports a non-zero status
// and returns NaN rows of the right shape, and the lock is free again.
TEST_F(FeatureModelTest, FailedRunReportsAndReturnsNaNRows) {
    FeatureModel model(featureEngine(2, 4, 4, 3, {outputRows({{1, 2, 3}, {4, 5, 6}})}));
    const cv::Mat img = randomImage(4, 4, CV_8UC3, 3);
    ASSERT_EQ(model.predictNoPadding({img})[0], (std::vector<float>{1, 2, 3}));

    const struct {
        const char* name;
        bool emptyImage;
    } kCases[] = {{"image preprocessing throws", true}, {"engine run fails", false}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<float>> rows;
        qt::CaptureStreams capture;
        WritesUnderFeatureLock underLock;
        if (c.emptyImage) {
            rows = model.predictNoPadding({img, cv::Mat()});
        } else {
            cpu::test::failNextExecute();
            rows = model.predictNoPadding({img});
        }
        // A failed engine run also puts the log sink's timestamp on standard output.
        const std::string out = capture.out();
        const std::string line = "errcode : -1\n";
        EXPECT_TRUE(out.size() >= line.size() &&
                    out.compare(out.size() - line.size(), line.size(), line) == 0)
            << out;
        // The report belongs to the locked part of the call.
        const std::string& locked = underLock.text();
        EXPECT_TRUE(locked.size() >= line.size() &&
                    locked.compare(locked.size() - line.size(), line.size(), line) == 0)
            << locked;
        ASSERT_EQ(rows.size(), 2u);
        for (const std::vector<float>& row : rows) {
            EXPECT_EQ(row.size(), 3u);
            EXPECT_TRUE(allNaN(row));
        }
        ASSERT_TRUE(quarrow::mtx_feature.try_lock());
        quarrow::mtx_feature.unlock();
    }
    EXPECT_EQ(model.predictNoPadding({img})[1], (std::vector<float>{4, 5, 6}));
}

// Only the failed run's rows are NaN.
TEST_F(FeatureModelTest, FailureSpoilsOnlyItsOwnRun) {
    FeatureModel model(featureEngine(1, 4, 4, 2, {outputRows({{1, 2}})}));
    const cv::Mat img = randomImage(4, 4, CV_8UC3, 4);
    qt::CaptureStreams capture;
    const std::vector<std::vector<float>> rows = model.predictNoPadding({img, cv::Mat(), img});
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], (std::vector<float>{1, 2}));
    EXPECT_TRUE(allNaN(rows[1]));
    EXPECT_EQ(rows[2], (std::vector<float>{1, 2}));
    EXPECT_EQ(capture.out(), "errcode : -1\n");
}

// Two instances of a real network on two threads give exactly the rows one thread gets.
TEST_F(FeatureModelTest, TwoInstancesOnTwoThreadsMatchOneThread) {
    QUARROW_ONNX_FIXTURE(onnx, "tiny_feature");
    const std::string path = qt::writeEngine(
        dir.path(),
        qt::onnxEngine(
            onnx, {qt::inputBinding("input", {2, 3, 8, 8}), qt::outputBinding("output", {2, 8})}, 2,
            {"feature"}));
    std::vector<cv::Mat> imgs;
    for (int i = 0; i < 6; ++i) {
        imgs.push_back(randomImage(20 + 3 * i, 31 - 2 * i, CV_8UC3, 20 + i));
    }
    auto encodeAll = [&](FeatureModel& model) {
        std::vector<std::vector<float>> rows;
        for (int round = 0; round < 20; ++round) {
            for (const cv::Mat& img : imgs) {
                rows.push_back(model.predictNoPadding({img})[0]);
            }
        }
        return rows;
    };
    FeatureModel reference(path);
    const std::vector<std::vector<float>> expected = encodeAll(reference);

    FeatureModel a(path);
    FeatureModel b(path);
    std::vector<std::vector<float>> rowsA;
    std::vector<std::vector<float>> rowsB;
    std::thread ta([&] { rowsA = encodeAll(a); });
    std::thread tb([&] { rowsB = encodeAll(b); });
    ta.join();
    tb.join();
    EXPECT_EQ(rowsA, expected);
    EXPECT_EQ(rowsB, expected);
}

}  // namespace
