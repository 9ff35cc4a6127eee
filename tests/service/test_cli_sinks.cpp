// The quarrow tool with sinks: every record of a run arrives once at the broker, and a
// run whose records could be neither delivered nor kept says so in its exit status.

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <mosquitto.h>
#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "support/engine_builders.h"
#include "support/local_servers.h"

namespace quarrow {
namespace {

using namespace std::chrono_literals;

#ifdef QUARROW_SAMPLES_DIR

std::vector<std::string> detectArgs() {
    return {QUARROW_CLI_EXE,
            "detect",
            "--engine-dir",
            QUARROW_SAMPLES_DIR "/engines",
            QUARROW_SAMPLES_DIR "/images",
            "--no-progress"};
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        out.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

TEST(CliSinks, EveryRecordReachesTheBrokerOnce) {
    if (test::findProgram("mosquitto").empty()) {
        GTEST_SKIP() << "mosquitto is not installed";
    }
    test::TempDir dir;
    const int port = test::freePort();
    auto broker = test::makeMosquitto(dir.path(), port);
    std::string error;
    ASSERT_TRUE(broker->start(error)) << error;
    // A subscriber that keeps what arrives; the tool runs after it has subscribed.
    mosquitto_lib_init();
    struct Got {
        std::mutex mutex;
        std::vector<std::string> payloads;
        bool subscribed = false;
    } got;
    mosquitto* sub = mosquitto_new(nullptr, true, &got);
    mosquitto_message_callback_set(sub, [](mosquitto*, void* g, const mosquitto_message* m) {
        auto* s = static_cast<Got*>(g);
        std::lock_guard<std::mutex> lock(s->mutex);
        s->payloads.emplace_back(static_cast<const char*>(m->payload),
                                 static_cast<size_t>(m->payloadlen));
    });
    mosquitto_subscribe_callback_set(sub, [](mosquitto*, void* g, int, int, const int*) {
        auto* s = static_cast<Got*>(g);
        std::lock_guard<std::mutex> lock(s->mutex);
        s->subscribed = true;
    });
    ASSERT_EQ(mosquitto_connect(sub, "127.0.0.1", port, 30), MOSQ_ERR_SUCCESS);
    mosquitto_subscribe(sub, nullptr, "quarrow/+/frame", 1);
    mosquitto_loop_start(sub);
    for (int i = 0; i < 500 && !got.subscribed; ++i) {
        std::this_thread::sleep_for(10ms);
    }

    std::vector<std::string> args = detectArgs();
    args.insert(args.end(), {"--mqtt", "mqtt://127.0.0.1:" + std::to_string(port)});
    test::ChildProcess run(args, dir.path());
    ASSERT_EQ(run.wait(60s), 0) << run.err();
    const std::vector<std::string> out = lines(run.out());
    ASSERT_EQ(out.size(), 3u);
    for (int i = 0; i < 300; ++i) {
        std::lock_guard<std::mutex> lock(got.mutex);
        if (got.payloads.size() >= out.size()) {
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    mosquitto_disconnect(sub);
    mosquitto_loop_stop(sub, true);
    mosquitto_destroy(sub);
    ASSERT_EQ(got.payloads.size(), out.size());
    for (size_t i = 0; i < out.size(); ++i) {
        // The record as on standard output, with its id added.
        nlohmann::ordered_json sent = nlohmann::ordered_json::parse(got.payloads[i]);
        ASSERT_TRUE(sent.contains("id"));
        sent.erase("id");
        EXPECT_EQ(sent, nlohmann::ordered_json::parse(out[i]));
    }
    EXPECT_NE(run.err().find("3 of 3 messages delivered"), std::string::npos) << run.err();
}

TEST(CliSinks, UndeliverableRecordsFailTheRunUnlessSpooled) {
    test::TempDir dir;
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(test::freePort()) + "/hook";
    struct Case {
        std::vector<std::string> extra;
        int status;
        const char* says;
    };
    const std::string spool = dir.path() + "/spool";
    const Case cases[] = {
        {{"--webhook", nowhere, "--sink-drain", "0.2"}, 1, "could be neither delivered nor kept"},
        {{"--webhook", nowhere, "--sink-drain", "0.2", "--spool", spool}, 0, "kept in the spool"},
        {{"--spool", spool}, 2, "give a sink"},
        {{"--webhook", nowhere, "--spool-size", "12Q"}, 2, "--spool-size"},
        {{"--redis", "redis://u:pw@127.0.0.1"}, 2, "password in the URL"},
        {{"--mqtt", "mqtt://127.0.0.1", "--mqtt-password-file", dir.path() + "/none"},
         2,
         "cannot read secret file"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = detectArgs();
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        SCOPED_TRACE(c.extra.back());
        test::ChildProcess run(args, dir.path());
        EXPECT_EQ(run.wait(60s), c.status) << run.err();
        EXPECT_NE(run.err().find(c.says), std::string::npos) << run.err();
        EXPECT_EQ(run.err().find(":pw@"), std::string::npos) << run.err();
    }
}

#endif

}  // namespace
}  // namespace quarrow
