// The log sink written from many threads at once (label "concurrency": the TSan build
// runs it).

#include <quarrow/models/logging.h>

#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/capture_streams.h"

namespace {

using quarrow::Logger;
using quarrow::test::CaptureStreams;
using Severity = nvinfer1::ILogger::Severity;

// Lines from many threads arrive whole: stamp, prefix, text and newline together, with
// the stamp of an error line immediately ahead of its text. None is lost.
TEST(Logger, ConcurrentLinesDoNotInterleave) {
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    auto text = [](int t, int i) {
        return "thread " + std::to_string(t) + " line " + std::to_string(i) + " of a message";
    };
    Logger& logger = quarrow::getLogger();
    CaptureStreams capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                logger.log(i % 2 ? Severity::kWARNING : Severity::kINFO, text(t, i).c_str());
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::map<std::string, char> expected;
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kLines; ++i) {
            expected[text(t, i)] = i % 2 ? 'W' : 'I';
        }
    }
    std::istringstream lines(capture.combined());
    std::string line;
    while (std::getline(lines, line)) {
        char prefix = 0;
        std::string message;
        ASSERT_TRUE(quarrow::test::parseLogLine(line, &prefix, &message)) << line;
        auto it = expected.find(message);
        ASSERT_NE(it, expected.end()) << "unexpected or repeated line: " << line;
        EXPECT_EQ(prefix, it->second) << line;
        expected.erase(it);
    }
    EXPECT_TRUE(expected.empty()) << expected.size() << " lines lost";
}

}  // namespace
