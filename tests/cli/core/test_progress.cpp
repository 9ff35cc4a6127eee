// The progress line: what fits a terminal's width, and the remaining time counted in
// frames when every input says how many it has.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "progress.h"

namespace {

using quarrow::cli::etaSeconds;
using quarrow::cli::fitLine;
using quarrow::cli::ProgressCounts;

TEST(ProgressLine, PartsThatDoNotFitAreLeftOutFromTheEnd) {
    const std::vector<std::string> parts = {"12/40 files", "ETA 0:03", "8.1 frames/s", "96 frames",
                                            "elapsed 0:12"};
    const struct {
        int width;
        std::string line;
    } cases[] = {
        {80, "12/40 files  ETA 0:03  8.1 frames/s  96 frames  elapsed 0:12"},
        {40, "12/40 files  ETA 0:03  8.1 frames/s"},  // 35 columns of 39
        {36, "12/40 files  ETA 0:03  8.1 frames/s"},  // exactly width - 1
        {35, "12/40 files  ETA 0:03"},
        {12, "12/40 files"},
        {8, "12/40 f"},  // the first part is cut
        {1, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fitLine(parts, c.width), c.line) << c.width;
    }
}

TEST(ProgressLine, RemainingTimeCountsFramesWhenEveryInputSaysHowMany) {
    // An image done, then a video of 99 frames with one done, after 2 s: by files the run
    // looks nearly over; by frames 98 frames are left at 1 s each.
    ProgressCounts c;
    c.files = 1;
    c.total = 2;
    c.frames = 2;
    c.fileFrames = 99;
    c.fileFramesDone = 1;
    EXPECT_NEAR(etaSeconds(c, 2.0), 2.0 / (1.0 + 1.0 / 99) * (2.0 - 1.0 - 1.0 / 99), 1e-9);
    c.expectedFrames = 100;
    EXPECT_DOUBLE_EQ(etaSeconds(c, 2.0), 98.0);
    // Frames that will not come (an input that could not be read) are not waited for.
    c.framesNeverComing = 48;
    EXPECT_DOUBLE_EQ(etaSeconds(c, 2.0), 50.0);
    // Nothing done yet, or no total: no estimate.
    c.frames = 0;
    EXPECT_LT(etaSeconds(c, 2.0), 0.0);
    ProgressCounts unknown;
    unknown.frames = 5;
    EXPECT_LT(etaSeconds(unknown, 2.0), 0.0);
}

}  // namespace

namespace {

TEST(ProgressLine, FramesDoneOfTheKnownTotalWithAPercentage) {
    using quarrow::cli::framesOfTotal;
    ProgressCounts video;  // one video of 139 frames, 58 done
    video.files = 0;
    video.total = 1;
    video.frames = 58;
    video.expectedFrames = 139;
    EXPECT_EQ(framesOfTotal(video), "58/139 frames 41%");
    video.frames = 139;
    EXPECT_EQ(framesOfTotal(video), "139/139 frames 100%");
    // Frames that will not come (a video that ended early) leave the total.
    video.frames = 60;
    video.framesNeverComing = 39;
    EXPECT_EQ(framesOfTotal(video), "60/100 frames 60%");
    // Unknown totals show nothing here.
    ProgressCounts unknown;
    unknown.frames = 12;
    EXPECT_EQ(framesOfTotal(unknown), "");
}

}  // namespace
