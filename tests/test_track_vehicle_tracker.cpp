// The vehicle tracker: assignment, plate votes and the track life cycle on scripted
// detections whose true identities are known.

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quarrow/track/vehicle_tracker.h>

namespace {

using quarrow::ObjBox;
using quarrow::TrackDetection;
using quarrow::TrackerOptions;
using quarrow::TrackRecord;
using quarrow::VehicleTracker;

const double kInf = std::numeric_limits<double>::infinity();

// Reference: every assignment of rows to distinct columns (or to none), the one with the
// most allowed pairs and then the least cost.
void bruteForce(const std::vector<double>& cost, size_t rows, size_t cols, size_t row,
                std::vector<char>& used, int pairs, double sum, int& bestPairs, double& bestSum) {
    if (row == rows) {
        if (pairs > bestPairs || (pairs == bestPairs && sum < bestSum - 1e-12)) {
            bestPairs = pairs;
            bestSum = sum;
        }
        return;
    }
    bruteForce(cost, rows, cols, row + 1, used, pairs, sum, bestPairs, bestSum);
    for (size_t c = 0; c < cols; ++c) {
        const double v = cost[row * cols + c];
        if (!used[c] && std::isfinite(v)) {
            used[c] = 1;
            bruteForce(cost, rows, cols, row + 1, used, pairs + 1, sum + v, bestPairs, bestSum);
            used[c] = 0;
        }
    }
}

TEST(SolveAssignment, MatchesExhaustiveSearchOnRandomMatrices) {
    std::mt19937 rng(17);
    std::uniform_real_distribution<double> value(0.0, 2.0);
    std::uniform_int_distribution<int> size(0, 5);
    for (int trial = 0; trial < 400; ++trial) {
        const auto rows = static_cast<size_t>(size(rng));
        const auto cols = static_cast<size_t>(size(rng));
        std::vector<double> cost(rows * cols);
        for (double& c : cost) {
            // About a third forbidden; a few exact ties.
            const double v = value(rng);
            c = v < 0.6 ? kInf : (v < 0.7 ? 1.0 : v);
        }
        SCOPED_TRACE("trial " + std::to_string(trial));
        const std::vector<int> match = quarrow::solveAssignment(cost, rows, cols);
        ASSERT_EQ(match.size(), rows);
        std::vector<char> seen(cols, 0);
        int pairs = 0;
        double sum = 0.0;
        for (size_t r = 0; r < rows; ++r) {
            if (match[r] < 0) {
                continue;
            }
            const auto c = static_cast<size_t>(match[r]);
            ASSERT_LT(c, cols);
            ASSERT_FALSE(seen[c]) << "column given twice";
            seen[c] = 1;
            ASSERT_TRUE(std::isfinite(cost[r * cols + c])) << "forbidden pair chosen";
            ++pairs;
            sum += cost[r * cols + c];
        }
        std::vector<char> used(cols, 0);
        int bestPairs = -1;
        double bestSum = 0.0;
        bruteForce(cost, rows, cols, 0, used, 0, 0.0, bestPairs, bestSum);
        EXPECT_EQ(pairs, bestPairs);
        EXPECT_NEAR(sum, bestSum, 1e-9);
    }
    EXPECT_THROW(quarrow::solveAssignment(std::vector<double>(5), 2, 3), std::invalid_argument);
}

TEST(VotePlate, CharacterWiseVoteOverReads) {
    struct Case {
        const char* name;
        std::vector<std::string> texts;
        std::vector<std::string> colors;
        const char* text;
        const char* color;
        int reads;
        int support;
    } cases[] = {
        {"majority",
         {"京A12345", "京A12845", "京A12345"},
         {"blue", "blue", "green"},
         "京A12345",
         "blue",
         3,
         2},
        // No single read is right; each character is.
        {"every read wrong once", {"京A1234X", "京A12Y45", "粤A12345"}, {}, "京A12345", "", 3, 2},
        // A read that lost a character votes on the length only.
        {"short read", {"京A1234", "京A12345", "京A12345"}, {}, "京A12345", "", 3, 2},
        {"eight characters",
         {"粤BD12345", "粤BD12345"},
         {"green", "green"},
         "粤BD12345",
         "green",
         2,
         2},
        {"empty reads ignored",
         {"", "沪C7", ""},
         {"yellow", "blue", "yellow"},
         "沪C7",
         "blue",
         1,
         1},
        {"ties go to the first seen", {"AB", "CD"}, {"white", "blue"}, "AB", "white", 2, 1},
        {"nothing read", {"", ""}, {"blue", "blue"}, "", "", 0, 0},
        // A read whose colour is not known takes no part in the colour vote.
        {"unknown colours ignored",
         {"沪C7", "沪C7", "沪C7"},
         {"", "", "blue"},
         "沪C7",
         "blue",
         3,
         3},
        // A stray byte is a character of its own and is outvoted.
        {"invalid UTF-8", {"A\xff", "AB", "AB"}, {}, "AB", "", 3, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const quarrow::TrackPlate p = quarrow::votePlate(c.texts, c.colors);
        EXPECT_EQ(p.text, c.text);
        EXPECT_EQ(p.color, c.color);
        EXPECT_EQ(p.reads, c.reads);
        EXPECT_EQ(p.support, c.support);
    }
    EXPECT_EQ(quarrow::splitUtf8("京A\xe4\xba"),
              (std::vector<std::string>{"京", "A", "\xe4", "\xba"}));
}

ObjBox box(double x, double y, int w, int h, float score, const char* label = "car") {
    ObjBox b;
    b.x = static_cast<int>(std::lround(x));
    b.y = static_cast<int>(std::lround(y));
    b.width = w;
    b.height = h;
    b.score = score;
    b.label = label;
    return b;
}

TrackDetection det(const ObjBox& b, std::vector<float> feature = {}) {
    TrackDetection d;
    d.box = b;
    d.feature = std::move(feature);
    return d;
}

// Drives a tracker frame by frame and keeps what it says.
struct Player {
    explicit Player(TrackerOptions o = TrackerOptions()) : tracker(o) {}
    std::vector<int> step(long frame, const std::vector<TrackDetection>& dets) {
        std::vector<int> ids;
        std::vector<TrackRecord> ended;
        tracker.update(frame, frame / 10.0, dets, ids, ended);
        records.insert(records.end(), ended.begin(), ended.end());
        return ids;
    }
    void finish() {
        std::vector<TrackRecord> ended;
        tracker.finish(ended);
        records.insert(records.end(), ended.begin(), ended.end());
    }
    VehicleTracker tracker;
    std::vector<TrackRecord> records;
};

TEST(VehicleTracker, BirthAfterHitsThenOneRecordAfterTheTimeout) {
    TrackerOptions o;
    o.minHits = 3;
    o.maxLostFrames = 5;
    Player run(o);
    std::vector<int> seen;
    for (long f = 0; f < 10; ++f) {
        const float score = f == 4 ? 0.99f : 0.9f;
        seen.push_back(run.step(f, {det(box(100 + 8 * f, 50, 80, 40, score))})[0]);
    }
    EXPECT_EQ(seen, (std::vector<int>{0, 0, 1, 1, 1, 1, 1, 1, 1, 1}));
    // Gone: the record comes when 5 frames have passed since the last hit, not before.
    for (long f = 10; f < 14; ++f) {
        run.step(f, {});
        EXPECT_TRUE(run.records.empty()) << f;
    }
    run.step(14, {});
    ASSERT_EQ(run.records.size(), 1u);
    const TrackRecord& r = run.records[0];
    EXPECT_EQ(r.id, 1);
    EXPECT_EQ(r.firstFrame, 0);
    EXPECT_EQ(r.lastFrame, 9);
    EXPECT_DOUBLE_EQ(r.firstTime, 0.0);
    EXPECT_DOUBLE_EQ(r.lastTime, 0.9);
    EXPECT_EQ(r.hits, 10);
    EXPECT_EQ(r.bestFrame, 4);
    EXPECT_EQ(r.bestBox.x, 132);
    EXPECT_EQ(r.label.label, "car");
    EXPECT_EQ(r.label.votes, 10);
    EXPECT_DOUBLE_EQ(r.label.share, 1.0);
    run.finish();
    EXPECT_EQ(run.records.size(), 1u);  // nothing left to end
}

TEST(VehicleTracker, NoiseNeverBecomesATrack) {
    Player run;
    // A confident box for two frames, a weak box that matches nothing, both gone again.
    run.step(0, {det(box(10, 10, 50, 30, 0.9f))});
    run.step(1, {det(box(12, 10, 50, 30, 0.9f)), det(box(300, 300, 40, 40, 0.3f))});
    EXPECT_EQ(run.step(2, {det(box(500, 10, 50, 30, 0.3f))}), std::vector<int>{0});
    for (long f = 3; f < 60; ++f) {
        run.step(f, {});
    }
    run.finish();
    EXPECT_TRUE(run.records.empty());
    EXPECT_EQ(run.tracker.activeTracks(), 0u);
}

TEST(VehicleTracker, WeakDetectionsKeepAFollowedTrackInTheSecondStage) {
    Player run;
    for (long f = 0; f < 5; ++f) {
        ASSERT_EQ(run.step(f, {det(box(100 + 10 * f, 80, 100, 50, 0.9f))}).size(), 1u);
    }
    // Partly hidden: weak scores, boxes where the motion says.
    for (long f = 5; f < 9; ++f) {
        EXPECT_EQ(run.step(f, {det(box(100 + 10 * f, 80, 100, 50, 0.2f))})[0], 1) << f;
    }
    EXPECT_EQ(run.step(9, {det(box(190, 80, 100, 50, 0.9f))})[0], 1);
    // Below the low score a detection is ignored altogether.
    EXPECT_EQ(run.step(10, {det(box(200, 80, 100, 50, 0.05f))})[0], 0);
    run.finish();
    ASSERT_EQ(run.records.size(), 1u);
    EXPECT_EQ(run.records[0].hits, 10);
}

TEST(VehicleTracker, StageRulesAtTheirBounds) {
    // One vehicle 100x50 at 10 px a frame, confirmed at frame 2 and seen up to frame 4
    // (its course then predicted exactly), then one probe detection at frame `at`,
    // `shift` pixels ahead of the predicted box: a shift of 25 overlaps it by IoU 0.6, 50
    // by 1/3. Frames 5 to at-1 have no detection, so from at = 6 on the track is lost.
    struct Case {
        const char* name;
        long at;
        float score;
        int shift;
        int id;  // the probe's id: 1 taken by the track, 0 not
    } cases[] = {
        {"followed, weak, on course", 5, 0.3f, 0, 1},
        {"followed, weak at IoU 0.6", 5, 0.3f, 25, 1},
        {"followed, weak at IoU 1/3 (below lowMatchIou)", 5, 0.3f, 50, 0},
        {"followed, confident at IoU 1/3", 5, 0.9f, 50, 1},
        {"followed, exactly lowScore", 5, 0.1f, 0, 1},
        {"followed, below lowScore", 5, 0.09f, 0, 0},
        {"lost, exactly highScore", 7, 0.5f, 0, 1},
        {"lost, just below highScore", 7, 0.49f, 0, 0},
        {"lost, weak, on course", 7, 0.3f, 0, 0},
        // The last hit was frame 4 and maxLostFrames is 5.
        {"lost, back exactly maxLostFrames after", 9, 0.9f, 0, 1},
        {"lost, back a frame after its timeout", 10, 0.9f, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrackerOptions o;
        o.maxLostFrames = 5;
        Player run(o);
        for (long f = 0; f < 5; ++f) {
            run.step(f, {det(box(100 + 10 * f, 80, 100, 50, 0.9f))});
        }
        for (long f = 5; f < c.at; ++f) {
            run.step(f, {});
        }
        const std::vector<int> ids =
            run.step(c.at, {det(box(100 + 10 * c.at + c.shift, 80, 100, 50, c.score))});
        EXPECT_EQ(ids[0], c.id);
        // Ended (at frame 9) only when the probe came after the timeout.
        EXPECT_EQ(run.records.size(), c.at - 1 - 4 >= o.maxLostFrames ? 1u : 0u);
        run.finish();
        ASSERT_FALSE(run.records.empty());
        EXPECT_EQ(run.records[0].hits, 5 + c.id);
    }
}

TEST(VehicleTracker, EveryNthFrameKeepsTheTimeScale) {
    // Read every 5th frame: a vehicle 60 px wide moving 4 px a frame moves 20 px between
    // the frames seen, and is followed as if every frame had been seen.
    Player run;
    std::vector<int> seen;
    for (long f = 0; f <= 40; f += 5) {
        seen.push_back(run.step(f, {det(box(100 + 4 * f, 100, 60, 40, 0.9f))})[0]);
    }
    EXPECT_EQ(seen, (std::vector<int>{0, 0, 1, 1, 1, 1, 1, 1, 1}));
    run.finish();
    ASSERT_EQ(run.records.size(), 1u);
    EXPECT_EQ(run.records[0].hits, 9);
    EXPECT_EQ(run.records[0].lastFrame, 40);
}

TEST(VehicleTracker, ALostTrackIsFoundAgainAlongItsCourseUntilItsTimeout) {
    struct Case {
        const char* name;
        long gap;  // frames without a detection
        int idAfter;
        size_t recordsAtEnd;
    } cases[] = {{"short gap", 6, 1, 1}, {"past the timeout", 12, 2, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrackerOptions o;
        o.maxLostFrames = 10;
        o.minHits = 1;
        Player run(o);
        long f = 0;
        for (; f < 6; ++f) {
            run.step(f, {det(box(50 + 12 * f, 200, 90, 45, 0.9f))});
        }
        f += c.gap;
        int id = 0;
        for (long k = 0; k < 3; ++k, ++f) {
            id = run.step(f, {det(box(50 + 12 * f, 200, 90, 45, 0.9f))})[0];
        }
        EXPECT_EQ(id, c.idAfter);
        run.finish();
        EXPECT_EQ(run.records.size(), c.recordsAtEnd);
    }
}

TEST(VehicleTracker, FeaturesKeepIdentitiesApartWhereBoxesCross) {
    // Two vehicles of one size on one line, driving towards each other and passing: at
    // the crossing the boxes overlap almost wholly, and only the features tell them apart.
    const std::vector<float> fa = {1, 0, 0, 0}, fb = {0, 1, 0, 0};
    for (bool withFeatures : {true, false}) {
        SCOPED_TRACE(withFeatures ? "features" : "boxes only");
        Player run;
        std::map<int, std::vector<int>> idsOf;  // true vehicle -> ids given
        for (long f = 0; f < 40; ++f) {
            const double xa = 100 + 10 * f, xb = 490 - 10 * f;
            // b is listed first in half the frames so the order carries no hint.
            std::vector<TrackDetection> dets = {
                det(box(xa, 100, 120, 60, 0.9f), withFeatures ? fa : std::vector<float>{}),
                det(box(xb, 104, 120, 60, 0.9f), withFeatures ? fb : std::vector<float>{})};
            const bool swap = f % 2 == 1;
            if (swap) {
                std::swap(dets[0], dets[1]);
            }
            const std::vector<int> ids = run.step(f, dets);
            idsOf[0].push_back(ids[swap ? 1 : 0]);
            idsOf[1].push_back(ids[swap ? 0 : 1]);
        }
        auto switches = [](const std::vector<int>& ids) {
            int n = 0;
            for (size_t i = 1; i < ids.size(); ++i) {
                n += ids[i] != 0 && ids[i - 1] != 0 && ids[i] != ids[i - 1];
            }
            return n;
        };
        if (withFeatures) {
            EXPECT_EQ(switches(idsOf[0]), 0);
            EXPECT_EQ(switches(idsOf[1]), 0);
            EXPECT_NE(idsOf[0].back(), idsOf[1].back());
            run.finish();
            ASSERT_EQ(run.records.size(), 2u);
            EXPECT_NEAR(run.records[0].feature[0] + run.records[1].feature[0], 1.0, 1e-6);
        }
        // Without features the motion still carries them through a clean crossing.
        EXPECT_EQ(switches(idsOf[0]) + switches(idsOf[1]), 0);
    }
}

TEST(VehicleTracker, ReidentifiesALostTrackByItsFeatureOnly) {
    struct Case {
        const char* name;
        std::vector<float> back;
        bool sameId;
    } cases[] = {{"same vehicle", {0.95f, 0.05f, 0, 0}, true},
                 {"another vehicle", {0, 0, 1, 0}, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrackerOptions o;
        o.minHits = 1;
        Player run(o);
        int first = 0;
        for (long f = 0; f < 5; ++f) {
            first = run.step(f, {det(box(100, 100, 80, 40, 0.9f), {1, 0, 0, 0})})[0];
        }
        run.step(5, {});
        // Back far from where it was, as after a camera cut.
        const int back = run.step(6, {det(box(700, 400, 80, 40, 0.9f), c.back)})[0];
        EXPECT_EQ(back == first, c.sameId);
    }
}

TEST(VehicleTracker, VotesWeighColourAndTypeByScoreAndPlatesByCharacter) {
    TrackerOptions o;
    o.minHits = 1;
    Player run(o);
    struct Frame {
        const char* color;
        float colorScore;
        const char* type;
        float typeScore;
        const char* plate;
        std::vector<float> feature;  // two of the five frames have one
    } frames[] = {{"red", 0.9f, "sedan", 0.4f, "京A12845", {3, 4, 0}},
                  {"red", 0.8f, "suv", 0.9f, "京A12345", {}},
                  {"blue", 0.6f, "sedan", 0.3f, "", {}},
                  {"blue", 0.5f, "", 0.0f, "京A1Z345", {8, 6, 0}},
                  {"", 0.0f, "sedan", 0.1f, "京A12345", {}}};
    long f = 0;
    for (const Frame& fr : frames) {
        TrackDetection d = det(box(10 + 5 * f, 10, 60, 30, 0.7f + 0.05f * f), fr.feature);
        d.color = fr.color;
        d.colorScore = fr.colorScore;
        d.type = fr.type;
        d.typeScore = fr.typeScore;
        d.plateText = fr.plate;
        d.plateColor = "blue";
        run.step(f++, {d});
    }
    run.finish();
    ASSERT_EQ(run.records.size(), 1u);
    const TrackRecord& r = run.records[0];
    EXPECT_EQ(r.color.label, "red");  // 1.7 against 1.1
    EXPECT_EQ(r.color.votes, 2);
    EXPECT_NEAR(r.color.share, 1.7 / 2.8, 1e-6);
    // suv wins on score (0.9) although sedan has more frames (three, 0.8 in all).
    EXPECT_EQ(r.type.label, "suv");
    EXPECT_EQ(r.type.votes, 1);
    EXPECT_EQ(r.plate.text, "京A12345");
    EXPECT_EQ(r.plate.reads, 4);
    EXPECT_EQ(r.plate.support, 3);  // the fourth and fifth characters have one read against
    EXPECT_EQ(r.plate.color, "blue");
    EXPECT_EQ(r.bestFrame, 4);
    // The mean of (0.6, 0.8) and (0.8, 0.6), the two frames that had a feature.
    ASSERT_EQ(r.feature.size(), 3u);
    EXPECT_NEAR(r.feature[0], 0.7, 1e-6);
    EXPECT_NEAR(r.feature[1], 0.7, 1e-6);
    EXPECT_EQ(r.feature[2], 0.0f);
}

TEST(VehicleTracker, SameInputSameTracks) {
    // A busy random scene: vehicles appear, move, vanish, with weak and spurious boxes.
    auto play = [] {
        std::mt19937 rng(7);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        Player run;
        std::vector<std::vector<int>> out;
        for (long f = 0; f < 150; ++f) {
            std::vector<TrackDetection> dets;
            for (int v = 0; v < 6; ++v) {
                const double x = std::fmod(37.0 * v + (3 + v) * f, 800.0);
                if (u(rng) < 0.9) {
                    const float s = static_cast<float>(0.2 + 0.8 * u(rng));
                    dets.push_back(det(box(x, 60.0 * v, 70, 35, s),
                                       {static_cast<float>(v), 1, static_cast<float>(u(rng))}));
                }
            }
            if (u(rng) < 0.3) {
                dets.push_back(det(box(800 * u(rng), 400 * u(rng), 40, 40, 0.65f)));
            }
            out.push_back(run.step(f, dets));
        }
        run.finish();
        std::vector<long> summary;
        for (const TrackRecord& r : run.records) {
            summary.insert(summary.end(), {r.id, r.firstFrame, r.lastFrame, r.hits});
        }
        return std::make_pair(out, summary);
    };
    const auto a = play();
    const auto b = play();
    EXPECT_EQ(a.first, b.first);
    EXPECT_EQ(a.second, b.second);
    EXPECT_FALSE(a.second.empty());
}

TEST(VehicleTracker, FramesMustGrowUntilFinish) {
    Player run;
    run.step(5, {});
    EXPECT_THROW(run.step(5, {}), std::invalid_argument);
    EXPECT_THROW(run.step(4, {}), std::invalid_argument);
    run.finish();
    EXPECT_NO_THROW(run.step(0, {}));  // a new source
}

}  // namespace
