// The sinks against the real consumers on 127.0.0.1: Mosquitto, Redis and an HTTP
// receiver, started and stopped here; the broker killed mid-run and started again.

#include <quarrow/service/mqtt_sink.h>
#include <quarrow/service/redis_sink.h>
#include <quarrow/service/sink_set.h>
#include <quarrow/service/webhook_sink.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <httplib.h>
#include <mosquitto.h>
#include <nlohmann/json.hpp>

#include "support/engine_builders.h"
#include "support/local_servers.h"

namespace quarrow {
namespace service {
namespace {

using namespace std::chrono_literals;

struct Received {
    std::string topic;
    std::string payload;
    bool retained;
};

// A plain MQTT client that records what arrives on its subscription.
class Subscriber {
  public:
    Subscriber(int port, const std::string& topic) {
        mosquitto_lib_init();
        m_mosq = mosquitto_new(nullptr, true, this);
        mosquitto_connect_callback_set(m_mosq, [](mosquitto* m, void* self, int rc) {
            auto* s = static_cast<Subscriber*>(self);
            if (rc == 0) {
                mosquitto_subscribe(m, nullptr, s->m_topic.c_str(), 1);
            }
        });
        mosquitto_subscribe_callback_set(m_mosq, [](mosquitto*, void* self, int, int, const int*) {
            auto* s = static_cast<Subscriber*>(self);
            std::lock_guard<std::mutex> lock(s->m_mutex);
            ++s->m_subscribed;
            s->m_cv.notify_all();
        });
        mosquitto_message_callback_set(
            m_mosq, [](mosquitto*, void* self, const mosquitto_message* msg) {
                auto* s = static_cast<Subscriber*>(self);
                std::lock_guard<std::mutex> lock(s->m_mutex);
                s->m_got.push_back(Received{msg->topic,
                                            std::string(static_cast<const char*>(msg->payload),
                                                        static_cast<size_t>(msg->payloadlen)),
                                            msg->retain});
                s->m_cv.notify_all();
            });
        m_topic = topic;
        mosquitto_reconnect_delay_set(m_mosq, 1, 1, false);
        mosquitto_connect_async(m_mosq, "127.0.0.1", port, 30);
        mosquitto_loop_start(m_mosq);
    }
    ~Subscriber() {
        mosquitto_disconnect(m_mosq);
        mosquitto_loop_stop(m_mosq, true);
        mosquitto_destroy(m_mosq);
    }
    // Waits for the count-th subscription acknowledgement (1 after the first connect).
    bool waitSubscribed(int count, std::chrono::milliseconds limit = 10s) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, limit, [&] { return m_subscribed >= count; });
    }
    std::vector<Received> waitFor(const std::function<bool(const std::vector<Received>&)>& done,
                                  std::chrono::milliseconds limit = 20s) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait_for(lock, limit, [&] { return done(m_got); });
        return m_got;
    }

  private:
    mosquitto* m_mosq = nullptr;
    std::string m_topic;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_subscribed = 0;
    std::vector<Received> m_got;
};

// The records' ids received on frame topics, in order of arrival.
std::vector<std::string> frameIds(const std::vector<Received>& got) {
    std::vector<std::string> out;
    for (const Received& r : got) {
        if (r.topic.find("/status/") == std::string::npos) {
            out.push_back(nlohmann::json::parse(r.payload)["id"].get<std::string>());
        }
    }
    return out;
}

size_t distinctCount(const std::vector<std::string>& ids) {
    return std::set<std::string>(ids.begin(), ids.end()).size();
}

nlohmann::ordered_json frameRecord(const std::string& source, int frame) {
    nlohmann::ordered_json r;
    r["source"] = source;
    r["frame"] = frame;
    r["vehicles"] = nlohmann::json::array();
    return r;
}

#define REQUIRE_PROGRAM(name)                                                              \
    if (test::findProgram(name).empty()) {                                                 \
        GTEST_SKIP() << name << " is not installed (scripts/install-deps.sh installs it)"; \
    }

SinkOptions quickRetries() {
    SinkOptions o;
    o.minBackoff = 0.05;
    o.maxBackoff = 0.5;
    return o;
}

TEST(MqttDelivery, OneMessagePerRecordOnItsTopicWithAStatus) {
    REQUIRE_PROGRAM("mosquitto");
    test::TempDir dir;
    const int port = test::freePort();
    auto broker = test::makeMosquitto(dir.path(), port);
    std::string error;
    ASSERT_TRUE(broker->start(error)) << error;
    Subscriber sub(port, "quarrow/#");
    ASSERT_TRUE(sub.waitSubscribed(1));

    SinkPlan plan;
    MqttSettings m;
    m.url = "mqtt://127.0.0.1:" + std::to_string(port);
    m.clientId = "unit";
    plan.mqtt.push_back(m);
    plan.options = quickRetries();
    SinkSet sinks;
    ASSERT_TRUE(sinks.start(plan, nullptr, error)) << error;
    for (int i = 0; i < 40; ++i) {
        sinks.publish(frameRecord(i % 2 ? "/videos/gate 1.mp4" : "rtsp://cam/live", i));
    }
    nlohmann::ordered_json track;
    track["source"] = "rtsp://cam/live";
    track["track"] = {{"id", 3}};
    sinks.publish(track);
    auto got = sub.waitFor([](const std::vector<Received>& g) { return frameIds(g).size() >= 41; });
    sinks.close();
    ASSERT_EQ(frameIds(got).size(), 41u);
    std::map<std::string, int> topics;
    for (const Received& r : got) {
        ++topics[r.topic];
    }
    EXPECT_EQ(topics["quarrow/_videos_gate_1.mp4/frame"], 20);
    EXPECT_EQ(topics["quarrow/rtsp___cam_live/frame"], 20);
    EXPECT_EQ(topics["quarrow/rtsp___cam_live/track"], 1);
    EXPECT_GE(topics["quarrow/status/unit"], 1);
    // In order, each with its own id, the record itself around it.
    const std::vector<std::string> ids = frameIds(got);
    EXPECT_EQ(distinctCount(ids), ids.size());
    int last = -1;
    for (const Received& r : got) {
        if (r.topic.find("/frame") != std::string::npos) {
            const int frame = nlohmann::json::parse(r.payload)["frame"].get<int>();
            EXPECT_GT(frame, last);
            last = frame;
        }
    }
    // After a clean close the retained status says offline.
    Subscriber late(port, "quarrow/status/#");
    auto status = late.waitFor([](const std::vector<Received>& g) { return !g.empty(); }, 5s);
    ASSERT_EQ(status.size(), 1u);
    EXPECT_TRUE(status[0].retained);
    EXPECT_EQ(status[0].payload, "offline");
}

TEST(MqttDelivery, SettingsThatCannotWorkAreRefusedUpFront) {
    const struct {
        const char* url;
        int qos;
        const char* topic;
        const char* expect;
    } cases[] = {
        {"mqtt://user:secret@127.0.0.1", 1, "q/{source}", "password in the URL"},
        {"http://127.0.0.1", 1, "q/{source}", "give mqtt://"},
        {"mqtt://127.0.0.1:99999", 1, "q/{source}", "port"},
        {"mqtt://", 1, "q/{source}", "no host"},
        {"mqtt://127.0.0.1/topic", 1, "q/{source}", "no path"},
        {"mqtt://127.0.0.1", 3, "q/{source}", "0, 1 or 2"},
        {"mqtt://127.0.0.1", 1, "q/#", "subscriptions"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        MqttSettings s;
        s.url = c.url;
        s.qos = c.qos;
        s.topic = c.topic;
        std::string error;
        EXPECT_EQ(makeMqttTransport(s, error), nullptr);
        EXPECT_NE(error.find(c.expect), std::string::npos) << error;
        EXPECT_EQ(error.find("secret"), std::string::npos) << error;
    }
}

// The broker killed mid-run and started again, with a spool: every record arrives, in
// order per source, repeats only by id; the sink process restarted while the broker is
// down sends what its spool holds.
TEST(MqttDelivery, BrokerKilledMidRunLosesNothing) {
    REQUIRE_PROGRAM("mosquitto");
    test::TempDir dir;
    const int port = test::freePort();
    auto broker = test::makeMosquitto(dir.path(), port);
    std::string error;
    ASSERT_TRUE(broker->start(error)) << error;
    auto sub = std::make_unique<Subscriber>(port, "quarrow/#");
    ASSERT_TRUE(sub->waitSubscribed(1));

    SinkPlan plan;
    MqttSettings m;
    m.url = "mqtt://127.0.0.1:" + std::to_string(port);
    m.statusTopic = "";
    m.ackTimeout = 2.0;
    plan.mqtt.push_back(m);
    plan.options = quickRetries();
    plan.spoolDir = dir.path() + "/spool";
    plan.drainSeconds = 1.0;
    const char* sources[] = {"cam-a", "cam-b"};
    int frame = 0;
    auto publishSome = [&](SinkSet& s, int n) {
        for (int i = 0; i < n; ++i, ++frame) {
            s.publish(frameRecord(sources[frame % 2], frame));
            std::this_thread::sleep_for(2ms);  // a live source's pace
        }
    };
    std::vector<std::string> before;
    {
        SinkSet sinks;
        ASSERT_TRUE(sinks.start(plan, nullptr, error)) << error;
        publishSome(sinks, 100);
        // Killed while records keep coming.
        std::thread killer([&] {
            std::this_thread::sleep_for(50ms);
            broker->kill();
        });
        publishSome(sinks, 200);
        killer.join();
        publishSome(sinks, 100);
        before = frameIds(sub->waitFor([](const std::vector<Received>&) { return false; }, 200ms));
        // The service stops while the broker is away: what waits stays in the spool.
        sinks.close();
        EXPECT_EQ(sinks.lost(), 0u);
        EXPECT_GT(sinks.sinks()[0]->counters().spoolMessages, 0u);
    }
    ASSERT_TRUE(broker->start(error)) << error;
    ASSERT_TRUE(sub->waitSubscribed(2));
    {
        SinkSet sinks;
        ASSERT_TRUE(sinks.start(plan, nullptr, error)) << error;
        publishSome(sinks, 50);
        auto got = sub->waitFor(
            [&](const std::vector<Received>& g) { return distinctCount(frameIds(g)) >= 450; });
        sinks.close();
        EXPECT_EQ(sinks.lost(), 0u);
    }
    const auto got = sub->waitFor([](const std::vector<Received>&) { return false; }, 100ms);
    // Every frame, none missing; repeats only as a whole message with the same id.
    std::map<std::string, std::vector<int>> perSource;
    std::map<std::string, std::string> payloadOf;
    for (const Received& r : got) {
        const nlohmann::json j = nlohmann::json::parse(r.payload);
        const std::string id = j["id"];
        if (payloadOf.count(id) != 0) {
            EXPECT_EQ(payloadOf[id], r.payload);
            continue;  // a repeat, dropped by id as a consumer would
        }
        payloadOf[id] = r.payload;
        perSource[j["source"]].push_back(j["frame"]);
    }
    ASSERT_EQ(payloadOf.size(), 450u) << "records before the restart: " << before.size();
    for (const auto& [source, frames] : perSource) {
        SCOPED_TRACE(source);
        EXPECT_TRUE(std::is_sorted(frames.begin(), frames.end()));
        EXPECT_EQ(frames.size(), 225u);
    }
}

TEST(WebhookDelivery, RetriesA500ThenDeliversOnceSignedAndDropsA400) {
    httplib::Server server;
    std::mutex mutex;
    std::vector<std::string> bodies;
    std::vector<std::string> signatures;
    std::atomic<int> requests{0};
    server.Post("/hook", [&](const httplib::Request& req, httplib::Response& res) {
        const int n = requests++;
        if (n == 0) {
            res.status = 500;  // the first try fails
            return;
        }
        if (req.body.find("\"frame\":5,") != std::string::npos) {
            res.status = 400;  // refused for good
            return;
        }
        std::lock_guard<std::mutex> lock(mutex);
        bodies.push_back(req.body);
        signatures.push_back(req.get_header_value("X-Quarrow-Signature"));
        EXPECT_EQ(req.get_header_value("Content-Type"), "application/json");
        EXPECT_EQ(req.get_header_value("X-Quarrow-Event-Id"),
                  nlohmann::json::parse(req.body)["id"].get<std::string>());
    });
    server.set_keep_alive_timeout(1);
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });

    SinkPlan plan;
    WebhookSettings w;
    w.url = "http://127.0.0.1:" + std::to_string(port) + "/hook";
    w.secret = "k3y";
    plan.webhooks.push_back(w);
    plan.options = quickRetries();
    SinkSet sinks;
    std::string error;
    ASSERT_TRUE(sinks.start(plan, nullptr, error)) << error;
    for (int i = 0; i < 10; ++i) {
        sinks.publish(frameRecord("cam", i));
    }
    sinks.close();
    server.stop();
    serving.join();

    ASSERT_EQ(bodies.size(), 9u);
    for (size_t i = 0; i < bodies.size(); ++i) {
        const int frame = nlohmann::json::parse(bodies[i])["frame"];
        EXPECT_EQ(frame, static_cast<int>(i < 5 ? i : i + 1));
        EXPECT_EQ(signatures[i], webhookSignature("k3y", bodies[i]));
    }
    const SinkCounters c = sinks.sinks()[0]->counters();
    EXPECT_EQ(c.delivered, 9u);
    EXPECT_EQ(c.failed, 1u);
    EXPECT_EQ(c.retries, 1u);
    EXPECT_EQ(requests.load(), 11);  // 500, then 10 once each: the 400 is not retried
}

TEST(WebhookDelivery, SignatureIsTheStandardHmacSha256) {
    // RFC 4231, test case 2.
    EXPECT_EQ(webhookSignature("Jefe", "what do ya want for nothing?"),
              "sha256=5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(RedisDelivery, XaddsEachRecordInOrderTrimmed) {
    REQUIRE_PROGRAM("redis-server");
    test::TempDir dir;
    const int port = test::freePort();
    auto redis = test::makeRedis(dir.path(), port);
    std::string error;
    ASSERT_TRUE(redis->start(error)) << error;

    SinkPlan plan;
    RedisSettings r;
    r.url = "redis://127.0.0.1:" + std::to_string(port);
    r.stream = "q:{source}";
    r.maxLen = 1000;
    plan.redis.push_back(r);
    plan.options = quickRetries();
    SinkSet sinks;
    ASSERT_TRUE(sinks.start(plan, nullptr, error)) << error;
    for (int i = 0; i < 3000; ++i) {
        sinks.publish(frameRecord("gate", i));
    }
    sinks.close();
    EXPECT_EQ(sinks.lost(), 0u);

    redisContext* ctx = redisConnect("127.0.0.1", port);
    ASSERT_TRUE(ctx != nullptr && ctx->err == 0);
    auto* len = static_cast<redisReply*>(redisCommand(ctx, "XLEN q:gate"));
    // MAXLEN ~ trims whole nodes: about the bound, never the whole stream.
    EXPECT_GE(len->integer, 1000);
    EXPECT_LT(len->integer, 3000);
    freeReplyObject(len);
    auto* range = static_cast<redisReply*>(redisCommand(ctx, "XRANGE q:gate - +"));
    ASSERT_EQ(range->type, REDIS_REPLY_ARRAY);
    int last = -1;
    for (size_t e = 0; e < range->elements; ++e) {
        const redisReply* fields = range->element[e]->element[1];
        std::map<std::string, std::string> f;
        for (size_t k = 0; k + 1 < fields->elements; k += 2) {
            f[fields->element[k]->str] = fields->element[k + 1]->str;
        }
        const nlohmann::json body = nlohmann::json::parse(f["data"]);
        EXPECT_EQ(f["id"], body["id"].get<std::string>());
        EXPECT_EQ(f["source"], "gate");
        EXPECT_EQ(f["type"], "frame");
        EXPECT_EQ(body["frame"].get<int>(),
                  last + 1 + (last < 0 ? 3000 - static_cast<int>(range->elements) : 0));
        last = body["frame"];
    }
    EXPECT_EQ(last, 2999);
    freeReplyObject(range);
    redisFree(ctx);
}

}  // namespace
}  // namespace service
}  // namespace quarrow
