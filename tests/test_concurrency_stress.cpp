// Many threads, each with its own front ends, released together: every result equals the
// one computed on a single thread, while other threads construct and destroy models and
// fail to load a corrupt engine. Every line the log sink writes meanwhile arrives whole.
// The TSan build runs this file (label "concurrency").

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <quarrow/models/quarrow_error.h>
#include <quarrow/platform/cpu/test_control.h>

#include "support/capture_streams.h"
#include "support/engine_builders.h"
#include "support/front_ends.h"
#include "support/sanitizers.h"

namespace {

namespace control = quarrow::cpu::test;
using quarrow::QuarrowError;
using quarrow::test::CaptureStreams;
using quarrow::test::FrontEnd;
using quarrow::test::FrontEndEngines;
using quarrow::test::FrontEndKind;

constexpr int kWorkers = 6;
constexpr int kIterations = 100;
constexpr int kChurners = 2;

// Holds every thread until the last one arrives, then lets them all go at once.
class StartGate {
  public:
    explicit StartGate(int count) : m_waiting(count) {}
    void arriveAndWait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (--m_waiting == 0) {
            m_open.notify_all();
            return;
        }
        m_open.wait(lock, [this] { return m_waiting == 0; });
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_open;
    int m_waiting;
};

bool released() {
    const control::LiveCounts c = control::liveCounts();
    return c.deviceAllocations == 0 && c.streams == 0 && c.runtimes == 0 && c.engines == 0 &&
           c.contexts == 0;
}

// Each captured line must be a whole log-sink line of the given prefix; returns how many.
int countLogLines(const std::string& text, char prefix) {
    std::istringstream lines(text);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        char p = 0;
        EXPECT_TRUE(quarrow::test::parseLogLine(line, &p)) << "garbled: " << line;
        EXPECT_EQ(p, prefix) << line;
        ++count;
    }
    EXPECT_TRUE(text.empty() || text.back() == '\n') << "unterminated last line";
    return count;
}

class ConcurrencyStress : public ::testing::Test {
  protected:
    void SetUp() override {
        control::reset();
        if (!quarrow::test::writeOnnxEngines(dir.path(), engines)) {
            // Recorded engines answer the same whatever the pixels: a weaker check.
            std::printf("ONNX fixtures missing: recorded engines only\n");
            engines = quarrow::test::writeRecordedEngines(dir.path());
        }
        corrupt = dir.file("corrupt.engine");
        std::ofstream(corrupt, std::ios::binary) << "QRWENGIN but nothing after the magic";
    }
    void TearDown() override { EXPECT_TRUE(released()); }

    // A different set of images per worker: sizes, aspect ratios and a view.
    static std::vector<cv::Mat> imagesFor(int worker) {
        static const cv::Mat parent = quarrow::test::testImage(96, 128, 77);
        return {quarrow::test::testImage(24 + worker, 32, worker),
                quarrow::test::testImage(40, 17 + 3 * worker, 100 + worker),
                parent(cv::Rect(worker * 3, worker * 2, 50, 37))};
    }

    quarrow::test::TempDir dir;
    FrontEndEngines engines;
    std::string corrupt;
};

TEST_F(ConcurrencyStress, EveryThreadReproducesTheSingleThreadResults) {
    const std::vector<FrontEndKind>& kinds = quarrow::test::allFrontEnds();
    // Golden results, one thread, fresh front ends.
    std::vector<std::vector<std::string>> golden(kWorkers);
    for (int t = 0; t < kWorkers; ++t) {
        for (FrontEndKind kind : kinds) {
            std::vector<cv::Mat> imgs = imagesFor(t);
            golden[t].push_back(quarrow::test::makeFrontEnd(kind, engines)->run(imgs));
        }
    }

    CaptureStreams capture;
    StartGate gate(kWorkers + kChurners);
    std::atomic<long> mismatches{0}, runs{0}, churnCycles{0}, failedLoads{0};
    std::atomic<int> workersLeft{kWorkers};
    std::vector<std::thread> threads;
    for (int t = 0; t < kWorkers; ++t) {
        threads.emplace_back([&, t] {
            // Built concurrently with the other workers' front ends, before the gate.
            std::vector<std::unique_ptr<FrontEnd>> own;
            for (FrontEndKind kind : kinds) {
                own.push_back(quarrow::test::makeFrontEnd(kind, engines));
            }
            std::vector<cv::Mat> imgs = imagesFor(t);
            gate.arriveAndWait();
            for (int i = 0; i < kIterations; ++i) {
                for (size_t k = 0; k < own.size(); ++k) {
                    if (own[k]->run(imgs) != golden[t][k]) {
                        ++mismatches;
                    }
                    ++runs;
                }
            }
            --workersLeft;
        });
    }
    for (int c = 0; c < kChurners; ++c) {
        threads.emplace_back([&, c] {
            std::vector<cv::Mat> imgs = {quarrow::test::testImage(30, 30, 500 + c)};
            gate.arriveAndWait();
            for (long i = 0; workersLeft > 0 || i < 20; ++i) {
                if (i % 2 == 0) {
                    quarrow::test::makeFrontEnd(kinds[(i / 2 + c) % kinds.size()], engines)
                        ->run(imgs);
                } else {
                    FrontEndEngines broken = engines;
                    broken.detector = corrupt;
                    try {
                        quarrow::test::makeFrontEnd(FrontEndKind::kDetector, broken);
                        ++mismatches;
                    } catch (const QuarrowError& e) {
                        if (e.status() != -5) {
                            ++mismatches;
                        }
                        ++failedLoads;
                    }
                }
                ++churnCycles;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }

    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(runs.load(), long(kWorkers) * kIterations * long(kinds.size()));
    EXPECT_TRUE(released());
    // Only the rejected engines speak: one error line each, none lost or garbled.
    EXPECT_EQ(capture.err().size() + capture.out().size(), capture.combined().size());
    EXPECT_EQ(countLogLines(capture.combined(), 'E'), failedLoads.load());
    std::fprintf(stderr,
                 "[ stress   ] %d threads x %d iterations x %zu front ends = %ld runs, %ld "
                 "mismatches; %d churn threads: %ld cycles, %ld failed loads logged\n",
                 kWorkers, kIterations, kinds.size(), runs.load(), mismatches.load(), kChurners,
                 churnCycles.load(), failedLoads.load());
}

// The first loads of the process race: the log sink is created once, under the lock, and
// the rejected engines' lines arrive whole through it.
TEST_F(ConcurrencyStress, FirstLoadsOfTheProcessRace) {
    CaptureStreams capture;
    StartGate gate(kWorkers);
    std::atomic<long> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kWorkers; ++t) {
        threads.emplace_back([&, t] {
            gate.arriveAndWait();
            FrontEndEngines set = engines;
            if (t % 2) {
                set.detector = corrupt;
            }
            try {
                quarrow::test::makeFrontEnd(FrontEndKind::kDetector, set);
            } catch (const QuarrowError&) {
                ++failures;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), kWorkers / 2);
    EXPECT_EQ(countLogLines(capture.combined(), 'E'), kWorkers / 2);
}

}  // namespace
