// Construct, run one image, destroy, many times for every front end, and the same for
// loads that fail: the platform's live counters are back to zero after every cycle and
// the heap does not grow. The ASan build runs the same cycles under LeakSanitizer.

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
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
using quarrow::test::FrontEndEngines;
using quarrow::test::FrontEndKind;

const int kCycles =
    std::getenv("QUARROW_LEAK_CYCLES") ? std::atoi(std::getenv("QUARROW_LEAK_CYCLES")) : 100;
constexpr int kWarmUp = 3;
constexpr int kOnnxWarmUp = 30;
constexpr int kWindows = 5;

bool released() {
    const control::LiveCounts c = control::liveCounts();
    return c.deviceAllocations == 0 && c.streams == 0 && c.runtimes == 0 && c.engines == 0 &&
           c.contexts == 0 && control::liveDeviceBytes() == 0;
}

// Bytes the program holds on the heap (sanitizer allocators do not report here; there
// LeakSanitizer does the counting at exit).
size_t heapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

class LeakCycles : public ::testing::Test {
  protected:
    void SetUp() override {
        // OpenCV's worker threads keep per-thread buffers that appear whenever the pool
        // grows under load, which reads as heap growth; run its loops on this thread.
        threadsBefore = cv::getNumThreads();
        cv::setNumThreads(0);
        control::reset();
        ASSERT_TRUE(released());
        engines = quarrow::test::writeRecordedEngines(dir.path());
    }
    void TearDown() override {
        EXPECT_TRUE(released());
        control::reset();
        cv::setNumThreads(threadsBefore);
    }

    // Runs cycle warmUp + kCycles times; the live counters must be zero after each. The
    // cycles after the warm-up go in kWindows windows: a leak grows the heap in every
    // window, while one-time caches (OpenCV's, the runtime's) grow it once, so at least
    // one window must end exactly where it began.
    template <typename Cycle>
    void cycles(const std::string& what, Cycle cycle, int warmUp = kWarmUp) {
        SCOPED_TRACE(what);
        for (int i = 0; i < warmUp; ++i) {
            cycle();
        }
        long total = 0;
        long least = -1;
        const int perWindow = std::max(1, kCycles / kWindows);
        for (int w = 0; w < kWindows; ++w) {
            const size_t before = heapInUse();
            for (int i = 0; i < perWindow; ++i) {
                cycle();
                ASSERT_TRUE(released()) << "after cycle " << w * perWindow + i;
            }
            const long grown = static_cast<long>(heapInUse()) - static_cast<long>(before);
            total += grown;
            least = least < 0 ? grown : std::min(least, grown);
        }
#ifndef QUARROW_SANITIZED
        EXPECT_LE(least, 0) << "the heap grew in every window of " << perWindow << " cycles";
#endif
        std::printf(
            "[ leaks    ] %s: %d cycles, heap growth %ld bytes in total, %ld in the "
            "quietest window\n",
            what.c_str(), perWindow * kWindows, total, least);
    }

    quarrow::test::TempDir dir;
    FrontEndEngines engines;
    int threadsBefore = 0;
};

TEST_F(LeakCycles, ConstructRunDestroy) {
    const cv::Mat img = quarrow::test::testImage(48, 64, 7);
    FrontEndEngines onnx;
    const bool haveOnnx = quarrow::test::writeOnnxEngines(dir.path(), onnx);
    for (int set = 0; set < (haveOnnx ? 2 : 1); ++set) {
        for (FrontEndKind kind : quarrow::test::allFrontEnds()) {
            const std::string what = std::string(quarrow::test::frontEndName(kind)) +
                                     (set == 0 ? ", recorded engines" : ", ONNX engines");
            // OpenCV's network runtime fills its caches and worker pool over its first
            // runs, so the ONNX engines get a longer warm-up.
            cycles(
                what,
                [&] {
                    auto frontEnd = quarrow::test::makeFrontEnd(kind, set == 0 ? engines : onnx);
                    std::vector<cv::Mat> imgs = {img};
                    size_t entries = 0;
                    frontEnd->run(imgs, &entries);
                    EXPECT_EQ(entries, 1u);
                },
                set == 0 ? kWarmUp : kOnnxWarmUp);
        }
    }
}

// Every way a load can fail, for every engine a front end loads: each throws the
// library's error and leaves nothing behind, including the engine loaded before it.
TEST_F(LeakCycles, FailedLoads) {
    std::string truncatedPath;
    {
        std::ifstream in(engines.detector, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        truncatedPath = dir.file("truncated.engine");
        std::ofstream(truncatedPath, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    }
    struct Failure {
        const char* name;
        int status;   // of the runner's init; 0 when the model itself refuses
        int replace;  // -1: inject a fault instead of replacing the engine path
        void (*inject)();
    };
    const Failure failures[] = {
        {"missing engine", -3, 1, nullptr},
        {"truncated engine", -5, 2, nullptr},
        {"no runtime", -2, -1, control::failNextRuntimeCreation},
        {"no context", -7, -1, control::failNextContextCreation},
        {"no stream", -8, -1, control::failNextStreamCreation},
        {"no device memory", 0, -1, control::failNextMalloc},
    };
    for (FrontEndKind kind : quarrow::test::allFrontEnds()) {
        const size_t loads = quarrow::test::enginePaths(kind, engines).size();
        for (const Failure& f : failures) {
            for (size_t which = 0; which < loads; ++which) {
                const std::string what = std::string(quarrow::test::frontEndName(kind)) + ", " +
                                         f.name + ", engine " + std::to_string(which);
                cycles(what, [&] {
                    FrontEndEngines broken = engines;
                    std::string* paths[] = {kind == FrontEndKind::kPlateReader && which == 1
                                                ? &broken.chars
                                            : kind == FrontEndKind::kPlateReader ? &broken.plate
                                            : kind == FrontEndKind::kDetector    ? &broken.detector
                                            : kind == FrontEndKind::kScanner     ? &broken.scanner
                                            : kind == FrontEndKind::kColor       ? &broken.color
                                            : kind == FrontEndKind::kType        ? &broken.type
                                                                                 : &broken.feature};
                    if (f.replace == 1) {
                        *paths[0] = dir.file("missing.engine");
                    } else if (f.replace == 2) {
                        *paths[0] = truncatedPath;
                    } else if (which == 1) {
                        // A fault in the second load: let the first load pass untouched.
                        return;
                    } else {
                        f.inject();
                    }
                    CaptureStreams capture;  // the runtime's complaints
                    try {
                        quarrow::test::makeFrontEnd(kind, broken);
                        ADD_FAILURE() << "constructed";
                    } catch (const QuarrowError& e) {
                        if (f.status != 0) {
                            EXPECT_EQ(e.condition(), "ret == 0");
                            EXPECT_EQ(e.status(), f.status);
                        }
                    }
                    control::reset();
                });
            }
        }
    }
}

}  // namespace
