// One front end shared by several threads: calls are serialised inside it, so every
// thread gets exactly what a single thread gets from the same front end. Without the
// serialisation the models' per-call state (letterbox offsets, host and device buffers)
// is shared and results are wrong or the heap is corrupted. The TSan build runs this file.

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "support/engine_builders.h"
#include "support/front_ends.h"
#include "support/sanitizers.h"

namespace {

using quarrow::test::FrontEnd;
using quarrow::test::FrontEndEngines;
using quarrow::test::FrontEndKind;

#ifdef QUARROW_TSAN
constexpr int kIterations = 10;
#else
constexpr int kIterations = 40;
#endif
constexpr int kThreads = 2;

// Each thread's own images, of different sizes so letterbox offsets differ per call.
std::vector<cv::Mat> imagesFor(int thread) {
    return {quarrow::test::testImage(20 + 9 * thread, 31, 5 + thread),
            quarrow::test::testImage(45, 12 + 7 * thread, 50 + thread)};
}

TEST(ConcurrencySharedFrontEnd, TwoThreadsOnOneFrontEndGetTheSingleThreadResults) {
    quarrow::test::TempDir dir;
    FrontEndEngines engines;
    if (!quarrow::test::writeOnnxEngines(dir.path(), engines)) {
        // Recorded engines answer alike for every image: only the crash is still shown.
        engines = quarrow::test::writeRecordedEngines(dir.path());
    }
    for (FrontEndKind kind : quarrow::test::allFrontEnds()) {
        SCOPED_TRACE(quarrow::test::frontEndName(kind));
        const std::unique_ptr<FrontEnd> shared = quarrow::test::makeFrontEnd(kind, engines);
        std::vector<std::string> golden;
        for (int t = 0; t < kThreads; ++t) {
            std::vector<cv::Mat> imgs = imagesFor(t);
            golden.push_back(shared->run(imgs));
        }
        ASSERT_NE(golden[0], golden[1]) << "the images should tell the threads apart";

        std::atomic<int> mismatches{0};
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                std::vector<cv::Mat> imgs = imagesFor(t);
                ready.fetch_add(1);
                while (ready.load() < kThreads) {
                    std::this_thread::yield();
                }
                for (int i = 0; i < kIterations; ++i) {
                    if (shared->run(imgs) != golden[t]) {
                        mismatches.fetch_add(1);
                    }
                }
            });
        }
        for (std::thread& th : threads) {
            th.join();
        }
        EXPECT_EQ(mismatches.load(), 0);
    }
}

}  // namespace
