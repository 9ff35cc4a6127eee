// The on-disk spool: order, the byte bound, survival across a reopen and what it does
// with damaged files.

#include <quarrow/service/spool.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/engine_builders.h"

namespace quarrow {
namespace service {
namespace {

SinkMessage numbered(int i, size_t bodyBytes = 40) {
    SinkMessage m;
    m.id = "run-" + std::to_string(i);
    m.source = i % 2 == 0 ? "cam/a" : "cam\tb";  // a tab must survive too
    m.type = "frame";
    m.body = "{\"n\":" + std::to_string(i) + ",\"pad\":\"" + std::string(bodyBytes, 'x') + "\"}";
    return m;
}

// Everything the spool holds, consumed.
std::vector<std::string> drain(Spool& s) {
    std::vector<std::string> ids;
    std::vector<SinkMessage> batch;
    std::string error;
    while (!s.empty()) {
        EXPECT_TRUE(s.peek(7, batch, error)) << error;
        if (batch.empty()) {
            break;
        }
        for (const SinkMessage& m : batch) {
            ids.push_back(m.id);
        }
        EXPECT_TRUE(s.consume(batch.size(), error)) << error;
    }
    return ids;
}

std::vector<std::string> ids(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) {
        out.push_back("run-" + std::to_string(i));
    }
    return out;
}

TEST(Spool, KeepsOrderAndPositionAcrossReopen) {
    test::TempDir dir;
    std::string error;
    {
        Spool s(dir.path() + "/spool", 1 << 20);
        ASSERT_TRUE(s.open(error)) << error;
        for (int i = 0; i < 300; ++i) {
            ASSERT_TRUE(s.append(numbered(i), error)) << error;
        }
        std::vector<SinkMessage> batch;
        ASSERT_TRUE(s.peek(25, batch, error));
        ASSERT_EQ(batch.size(), 25u);
        EXPECT_EQ(batch[0].source, "cam/a");
        EXPECT_EQ(batch[1].source, "cam\tb");
        EXPECT_EQ(batch[3].body, numbered(3).body);
        ASSERT_TRUE(s.consume(25, error));
        // Peeked and not consumed: comes again after the restart.
        ASSERT_TRUE(s.peek(5, batch, error));
    }
    Spool again(dir.path() + "/spool", 1 << 20);
    ASSERT_TRUE(again.open(error)) << error;
    EXPECT_EQ(again.messages(), 275u);
    for (int i = 300; i < 310; ++i) {
        ASSERT_TRUE(again.append(numbered(i), error));
    }
    EXPECT_EQ(drain(again), ids(25, 310));
    EXPECT_EQ(again.bytes(), 0u);
    EXPECT_EQ(again.dropped(), 0u);
}

TEST(Spool, BoundDropsTheOldestAndCountsThem) {
    test::TempDir dir;
    std::string error;
    const uint64_t bound = 64 << 10;
    Spool s(dir.path(), bound);
    ASSERT_TRUE(s.open(error)) << error;
    const int n = 5000;
    for (int i = 0; i < n; ++i) {
        ASSERT_TRUE(s.append(numbered(i), error)) << error;
        ASSERT_LE(s.bytes(), bound);
    }
    EXPECT_GT(s.dropped(), 0u);
    EXPECT_EQ(s.dropped() + s.messages(), static_cast<uint64_t>(n));
    // What is left is the newest, unbroken, in order.
    const int first = static_cast<int>(s.dropped());
    EXPECT_EQ(drain(s), ids(first, n));
}

TEST(Spool, MendsDamageWithoutLosingWholeLines) {
    struct Case {
        const char* what;
        // Applied to the folder after 10 messages were spooled and 3 consumed.
        void (*damage)(const std::string& dir);
        std::vector<std::string> expected;
        uint64_t unreadable;
    };
    const Case cases[] = {
        {"a torn last line",
         [](const std::string& d) {
             std::ofstream(d + "/0000000000000001.jsonl", std::ios::app)
                 << "{\"id\":\"run-99\",\"so";
         },
         ids(3, 10), 0},
        {"garbage in the middle",
         [](const std::string& d) {
             std::ofstream(d + "/0000000000000001.jsonl", std::ios::app) << "not json\n[1,2]\n";
         },
         ids(3, 10), 2},
        {"a cursor in the middle of a line",
         [](const std::string& d) { std::ofstream(d + "/cursor") << "1 5\n"; }, ids(0, 10), 0},
        {"a cursor past the end",
         [](const std::string& d) { std::ofstream(d + "/cursor") << "1 999999\n"; }, ids(0, 10), 0},
        {"a cursor of text", [](const std::string& d) { std::ofstream(d + "/cursor") << "x y\n"; },
         ids(0, 10), 0},
        {"a stranger's file",
         [](const std::string& d) { std::ofstream(d + "/notes.txt") << "hi\n"; }, ids(3, 10), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        std::string error;
        {
            Spool s(dir.path(), 1 << 20);
            ASSERT_TRUE(s.open(error)) << error;
            for (int i = 0; i < 10; ++i) {
                ASSERT_TRUE(s.append(numbered(i), error));
            }
            std::vector<SinkMessage> batch;
            ASSERT_TRUE(s.peek(3, batch, error));
            ASSERT_TRUE(s.consume(3, error));
        }
        c.damage(dir.path());
        Spool s(dir.path(), 1 << 20);
        std::vector<std::string> notes;
        ASSERT_TRUE(s.open(error, &notes)) << error;
        EXPECT_EQ(drain(s), c.expected);
        EXPECT_EQ(s.unreadable(), c.unreadable);
        // Appending after the mend still works and keeps to lines.
        ASSERT_TRUE(s.append(numbered(50), error));
        EXPECT_EQ(drain(s), ids(50, 51));
    }
}

TEST(Spool, OneProcessAtATimeAndClearErrors) {
    test::TempDir dir;
    std::string error;
    Spool first(dir.path() + "/s", 1 << 20);
    ASSERT_TRUE(first.open(error)) << error;
    Spool second(dir.path() + "/s", 1 << 20);
    EXPECT_FALSE(second.open(error));
    EXPECT_NE(error.find("in use by another process"), std::string::npos) << error;

    std::ofstream(dir.path() + "/file") << "x";
    Spool onFile(dir.path() + "/file", 1 << 20);
    EXPECT_FALSE(onFile.open(error));
    EXPECT_NE(error.find("not a folder"), std::string::npos) << error;
}

}  // namespace
}  // namespace service
}  // namespace quarrow
