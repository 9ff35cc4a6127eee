// Times of live frames: the stream's timestamps while they move forward, else the clock.

#include <gtest/gtest.h>

#include "sources.h"

namespace {

using quarrow::cli::StreamClock;

TEST(StreamClock, TimesFollowStampsOrFallBackToTheCaptureClock) {
    const struct {
        const char* what;
        std::vector<double> msec;   // the frames' timestamps
        std::vector<double> clock;  // the run's clock as each frame came
        std::vector<double> time;
    } cases[] = {
        {"advancing stamps, from the connection's start",
         {1000, 1040, 1080},
         {5.0, 5.1, 5.2},
         {5.0, 5.04, 5.08}},
        {"stamps that never advance: the clock from the third frame",
         {0, 0, 0, 0},
         {0.0, 0.04, 0.08, 0.12},
         {0.0, 0.0, 0.08, 0.12}},
        {"stamps that go back: the clock from there on",
         {100, 140, 120, 160},
         {1.0, 1.1, 1.2, 1.3},
         {1.0, 1.04, 1.2, 1.3}},
        {"no stamps at all (negative, not finite)", {-1, -1}, {2.0, 2.5}, {2.0, 2.5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StreamClock clock(c.clock[0]);
        for (size_t i = 0; i < c.msec.size(); ++i) {
            EXPECT_NEAR(clock.time(c.msec[i], c.clock[i]), c.time[i], 1e-9) << "frame " << i;
        }
    }
}

}  // namespace
