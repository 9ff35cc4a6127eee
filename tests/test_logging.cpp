#include <quarrow/models/logging.h>

#include <cstdio>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "support/capture_streams.h"

namespace {

using quarrow::Logger;
using quarrow::test::CaptureStreams;
using Severity = nvinfer1::ILogger::Severity;

// The stamp the sink should write for time t, built field by field from struct tm.
std::string stampAt(std::time_t t) {
    std::tm local{};
    localtime_r(&t, &local);
    char text[64];
    std::snprintf(text, sizeof(text), "[%02d/%02d/%04d-%02d:%02d:%02d] ", local.tm_mon + 1,
                  local.tm_mday, local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

struct SeverityCase {
    Severity severity;
    bool toError;  // the rest of the line goes to standard error
    const char* prefix;
};

const SeverityCase kSeverityCases[] = {
    {Severity::kINTERNAL_ERROR, true, "[F] "}, {Severity::kERROR, true, "[E] "},
    {Severity::kWARNING, true, "[W] "},        {Severity::kINFO, false, "[I] "},
    {Severity::kVERBOSE, false, "[V] "},
};

TEST(Logger, WritesOneStampedLinePerReportedSeverity) {
    for (const SeverityCase& c : kSeverityCases) {
        SCOPED_TRACE(c.prefix);
        Logger logger(Severity::kVERBOSE);  // reports everything, so every row is written
        CaptureStreams capture;
        const std::time_t before = std::time(nullptr);
        logger.log(c.severity, "engine message 42");
        const std::time_t after = std::time(nullptr);

        const std::string out = capture.out();
        const std::string err = capture.err();
        const std::string rest = std::string(c.prefix) + "[TRT] engine message 42\n";
        ASSERT_GE(out.size(), 22u);
        const std::string stamp = out.substr(0, 22);
        EXPECT_TRUE(stamp == stampAt(before) || stamp == stampAt(after)) << stamp;
        if (c.toError) {
            EXPECT_EQ(out, stamp);
            EXPECT_EQ(err, rest);
        } else {
            EXPECT_EQ(out, stamp + rest);
            EXPECT_EQ(err, "");
        }
        // Written in order: the stamp, then the rest of the line.
        EXPECT_EQ(capture.combined(), stamp + rest);
    }
}

TEST(Logger, StampHasFixedWidthFields) {
    Logger logger;
    CaptureStreams capture;
    logger.log(Severity::kINFO, "x");
    const std::string out = capture.out();
    ASSERT_GE(out.size(), 22u);
    EXPECT_TRUE(quarrow::test::isLogStamp(out.substr(0, 22))) << out;
    char prefix = 0;
    std::string message;
    EXPECT_TRUE(quarrow::test::parseLogLine(out.substr(0, out.size() - 1), &prefix, &message));
    EXPECT_EQ(prefix, 'I');
    EXPECT_EQ(message, "x");
}

TEST(Logger, DropsMessagesBelowTheReportableSeverity) {
    {
        Logger logger;  // reports kINFO and more severe
        EXPECT_EQ(logger.reportableSeverity(), Severity::kINFO);
        CaptureStreams capture;
        logger.log(Severity::kVERBOSE, "chatter");
        EXPECT_EQ(capture.combined(), "");
    }
    {
        Logger logger(Severity::kWARNING);
        CaptureStreams capture;
        logger.log(Severity::kINFO, "info");
        logger.log(Severity::kVERBOSE, "chatter");
        EXPECT_EQ(capture.combined(), "");
        logger.log(Severity::kWARNING, "kept");
        EXPECT_NE(capture.err().find("[W] [TRT] kept\n"), std::string::npos);
    }
}

TEST(Logger, NullMessageWritesAnEmptyText) {
    Logger logger;
    CaptureStreams capture;
    logger.log(Severity::kERROR, nullptr);
    EXPECT_EQ(capture.err(), "[E] [TRT] \n");
}

TEST(Logger, SharedSinkIsOneObjectReportingInfo) {
    Logger& first = quarrow::getLogger();
    EXPECT_EQ(&first, &quarrow::getLogger());
    EXPECT_EQ(first.reportableSeverity(), Severity::kINFO);
}

}  // namespace
