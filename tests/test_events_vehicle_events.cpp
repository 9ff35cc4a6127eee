// Per-vehicle events over scripted tracks: the life cycle and its ids, lines that count
// once however a box flickers, zones with inertia, a parked vehicle, a watch-list plate
// read with one confused character, and bounded state over a long live run.

#include <cmath>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quarrow/events/vehicle_events.h>

#include "support/track_scenes.h"

namespace {

using quarrow::EventCounts;
using quarrow::EventLine;
using quarrow::EventOptions;
using quarrow::EventZone;
using quarrow::SnapshotRequest;
using quarrow::TrackDetection;
using quarrow::TrackRecord;
using quarrow::VehicleEvent;
using quarrow::VehicleEvents;

// A vehicle whose box has its bottom centre at (x, y).
TrackDetection at(double x, double y, const char* plate = "") {
    TrackDetection d;
    d.box.width = 100;
    d.box.height = 60;
    d.box.x = static_cast<int>(std::lround(x - 50));
    d.box.y = static_cast<int>(std::lround(y - 60));
    d.box.score = 0.9f;
    d.box.label = "car";
    d.plateText = plate;
    if (*plate != '\0') {
        d.plateScore = 0.9f;
        d.plateCharScores.assign(7, 0.9f);
        d.plateBox = {d.box.x + 30, d.box.y + 40, 70, 20, 0.9f, 0, "", {}};
    }
    return d;
}

// Feeds one track (id 1) along the given points, one per frame at 10 frames a second, and
// ends it after the last. Returns every event and the counts of finish().
struct Followed {
    std::vector<VehicleEvent> events;
    std::vector<EventCounts> counts;
    std::vector<SnapshotRequest> snapshots;
};
Followed follow(VehicleEvents& ev, const std::vector<TrackDetection>& path) {
    Followed run;
    std::vector<VehicleEvent> events;
    std::vector<EventCounts> counts;
    std::vector<SnapshotRequest> snaps;
    for (size_t f = 0; f < path.size(); ++f) {
        ev.update("cam", static_cast<long>(f), f / 10.0, {path[f]}, {1}, {}, events, counts, snaps);
        run.events.insert(run.events.end(), events.begin(), events.end());
        run.snapshots.insert(run.snapshots.end(), snaps.begin(), snaps.end());
    }
    TrackRecord r;
    r.id = 1;
    r.lastFrame = static_cast<long>(path.size()) - 1;
    ev.finish("cam", {r}, events, run.counts);
    run.events.insert(run.events.end(), events.begin(), events.end());
    return run;
}

TEST(VehicleEvents, NewUpdatesAndEndWithStableIdsAndTheVehiclesMotion) {
    EventOptions o;
    o.updateInterval = 1.0;
    VehicleEvents ev(o, {}, {});
    std::vector<TrackDetection> path;
    for (int f = 0; f < 40; ++f) {
        // Down and to the right, 3 px and 4 px a frame: 50 px/s, bearing 143.1 degrees.
        path.push_back(
            at(100 + 3 * f, 100 + 4 * f, f >= 5 ? (f < 12 ? "京A12347" : "京A12345") : ""));
    }
    const Followed run = follow(ev, path);
    ASSERT_GE(run.events.size(), 3u);
    EXPECT_EQ(run.events.front().event, "new");
    EXPECT_EQ(run.events.front().id, "cam:1:0");
    EXPECT_EQ(run.events.back().event, "end");
    for (size_t i = 0; i < run.events.size(); ++i) {
        EXPECT_EQ(run.events[i].sequence, static_cast<int>(i));
        EXPECT_EQ(run.events[i].id, "cam:1:" + std::to_string(i));
        if (run.events[i].event == "update") {
            ASSERT_GT(i, 0u);
            EXPECT_GE(run.events[i].time - run.events[i - 1].time, 1.0 - 1e-9);  // rate-limited
        }
    }
    const VehicleEvent& end = run.events.back();
    EXPECT_EQ(end.plate.text, "京A12345");
    EXPECT_EQ(end.direction, "southeast");
    EXPECT_NEAR(end.bearing, 143.1, 0.05);
    EXPECT_NEAR(end.speed, 50.0, 1.0);
    EXPECT_NEAR(end.dwell, 3.9, 1e-9);
    EXPECT_FALSE(end.parked);
    // The same input gives the same events: a retried delivery carries the same ids.
    VehicleEvents again(o, {}, {});
    const Followed second = follow(again, path);
    ASSERT_EQ(second.events.size(), run.events.size());
    for (size_t i = 0; i < run.events.size(); ++i) {
        EXPECT_EQ(second.events[i].id, run.events[i].id);
        EXPECT_EQ(second.events[i].reasons, run.events[i].reasons);
    }
    // The best view is a readable plate's: asked for when the first plate came, and not
    // for a frame without one afterwards.
    ASSERT_FALSE(run.snapshots.empty());
    EXPECT_EQ(run.snapshots[0].detection, 0u);
    EXPECT_EQ(run.snapshots[0].track, 1);
    EXPECT_EQ(run.events.back().bestFrame, 5);
}

TEST(VehicleEvents, EndOnlyAndPlateOnly) {
    struct Case {
        const char* name;
        bool endOnly, plateOnly, withPlate;
        std::vector<std::string> types;
    } cases[] = {
        {"end only", true, false, true, {"end"}},
        {"plate only, no plate", false, true, false, {}},
        {"plate only, a plate from frame 10", false, true, true, {"new", "end"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EventOptions o;
        o.endOnly = c.endOnly;
        o.plateOnly = c.plateOnly;
        o.updateInterval = 100;
        VehicleEvents ev(o, {}, {});
        std::vector<TrackDetection> path;
        for (int f = 0; f < 20; ++f) {
            path.push_back(at(100 + f, 100, c.withPlate && f >= 10 ? "京A12345" : ""));
        }
        std::vector<std::string> types;
        const Followed run = follow(ev, path);
        for (const VehicleEvent& e : run.events) {
            types.push_back(e.event);
        }
        EXPECT_EQ(types, c.types);
        if (!run.events.empty() && c.plateOnly) {
            EXPECT_EQ(run.events[0].frame, 10);
        }
    }
}

TEST(VehicleEvents, ALineCountsEachVehicleOnceHoweverItsBoxFlickers) {
    // A line across the picture at y = 300, drawn left to right: moving down is forward.
    const EventLine line{"stop", {0, 300}, {1000, 300}, "both", 20.0, 8.0};
    struct Case {
        const char* name;
        std::vector<double> ys;  // the bottom centre's y, frame by frame (x = 500)
        long forward, backward;
    } cases[] = {
        {"a clean crossing", {250, 270, 290, 310, 330, 350}, 1, 0},
        // Flicker about the line within the hysteresis band never counts.
        {"flicker inside the band", {295, 304, 296, 305, 297, 303, 299}, 0, 0},
        // A box that jumps back and forth across the band counts once per direction.
        {"flicker across the band", {250, 320, 280, 320, 280, 320, 280, 330}, 1, 1},
        // Too small a move, though beyond the band on each side.
        {"no travel", {291, 309}, 0, 0},
        {"upwards", {350, 320, 290, 260}, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VehicleEvents ev(EventOptions(), {}, {line});
        std::vector<TrackDetection> path;
        for (double y : c.ys) {
            path.push_back(at(500, y));
        }
        const Followed run = follow(ev, path);
        ASSERT_EQ(run.counts.size(), 1u);
        long forward = 0, backward = 0;
        for (const auto& n : run.counts[0].lines) {
            EXPECT_EQ(n.line, "stop");
            EXPECT_EQ(n.label, "car");
            (n.direction == "forward" ? forward : backward) += n.count;
        }
        EXPECT_EQ(forward, c.forward);
        EXPECT_EQ(backward, c.backward);
        EXPECT_EQ(run.events.back().crossings.size(), static_cast<size_t>(c.forward + c.backward));
    }
    // Beyond the segment's end the line is not crossed; an unconfirmed track never counts.
    VehicleEvents ev(EventOptions(), {}, {line});
    std::vector<VehicleEvent> events;
    std::vector<EventCounts> counts;
    std::vector<SnapshotRequest> snaps;
    for (long f = 0; f < 6; ++f) {
        ev.update("cam", f, f / 10.0, {at(1500, 250 + 20 * f), at(500, 250 + 20 * f)}, {1, 0}, {},
                  events, counts, snaps);
    }
    ev.finish("cam", {}, events, counts);
    ASSERT_EQ(counts.size(), 1u);
    EXPECT_TRUE(counts[0].lines.empty());
}

TEST(VehicleEvents, ZonesNeedSeveralFramesToEnterOrLeaveAndMarkLoitering) {
    const EventZone zone{"gate", {{400, 200}, {600, 200}, {600, 400}, {400, 400}}, 3, 3, 2.0};
    VehicleEvents ev(EventOptions(), {zone}, {});
    std::vector<TrackDetection> path;
    // Outside, a one-frame blip inside (ignored), in for 3 s, a two-frame blip out
    // (ignored), then out.
    std::vector<double> xs = {300, 300, 500, 300, 300};
    for (int f = 0; f < 30; ++f) {
        xs.push_back(500);
    }
    xs.insert(xs.end(), {300, 300, 500});
    for (int f = 0; f < 5; ++f) {
        xs.push_back(700);
    }
    for (double x : xs) {
        path.push_back(at(x, 300));
    }
    const Followed run = follow(ev, path);
    const VehicleEvent& end = run.events.back();
    ASSERT_EQ(end.zones.size(), 1u);
    EXPECT_EQ(end.zones[0].zone, "gate");
    EXPECT_NEAR(end.zones[0].entered, 0.5, 1e-9);  // the first frame of the run inside
    EXPECT_NEAR(end.zones[0].left, 3.8, 1e-9);
    EXPECT_TRUE(end.zones[0].loitering);
}

TEST(VehicleEvents, AVehicleStandingStillIsParked) {
    EventOptions o;
    o.parkedSeconds = 5;
    o.updateInterval = 0;
    VehicleEvents ev(o, {}, {});
    std::vector<TrackDetection> path;
    for (int f = 0; f < 20; ++f) {
        path.push_back(at(100 + 10 * f, 300));  // driving in
    }
    for (int f = 0; f < 80; ++f) {
        path.push_back(at(290 + (f % 3), 300 + (f % 2)));  // stopped, the box jittering
    }
    const Followed run = follow(ev, path);
    bool parkedUpdate = false;
    for (const VehicleEvent& e : run.events) {
        if (e.event == "update" && e.parked) {
            parkedUpdate = true;
            EXPECT_GE(e.time, 1.8 + 5.0 - 1e-9);  // stopped from frame 18 (within 15 px)
            EXPECT_NE(std::find(e.reasons.begin(), e.reasons.end(), "parked"), e.reasons.end());
        }
    }
    EXPECT_TRUE(parkedUpdate);
    EXPECT_TRUE(run.events.back().parked);
    EXPECT_EQ(run.events.back().direction, "east");
}

TEST(VehicleEvents, AWatchListPlateReadWithOneConfusedCharacter) {
    quarrow::WatchList list;
    list.add({"京A12345", "stolen", "", 0.5});
    VehicleEvents ev(EventOptions(), {}, {}, list);
    std::vector<TrackDetection> path;
    for (int f = 0; f < 20; ++f) {
        path.push_back(at(100 + 5 * f, 300, "京A1234S"));
    }
    const Followed run = follow(ev, path);
    const VehicleEvent& end = run.events.back();
    EXPECT_TRUE(end.watched);
    EXPECT_EQ(end.watch.entry.list, "stolen");
    EXPECT_DOUBLE_EQ(end.watch.distance, 0.5);
    EXPECT_EQ(end.watch.text, "京A1234S");
}

TEST(VehicleEvents, RejectsUnusableZonesAndLines) {
    EXPECT_THROW(VehicleEvents(EventOptions(), {{"z", {{0, 0}, {1, 1}}, 3, 3, 0}}, {}),
                 std::invalid_argument);
    EXPECT_THROW(VehicleEvents(EventOptions(), {}, {{"l", {5, 5}, {5, 5}, "both", 0, 0}}),
                 std::invalid_argument);
    EXPECT_THROW(VehicleEvents(EventOptions(), {}, {{"l", {0, 0}, {5, 5}, "sideways", 0, 0}}),
                 std::invalid_argument);
    EXPECT_THROW(VehicleEvents(EventOptions(), {{"z", {{0, 0}, {1, 1}, {NAN, 0}}, 3, 3, 0}}, {}),
                 std::invalid_argument);
}

long residentKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

// A live source for 100 000 frames: vehicles come and go all the time, one stays parked
// throughout, all read with plates. What the tracker and the events hold stays bounded.
TEST(VehicleEvents, StateStaysBoundedOverAHundredThousandFrames) {
    quarrow::TrackerOptions to;
    to.maxLostSeconds = 8;
    to.maxLostFrames = 1000000;
    quarrow::VehicleTracker tracker(to);
    const EventLine line{"stop", {0, 360}, {1280, 360}, "both", 20.0, 8.0};
    const EventZone zone{"gate", {{0, 0}, {640, 0}, {640, 720}, {0, 720}}, 3, 3, 60};
    quarrow::WatchList list;
    list.add({"京A*", "all", "", 0.0});
    VehicleEvents ev(EventOptions(), {zone}, {line}, list);
    std::vector<int> ids;
    std::vector<TrackRecord> ended;
    std::vector<VehicleEvent> events;
    std::vector<EventCounts> counts;
    std::vector<SnapshotRequest> snaps;
    long rssAt10k = 0, endEvents = 0;
    size_t mostVehicles = 0;
    for (long f = 0; f < 100000; ++f) {
        std::vector<TrackDetection> dets;
        // A vehicle every 20 frames, each crossing the picture downwards in 60 frames.
        for (long k = f / 20 - 3; k <= f / 20; ++k) {
            const long age = f - 20 * k;
            if (k >= 0 && age < 60) {
                TrackDetection d = at(200 + 300 * (k % 3), 50 + 11 * age,
                                      ("京A" + std::to_string(10000 + k % 90000)).c_str());
                dets.push_back(d);
            }
        }
        dets.push_back(at(1100, 600, "京A99999"));  // parked
        tracker.update(f, f / 25.0, dets, ids, ended);
        ev.update("cam", f, f / 25.0, dets, ids, ended, events, counts, snaps);
        for (const VehicleEvent& e : events) {
            endEvents += e.event == "end";
        }
        mostVehicles = std::max(mostVehicles, ev.vehicles());
        if (f == 10000) {
            rssAt10k = residentKiB();
        }
    }
    const long rssAtEnd = residentKiB();
    std::cout << "resident " << rssAt10k << " KiB at frame 10 000, " << rssAtEnd
              << " KiB at frame 100 000; " << endEvents << " vehicles ended; at most "
              << mostVehicles << " followed at once\n";
    RecordProperty("rss_growth_kib", std::to_string(rssAtEnd - rssAt10k));
    EXPECT_GT(endEvents, 4000);
    EXPECT_LE(mostVehicles, 20u);  // four in view, the rest lost for up to 8 s
    EXPECT_LE(tracker.activeTracks(), 20u);
    // The parked vehicle's reads are tallied, not stored: well under a megabyte of growth.
    EXPECT_LT(rssAtEnd - rssAt10k, 1024);
}

}  // namespace
