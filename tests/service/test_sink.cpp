// A sink's queue, thread, back-off and spool, over a transport the test controls.

#include <quarrow/service/sink.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/engine_builders.h"

namespace quarrow {
namespace service {
namespace {

using namespace std::chrono_literals;

// Records what it was given; answers as told per call.
struct Consumer {
    std::mutex mutex;
    std::vector<std::string> received;  // ids, in the order they went through
    std::atomic<int> calls{0};
    std::atomic<bool> away{false};
    std::atomic<bool> hang{false};  // blocks every send while set
    std::string refuseId;           // this id is refused for good
};

class FakeTransport : public SinkTransport {
  public:
    explicit FakeTransport(Consumer& c) : m_c(c) {}
    std::string name() const override { return "fake://consumer"; }
    SendResult send(const std::vector<SinkMessage>& batch) override {
        ++m_c.calls;
        while (m_c.hang) {
            std::this_thread::sleep_for(1ms);
        }
        SendResult r;
        if (m_c.away) {
            r.status = SendStatus::kRetry;
            r.error = "away";
            return r;
        }
        std::lock_guard<std::mutex> lock(m_c.mutex);
        for (const SinkMessage& m : batch) {
            if (m.id == m_c.refuseId) {
                r.status = SendStatus::kRejected;
                r.error = "HTTP 400";
                return r;
            }
            m_c.received.push_back(m.id);
            ++r.delivered;
        }
        return r;
    }

  private:
    Consumer& m_c;
};

SinkMessage message(int i) {
    return SinkMessage{"m" + std::to_string(i), "cam", "frame",
                       "{\"n\":" + std::to_string(i) + "}"};
}

std::vector<std::string> ids(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) {
        out.push_back("m" + std::to_string(i));
    }
    return out;
}

SinkOptions fastRetries() {
    SinkOptions o;
    o.minBackoff = 0.01;
    o.maxBackoff = 0.05;
    o.batch = 8;
    return o;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

TEST(Sink, AHungConsumerNeverHoldsUpPublishing) {
    Consumer c;
    c.hang = true;
    SinkOptions o = fastRetries();
    o.queueMessages = 100;
    Sink sink(std::make_unique<FakeTransport>(c), o, nullptr);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 5000; ++i) {
        sink.publish(message(i));
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 2s);  // far above what queuing takes; a blocked publish would hang here
    const SinkCounters k = sink.counters();
    EXPECT_EQ(k.produced, 5000u);
    EXPECT_LE(k.queued, 100u);
    EXPECT_GE(k.dropped, 5000u - 100u - o.batch);
    c.hang = false;
    sink.close(5.0);
    // The newest survive, in order; what was dropped is counted as lost.
    std::lock_guard<std::mutex> lock(c.mutex);
    ASSERT_FALSE(c.received.empty());
    EXPECT_EQ(c.received.back(), "m4999");
    EXPECT_EQ(sink.lost(), 5000u - c.received.size());
}

TEST(Sink, RetriesInOrderAfterAnOutageAndSkipsARefusal) {
    Consumer c;
    c.away = true;
    c.refuseId = "m7";
    std::vector<std::string> notes;
    std::mutex notesMutex;
    Sink sink(std::make_unique<FakeTransport>(c), fastRetries(), [&](const std::string& n) {
        std::lock_guard<std::mutex> lock(notesMutex);
        notes.push_back(n);
    });
    for (int i = 0; i < 20; ++i) {
        sink.publish(message(i));
    }
    ASSERT_TRUE(waitUntil([&] { return c.calls >= 3; }));
    c.away = false;
    for (int i = 20; i < 30; ++i) {
        sink.publish(message(i));
    }
    ASSERT_TRUE(waitUntil([&] { return sink.counters().delivered == 29; }));
    sink.close(1.0);
    std::vector<std::string> expected = ids(0, 30);
    expected.erase(expected.begin() + 7);
    EXPECT_EQ(c.received, expected);
    const SinkCounters k = sink.counters();
    EXPECT_EQ(k.failed, 1u);
    EXPECT_GE(k.retries, 3u);
    EXPECT_EQ(sink.lost(), 1u);
    // The outage is said once, not once per try.
    size_t outageNotes = 0;
    for (const std::string& n : notes) {
        outageNotes += n.find("cannot deliver") != std::string::npos;
    }
    EXPECT_EQ(outageNotes, 1u);
}

TEST(Sink, BackOffGrowsAndStaysBounded) {
    Consumer c;
    c.away = true;
    SinkOptions o;
    o.minBackoff = 0.02;
    o.maxBackoff = 0.08;
    Sink sink(std::make_unique<FakeTransport>(c), o, nullptr);
    sink.publish(message(0));
    std::this_thread::sleep_for(1000ms);
    sink.close(0.0);
    // 0.02 + 0.04 + 0.08 + 0.08 ...: about 12 tries in a second; no busy loop, no stall.
    EXPECT_GE(c.calls.load(), 6);
    EXPECT_LE(c.calls.load(), 16);
}

TEST(Sink, SpoolKeepsWhatWaitsAcrossARestartAndSendsItFirst) {
    test::TempDir dir;
    Consumer c;
    c.away = true;
    SinkOptions o = fastRetries();
    o.spoolDir = dir.path() + "/spool";
    {
        Sink sink(std::make_unique<FakeTransport>(c), o, nullptr);
        for (int i = 0; i < 50; ++i) {
            sink.publish(message(i));
        }
        ASSERT_TRUE(waitUntil([&] { return sink.counters().spoolMessages == 50; }));
        sink.close(0.2);
        EXPECT_EQ(sink.lost(), 0u);
    }
    c.away = false;
    Sink again(std::make_unique<FakeTransport>(c), o, nullptr);
    for (int i = 50; i < 60; ++i) {
        again.publish(message(i));
    }
    ASSERT_TRUE(waitUntil([&] { return again.counters().delivered == 60; }));
    again.close(1.0);
    EXPECT_EQ(c.received, ids(0, 60));
    EXPECT_EQ(again.counters().spoolMessages, 0u);
}

TEST(Sink, WhatComesInDuringALongBackOffReachesTheSpoolWithinSeconds) {
    test::TempDir dir;
    Consumer c;
    c.away = true;
    SinkOptions o;
    o.minBackoff = 20.0;  // one failed try, then a long wait
    o.maxBackoff = 20.0;
    o.spoolDir = dir.path() + "/spool";
    Sink sink(std::make_unique<FakeTransport>(c), o, nullptr);
    sink.publish(message(0));
    ASSERT_TRUE(waitUntil([&] { return c.calls >= 1; }));
    for (int i = 1; i < 40; ++i) {
        sink.publish(message(i));
    }
    // A crash now would lose only what is still in memory: nothing, within a few seconds.
    EXPECT_TRUE(waitUntil([&] { return sink.counters().spoolMessages == 40; }, 5s));
    sink.close(0.0);
    EXPECT_EQ(sink.lost(), 0u);
}

}  // namespace
}  // namespace service
}  // namespace quarrow
