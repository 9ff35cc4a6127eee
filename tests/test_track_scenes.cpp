// The vehicle tracker on scripted street scenes (tests/support/track_scenes): lanes,
// vehicles crossing with overlapping boxes, a vehicle hidden by a passing box for longer
// than the frame timeout, vehicles entering and leaving, camera shake, a platoon of eight.
// Every detection's vehicle is known, so identity switches, tracks per vehicle and IDF1
// are measured exactly.

#include <cmath>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quarrow/track/vehicle_tracker.h>

#include "support/track_scenes.h"

namespace {

using quarrow::TrackerOptions;
using quarrow::test::IdentityScores;
using quarrow::test::renderScene;
using quarrow::test::Scene;
using quarrow::test::SceneMover;
using quarrow::test::trackScene;

SceneMover vehicle(int id, double x, double y, double vx, int w, int h, double depth,
                   long first = 0) {
    SceneMover m;
    m.id = id;
    m.x = x;
    m.y = y;
    m.vx = vx;
    m.width = w;
    m.height = h;
    m.depth = depth;
    m.first = first;
    return m;
}

// A box that hides what it passes in front of and is not itself detected.
SceneMover cover(double x, double y, double vx, int w, int h, double depth) {
    SceneMover m = vehicle(0, x, y, vx, w, h, depth);
    return m;
}

std::vector<Scene> scenes(double featureNoise) {
    std::vector<Scene> out;
    auto add = [&](Scene s) {
        s.featureNoise = featureNoise;
        out.push_back(std::move(s));
    };
    {
        Scene s;
        s.name = "three lanes";
        s.frames = 120;
        s.movers = {vehicle(1, -200, 120, 12, 220, 110, 1), vehicle(2, 1300, 300, -9, 260, 130, 2),
                    vehicle(3, -150, 500, 15, 300, 150, 3, 10)};
        s.clutterRate = 0.1;
        add(s);
    }
    {
        // The near vehicle overtakes the far one; their boxes overlap by up to about 45 %
        // of the far one's height, and neither hides the other.
        Scene s;
        s.name = "crossing with overlap";
        s.frames = 100;
        s.seed = 2;
        s.movers = {vehicle(1, 300, 300, 5, 260, 150, 1), vehicle(2, -100, 370, 14, 280, 160, 2),
                    vehicle(3, 1100, 320, -10, 260, 150, 3, 20)};
        add(s);
    }
    {
        // A slow lorry in the near lane hides a car overtaking behind it for about four
        // seconds (more than 30 frames); the car is partly hidden before and after.
        Scene s;
        s.name = "hidden by a passing box";
        s.frames = 130;
        s.seed = 3;
        s.movers = {vehicle(1, -60, 300, 8, 200, 120, 1), cover(150, 280, 2, 320, 200, 2),
                    vehicle(2, 1300, 120, -11, 220, 110, 1)};
        add(s);
    }
    {
        Scene s;
        s.name = "entering and leaving";
        s.frames = 160;
        s.seed = 4;
        for (int v = 0; v < 4; ++v) {
            s.movers.push_back(
                vehicle(v + 1, -260, 100.0 + 150 * v, 14 + 3 * v, 240, 120, v, 25L * v));
        }
        s.movers.push_back(vehicle(5, 1300, 280, -16, 240, 120, 5, 40));
        s.clutterRate = 0.1;
        add(s);
    }
    {
        Scene s;
        s.name = "camera shake";
        s.frames = 100;
        s.seed = 5;
        s.shake = 6;
        s.movers = {vehicle(1, 0, 150, 10, 240, 120, 1), vehicle(2, 1100, 330, -12, 260, 130, 2),
                    vehicle(3, 400, 520, 4, 300, 150, 3)};
        add(s);
    }
    {
        // Eight vehicles in two lanes, the near lane faster: each of its vehicles passes
        // in front of those of the far lane, their boxes overlapping by half.
        Scene s;
        s.name = "eight vehicles in two lanes";
        s.frames = 160;
        s.seed = 6;
        for (int v = 0; v < 4; ++v) {
            s.movers.push_back(vehicle(v + 1, 700 - 320.0 * v, 250, 5, 240, 130, 1));
            s.movers.push_back(vehicle(v + 5, 500 - 360.0 * v, 315, 12, 260, 140, 2));
        }
        add(s);
    }
    return out;
}

// What the tool runs with: the timeout in seconds, and re-identification within the
// feature distance the demo feature engine measures between reads of one vehicle.
TrackerOptions toolSettings() {
    TrackerOptions o;
    o.maxLostFrames = 1000000;
    o.maxLostSeconds = 8.0;
    o.reidDistance = 1.0;
    o.weakLostFrames = 5;
    o.weakPartialMatch = true;
    return o;
}

TEST(TrackScenes, EveryVehicleOneTrackWithoutSwitches) {
    int switches = 0;
    for (const Scene& s : scenes(0.85)) {
        SCOPED_TRACE(s.name);
        const IdentityScores r = trackScene(renderScene(s), s.fps, toolSettings(), true);
        std::cout << s.name << ": " << r.describe() << "\n";
        EXPECT_EQ(r.idSwitches, 0);
        EXPECT_EQ(r.fragments, 0);
        EXPECT_EQ(r.tracks, r.vehicles);
        EXPECT_GE(r.idf1, 0.95);
        switches += r.idSwitches;
    }
    RecordProperty("id_switches", switches);
}

// The faults these scenes were made for. With the size extrapolated while a vehicle goes
// out of sight, no re-update, only followed tracks offered weak boxes, and the timeout and
// re-identification distance of the library's defaults, the hidden vehicle comes back
// under a new id; with the tool's timeout and distance it keeps its id, but its partly
// hidden boxes go without one.
TEST(TrackScenes, TheHiddenVehicleUnderTheEarlierRules) {
    const Scene s = scenes(0.85)[2];
    ASSERT_EQ(s.name, "hidden by a passing box");
    for (bool toolTimeout : {false, true}) {
        SCOPED_TRACE(toolTimeout ? "the tool's timeout" : "the library's timeout");
        TrackerOptions before = toolTimeout ? toolSettings() : TrackerOptions();
        before.sizeVelocityDamping = 1.0;
        before.observationReupdate = false;
        before.weakLostFrames = 0;
        before.weakPartialMatch = false;
        const IdentityScores r = trackScene(renderScene(s), s.fps, before);
        std::cout << "earlier rules, " << (toolTimeout ? "tool's" : "library's")
                  << " timeout: " << r.describe() << "\n";
        if (toolTimeout) {
            EXPECT_LT(r.idf1, 0.95);
        } else {
            EXPECT_GT(r.fragments, 0);
        }
    }
}

// Without a feature engine only the boxes tell vehicles apart: the figures are printed,
// and a vehicle in plain view all along keeps its id.
TEST(TrackScenes, BoxesOnly) {
    for (const Scene& s : scenes(0.0)) {
        SCOPED_TRACE(s.name);
        const IdentityScores r = trackScene(renderScene(s), s.fps, toolSettings(), true);
        std::cout << s.name << " (boxes only): " << r.describe() << "\n";
        if (s.name == "three lanes" || s.name == "camera shake") {
            EXPECT_EQ(r.idSwitches, 0);
            EXPECT_GE(r.idf1, 0.95);
        }
    }
}

quarrow::TrackDetection seen(int x, int y, float score = 0.9f) {
    quarrow::TrackDetection d;
    d.box.x = x;
    d.box.y = y;
    d.box.width = 100;
    d.box.height = 50;
    d.box.score = score;
    d.box.label = "car";
    return d;
}

TEST(TrackerTimeout, InSecondsEndsATrackByItsTimesWhateverTheFrameRate) {
    // The vehicle is seen in frames 0 to 5; then in frame back (none: -1) once more.
    struct Case {
        const char* name;
        double fps;  // exact in binary, so the times add up exactly
        long back;
        long endsAt;  // the frame whose update() gives the track's record
        bool sameIdBack;
    } cases[] = {
        {"8 fps: one second is 8 frames", 8, -1, 13, false},
        {"4 fps: one second is 4 frames", 4, -1, 9, false},
        // A gap in the source: the next frame comes much later, the track ended in
        // between and the detection there starts a new one.
        {"a gap past the timeout", 8, 20, 20, false},
        {"a gap within it", 8, 12, 20, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrackerOptions o;
        o.minHits = 1;
        o.maxLostFrames = 1000000;
        o.maxLostSeconds = 1.0;
        quarrow::VehicleTracker tracker(o);
        std::vector<int> ids;
        std::vector<quarrow::TrackRecord> ended;
        for (long f = 0; f < 6; ++f) {
            tracker.update(f, f / c.fps, {seen(100, 100)}, ids, ended);
        }
        long endedAt = -1;
        for (long f = c.back < 0 ? 6 : c.back; f <= 60 && endedAt < 0; ++f) {
            std::vector<quarrow::TrackDetection> dets;
            if (f == c.back) {
                dets.push_back(seen(100, 100));
            }
            tracker.update(f, f / c.fps, dets, ids, ended);
            if (f == c.back) {
                EXPECT_EQ(ids[0] == 1, c.sameIdBack);
            }
            if (!ended.empty() && ended[0].id == 1) {
                endedAt = f;
            }
        }
        EXPECT_EQ(endedAt, c.endsAt);
    }
}

TEST(TrackerBackfill, AConfirmedTrackNamesItsEarlierHits) {
    TrackerOptions o;
    o.minHits = 3;
    quarrow::VehicleTracker tracker(o);
    std::vector<int> ids;
    std::vector<quarrow::TrackRecord> ended;
    std::vector<quarrow::TrackBackfill> backfill;
    // The vehicle is second in frame 1's list, behind a weak box on nothing.
    const std::vector<std::vector<quarrow::TrackDetection>> frames = {
        {seen(100, 100)},
        {seen(600, 400, 0.2f), seen(108, 100)},
        {seen(116, 100)},
        {seen(124, 100)}};
    std::vector<std::vector<quarrow::TrackBackfill>> given;
    for (size_t f = 0; f < frames.size(); ++f) {
        tracker.update(static_cast<long>(f), f / 10.0, frames[f], ids, ended, backfill);
        given.push_back(backfill);
    }
    EXPECT_TRUE(given[0].empty());
    EXPECT_TRUE(given[1].empty());
    ASSERT_EQ(given[2].size(), 1u);
    EXPECT_EQ(given[2][0].id, 1);
    EXPECT_EQ(given[2][0].hits, (std::vector<std::pair<long, size_t>>{{0, 0}, {1, 1}}));
    EXPECT_TRUE(given[3].empty());  // once only
    EXPECT_EQ(ids, std::vector<int>{1});
}

}  // namespace
