// The ranked class scores that DetectModel reports beside its detections on request.

#include <quarrow/models/detect_model.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include <quarrow/platform/cpu/test_control.h>

#include <support/detect_fixtures.h>
#include <support/engine_builders.h>

namespace quarrow {
namespace {

using test::Candidate;
using test::SlotCandidates;
using test::writeDetectEngine;

using Ranked = std::vector<std::vector<std::vector<ClassScore>>>;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

cv::Mat solid(int cols, int rows) {
    return cv::Mat(rows, cols, CV_8UC3, cv::Scalar(10, 20, 30));
}

bool sameBits(float a, float b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

void expectSameBoxes(const std::vector<std::vector<ObjBox>>& a,
                     const std::vector<std::vector<ObjBox>>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (size_t s = 0; s < a.size(); ++s) {
        ASSERT_EQ(a[s].size(), b[s].size()) << s;
        for (size_t k = 0; k < a[s].size(); ++k) {
            const ObjBox &p = a[s][k], &q = b[s][k];
            EXPECT_TRUE(p.x == q.x && p.y == q.y && p.width == q.width && p.height == q.height &&
                        sameBits(p.score, q.score) && p.class_ == q.class_ && p.label == q.label &&
                        q.gridCoords.empty() && p.gridCoords.empty())
                << s << " " << k;
        }
    }
}

// The literal ranking: every class that is not NaN, by descending score, equal scores by
// ascending class, the first topClasses of them.
std::vector<ClassScore> literalRanking(const std::vector<float>& scores, size_t topClasses) {
    std::vector<ClassScore> all;
    for (size_t j = 0; j < scores.size(); ++j) {
        if (!std::isnan(scores[j])) {
            all.push_back({static_cast<int>(j), scores[j]});
        }
    }
    std::stable_sort(all.begin(), all.end(),
                     [](const ClassScore& a, const ClassScore& b) { return a.score > b.score; });
    all.resize(std::min(all.size(), topClasses));
    return all;
}

TEST(DetectClassScores, RanksTheClassesOfEachBoxBestFirst) {
    struct Case {
        const char* what;
        std::vector<float> scores;
        int topClasses;
        std::vector<ClassScore> expected;
    };
    const Case cases[] = {
        {"three of five", {0.1f, 0.7f, 0.3f, 0.6f, 0.2f}, 3, {{1, 0.7f}, {3, 0.6f}, {2, 0.3f}}},
        {"ties keep the lower class",
         {0.4f, 0.6f, 0.4f, 0.6f, 0.4f},
         4,
         {{1, 0.6f}, {3, 0.6f}, {0, 0.4f}, {2, 0.4f}}},
        {"NaN is never taken",
         {kNaN, 0.2f, kNaN, 0.9f, 0.1f},
         5,
         {{3, 0.9f}, {1, 0.2f}, {4, 0.1f}}},
        {"more than the classes",
         {0.2f, 0.9f, 0.0f, -0.5f, 0.3f},
         9,
         {{1, 0.9f}, {4, 0.3f}, {0, 0.2f}, {2, 0.0f}, {3, -0.5f}}},
        {"below one counts as one", {0.2f, 0.9f, 0.0f, 0.5f, 0.3f}, 0, {{1, 0.9f}}},
        {"the best last", {0.1f, 0.2f, 0.3f, 0.4f, 0.95f}, 2, {{4, 0.95f}, {3, 0.4f}}},
    };
    test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string engine =
            writeDetectEngine(dir.path(), {1, 40, 60, 4, 5}, {{{{10, 10, 30, 30, c.scores}}}});
        DetectModel model(engine, 0.5f, 0.45f);
        std::vector<std::vector<ObjBox>> boxes;
        Ranked ranked;
        model.predictPadding({solid(60, 40)}, boxes, 128, c.topClasses, ranked);
        ASSERT_EQ(boxes.size(), 1u);
        ASSERT_EQ(ranked.size(), 1u);
        ASSERT_EQ(boxes[0].size(), 1u);
        ASSERT_EQ(ranked[0].size(), 1u);
        const std::vector<ClassScore>& r = ranked[0][0];
        ASSERT_EQ(r.size(), c.expected.size());
        for (size_t k = 0; k < r.size(); ++k) {
            EXPECT_EQ(r[k].class_, c.expected[k].class_) << k;
            EXPECT_TRUE(sameBits(r[k].score, c.expected[k].score)) << k;
        }
        EXPECT_EQ(boxes[0][0].class_, r[0].class_);
        EXPECT_TRUE(sameBits(boxes[0][0].score, r[0].score));
    }
}

TEST(DetectClassScores, FollowTheirBoxesThroughSuppressionAndAcrossSlots) {
    // Slot 0: candidate 1 (0.8) overlaps candidate 2 (0.9) and is suppressed; the kept
    // boxes come out by score: 2, then 0. Slot 1 has one box; the batch of 3 leaves slot 2
    // without an image.
    test::TempDir dir;
    const std::string engine = writeDetectEngine(dir.path(), {3, 40, 60, 4, 3},
                                                 {{{{0, 0, 10, 10, {0.6f, 0.1f, 0.3f}},
                                                    {20, 20, 40, 40, {0.2f, 0.8f, 0.7f}},
                                                    {21, 21, 40, 40, {0.05f, 0.01f, 0.9f}}},
                                                   {{5, 5, 15, 15, {0.3f, 0.2f, 0.55f}}}}});
    DetectModel model(engine, 0.5f, 0.45f);
    std::vector<std::vector<ObjBox>> boxes, plain;
    Ranked ranked(5);
    model.predictPadding({solid(60, 40), cv::Mat(), solid(60, 40)}, boxes, 128, 2, ranked);
    model.predictPadding({solid(60, 40), cv::Mat(), solid(60, 40)}, plain, 128);
    expectSameBoxes(boxes, plain);
    ASSERT_EQ(ranked.size(), 3u);
    ASSERT_EQ(boxes[0].size(), 2u);
    ASSERT_EQ(ranked[0].size(), 2u);
    EXPECT_EQ(boxes[0][0].x, 21);
    EXPECT_EQ(ranked[0][0][0].class_, 2);
    EXPECT_EQ(ranked[0][0][1].class_, 0);
    EXPECT_EQ(ranked[0][0][1].score, 0.05f);
    EXPECT_EQ(boxes[0][1].x, 0);
    EXPECT_EQ(ranked[0][1][0].class_, 0);
    EXPECT_EQ(ranked[0][1][1].class_, 2);
    EXPECT_EQ(ranked[0][1][1].score, 0.3f);
    ASSERT_EQ(ranked[1].size(), 1u);
    EXPECT_EQ(ranked[1][0][0].class_, 2);
    EXPECT_EQ(ranked[1][0][1].class_, 0);
    EXPECT_TRUE(ranked[2].empty());

    // A failed run reports nothing, in both outputs alike.
    cpu::test::failNextExecute();
    model.predictPadding({solid(60, 40), solid(60, 40)}, boxes, 128, 2, ranked);
    ASSERT_EQ(boxes.size(), 3u);
    ASSERT_EQ(ranked.size(), 3u);
    for (size_t s = 0; s < 3; ++s) {
        EXPECT_TRUE(boxes[s].empty());
        EXPECT_TRUE(ranked[s].empty());
    }

    // Nothing to run: both outputs are left as they were.
    model.predictPadding({cv::Mat()}, boxes, 128, 2, ranked);
    EXPECT_EQ(ranked.size(), 3u);
    EXPECT_EQ(boxes.size(), 3u);
}

// Random scores with ties and NaN over many candidates: the detections equal those of the
// plain call, and each box's ranking equals the literal one.
TEST(DetectClassScores, MatchTheLiteralRankingOnRandomScores) {
    test::TempDir dir;
    std::mt19937 rng(14);
    std::uniform_int_distribution<int> level(0, 12);
    std::uniform_real_distribution<float> coord(0.0f, 50.0f);
    constexpr int kCandidates = 40, kClasses = 9;
    for (int round = 0; round < 6; ++round) {
        SlotCandidates slots(2);
        for (auto& slot : slots) {
            for (int i = 0; i < kCandidates; ++i) {
                Candidate c;
                c.x1 = coord(rng);
                c.y1 = coord(rng) * 0.6f;
                c.x2 = c.x1 + 2 + coord(rng) / 5;
                c.y2 = c.y1 + 2 + coord(rng) / 5;
                for (int j = 0; j < kClasses; ++j) {
                    const int l = level(rng);
                    // Coarse levels make ties common; level 12 is NaN.
                    c.scores.push_back(l == 12 ? kNaN : l / 11.0f);
                }
                slot.push_back(c);
            }
        }
        const std::string engine =
            writeDetectEngine(dir.path(), {2, 40, 60, kCandidates, kClasses}, {slots});
        const int topClasses = 1 + round % 4 * 3;
        DetectModel model(engine, 0.4f, 0.3f);
        std::vector<std::vector<ObjBox>> boxes, plain;
        Ranked ranked;
        const std::vector<cv::Mat> images = {solid(60, 40), solid(60, 40)};
        model.predictPadding(images, boxes, 128, topClasses, ranked);
        model.predictPadding(images, plain, 128);
        expectSameBoxes(boxes, plain);
        ASSERT_EQ(ranked.size(), boxes.size());
        for (size_t s = 0; s < boxes.size(); ++s) {
            ASSERT_EQ(ranked[s].size(), boxes[s].size());
            for (size_t k = 0; k < boxes[s].size(); ++k) {
                // Find the candidate by its corners (canvas == image, ratio 1).
                const ObjBox& b = boxes[s][k];
                const Candidate* source = nullptr;
                int matches = 0;
                for (const Candidate& c : slots[s]) {
                    if (int(c.x1) == b.x && int(c.y1) == b.y && int(c.x2) - int(c.x1) == b.width &&
                        int(c.y2) - int(c.y1) == b.height) {
                        source = &c;
                        ++matches;
                    }
                }
                ASSERT_EQ(matches, 1) << "the seed gives every box its own corners";
                const std::vector<ClassScore> expected =
                    literalRanking(source->scores, size_t(topClasses));
                const std::vector<ClassScore>& r = ranked[s][k];
                ASSERT_EQ(r.size(), expected.size()) << s << " " << k;
                for (size_t m = 0; m < r.size(); ++m) {
                    EXPECT_EQ(r[m].class_, expected[m].class_) << s << " " << k << " " << m;
                    EXPECT_TRUE(sameBits(r[m].score, expected[m].score));
                }
            }
        }
    }
}

}  // namespace
}  // namespace quarrow
