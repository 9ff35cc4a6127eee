// The tool's pipeline pool: results come back in submission order whatever order the
// workers finish in, the number of frames in flight stays bounded, and failures reach the
// caller (a task's cv::Exception as the frame's error, anything else rethrown, a task
// that cannot be built from the constructor).

#include <atomic>
#include <chrono>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "task_pool.h"

namespace {

using quarrow::cli::ImageTask;
using quarrow::cli::json;
using quarrow::cli::TaskPool;

// Answers each frame with the number in its first pixel after a pseudo-random delay, so
// that workers finish out of order. Frame 13 raises a cv::Exception, frame 250 a
// std::runtime_error. Counts the frames running at once.
class EchoTask : public ImageTask {
  public:
    EchoTask(int seed, std::atomic<int>& running, std::atomic<int>& peak)
        : m_rng(seed), m_running(running), m_peak(peak) {}
    const char* key() const override { return "echo"; }
    void run(std::vector<cv::Mat>& images, std::vector<json>& out) override {
        int now = ++m_running;
        int seen = m_peak.load();
        while (now > seen && !m_peak.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::microseconds(m_delay(m_rng)));
        --m_running;
        int value = images[0].at<int>(0, 0);
        if (value == 13) {
            CV_Error(cv::Error::StsBadArg, "frame 13");
        }
        if (value == 250) {
            throw std::runtime_error("frame 250");
        }
        out.assign(1, json(value));
    }

  private:
    std::mt19937 m_rng;
    std::uniform_int_distribution<int> m_delay{0, 400};
    std::atomic<int>& m_running;
    std::atomic<int>& m_peak;
};

cv::Mat frameOf(int value) {
    return cv::Mat(1, 1, CV_32S, cv::Scalar(value));
}

TEST(TaskPool, ResultsInSubmissionOrderWithBoundedFramesInFlight) {
    for (int jobs : {1, 2, 4}) {
        SCOPED_TRACE(jobs);
        std::atomic<int> running{0}, peak{0}, seed{0};
        const size_t inFlight = 2 * static_cast<size_t>(jobs);
        TaskPool pool([&] { return std::make_unique<EchoTask>(++seed, running, peak); }, jobs,
                      inFlight);
        EXPECT_EQ(pool.jobs(), jobs);
        std::vector<int> got;
        auto take = [&](bool wait) {
            TaskPool::Result r;
            if (!pool.next(r, wait)) {
                return false;
            }
            got.push_back(r.error.empty() ? r.out.at(0).get<int>() : -1);
            EXPECT_EQ(r.frame.at<int>(0, 0), static_cast<int>(got.size() - 1));
            return true;
        };
        for (int i = 0; i < 200; ++i) {
            while (pool.full()) {
                take(true);
            }
            pool.submit(frameOf(i));
            EXPECT_LE(pool.pending(), inFlight);
            while (take(false)) {
            }
        }
        while (take(true)) {
        }
        ASSERT_EQ(got.size(), 200u);
        for (int i = 0; i < 200; ++i) {
            EXPECT_EQ(got[i], i == 13 ? -1 : i);
        }
        EXPECT_LE(peak.load(), jobs);
        EXPECT_EQ(pool.pending(), 0u);
    }
}

TEST(TaskPool, TrySubmitRefusesWhenFullAndOtherFailuresReachTheCaller) {
    std::atomic<int> running{0}, peak{0};
    TaskPool pool([&] { return std::make_unique<EchoTask>(1, running, peak); }, 2, 3);
    size_t accepted = 0;
    for (int i = 248; i < 260; ++i) {
        accepted += pool.trySubmit(frameOf(i)) ? 1 : 0;
    }
    EXPECT_GE(accepted, 3u);
    EXPECT_LT(accepted, 12u);  // 12 frames at once never fit a pool of 3
    TaskPool::Result r;
    ASSERT_TRUE(pool.next(r, true));
    EXPECT_EQ(r.out.at(0), 248);
    ASSERT_TRUE(pool.next(r, true));
    EXPECT_EQ(r.out.at(0), 249);
    EXPECT_THROW(pool.next(r, true), std::runtime_error);  // frame 250
}

TEST(TaskPool, ATaskThatCannotBeBuiltFailsTheConstructor) {
    std::atomic<int> built{0};
    auto make = [&]() -> std::unique_ptr<ImageTask> {
        if (++built == 3) {
            throw std::runtime_error("no engine");
        }
        static std::atomic<int> running{0}, peak{0};
        return std::make_unique<EchoTask>(1, running, peak);
    };
    EXPECT_THROW(TaskPool(make, 4, 8), std::runtime_error);
}

}  // namespace
