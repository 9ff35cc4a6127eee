// Consensus plates and watch-list matching.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quarrow/events/plate_consensus.h>
#include <quarrow/events/watch_list.h>

namespace {

using quarrow::plateDistance;

TEST(PlateDistance, ConfusablePairsCountHalfAndPatternsStandForAny) {
    struct Case {
        const char* read;
        const char* pattern;
        double distance;
    } cases[] = {
        {"京A12345", "京A12345", 0.0},
        {"京A1234S", "京A12345", 0.5},   // S for 5
        {"京AD2345", "京A02345", 0.5},   // D for 0
        {"京AQ2345", "京AD2345", 0.5},   // Q and D, both read for 0
        {"京A1B3Z5", "京AI832S", 2.0},   // 1/I 8/B 2/Z 5/S: 4 halves
        {"京A12346", "京A12345", 1.0},   // a plain mistake
        {"京A1234", "京A12345", 1.0},    // a character lost
        {"京A123456", "京A12345", 1.0},  // one too many
        {"粤A12345", "京A12345", 1.0},   // the region character
        {"京a1234s", "京A12345", 0.5},   // case does not matter
        {"京A12345", "京A?2345", 0.0},
        {"京A12345", "京A*", 0.0},
        {"京A", "京A*", 0.0},
        {"京B12345", "京A*", 1.0},
        {"", "京A", 2.0},
        {"京A", "", 2.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.read) + " / " + c.pattern);
        EXPECT_DOUBLE_EQ(plateDistance(c.read, c.pattern), c.distance);
    }
}

TEST(WatchList, TheNearestEntryWithinItsDistanceIsTheMatch) {
    quarrow::WatchList list;
    list.add({"京A12345", "stolen", "grey van", 0.5});
    list.add({"粤B*", "fleet", "", 0.0});
    list.add({"沪C77777", "vip", "", 1.0});
    struct Case {
        std::vector<std::string> texts;
        bool found;
        const char* list;
        double distance;
        const char* text;
    } cases[] = {
        {{"京A1234S"}, true, "stolen", 0.5, "京A1234S"},
        {{"京A12346"}, false, "", 0, ""},  // a real mistake is beyond 0.5
        {{"京A12346", "京A12345"}, true, "stolen", 0.0, "京A12345"},  // a candidate matches
        {{"粤B99999"}, true, "fleet", 0.0, "粤B99999"},
        {{"沪C77771"}, true, "vip", 1.0, "沪C77771"},
        {{""}, false, "", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.texts[0]);
        quarrow::WatchMatch m;
        ASSERT_EQ(list.match(c.texts, m), c.found);
        if (c.found) {
            EXPECT_EQ(m.entry.list, c.list);
            EXPECT_DOUBLE_EQ(m.distance, c.distance);
            EXPECT_EQ(m.text, c.text);
        }
    }
    EXPECT_THROW(list.add({"", "x", "", 0.5}), std::invalid_argument);
    EXPECT_THROW(list.add({std::string(40, 'A'), "x", "", 0.5}), std::invalid_argument);
    EXPECT_THROW(list.add({"A1", "x", "", -1}), std::invalid_argument);
}

TEST(PlateVote, CharactersWeighedByTheReadsLeastSureCharacter) {
    quarrow::PlateVote vote(2);
    // Two unsure reads agree on a wrong last character; one sure read outweighs them.
    vote.add("京A12347", "blue", {0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.2f});
    vote.add("京A12347", "blue", {0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.2f});
    vote.add("京A12345", "green", {0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.95f});
    vote.add("京A1234", "", {});  // a short read only votes on the length
    vote.add("", "blue", {});     // nothing read: ignored
    const quarrow::ConsensusPlate p = vote.result();
    EXPECT_EQ(p.text, "京A12345");
    EXPECT_EQ(p.reads, 4);
    EXPECT_NEAR(p.support, 0.9 / 1.3, 1e-6);  // the last character: 0.9 of 1.3
    EXPECT_EQ(p.color, "green");              // 0.9 against 0.4
    ASSERT_EQ(p.candidates.size(), 2u);
    EXPECT_EQ(p.candidates[0].text, "京A1234");  // weight 1 of 2.3
    EXPECT_NEAR(p.candidates[0].support, 1.0 / 2.3, 1e-6);
    EXPECT_EQ(p.candidates[1].text, "京A12347");
    EXPECT_EQ(p.candidates[1].reads, 2);
    EXPECT_TRUE(quarrow::PlateVote().result().text.empty());
}

TEST(PlateVote, HoldsABoundedTallyOverManyDifferentReads) {
    quarrow::PlateVote vote;
    for (int i = 0; i < 100000; ++i) {
        vote.add("京A" + std::to_string(10000 + i % 5000), "blue", {0.5f});
        vote.add("京A12345", "blue", {0.9f});
    }
    const quarrow::ConsensusPlate p = vote.result();
    EXPECT_EQ(p.text, "京A12345");
    EXPECT_EQ(p.reads, 200000);
    EXPECT_EQ(p.candidates.size(), 3u);
}

}  // namespace
