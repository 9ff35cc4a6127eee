/*
 * Runs several sinks as one: start builds them from a plan, publish hands each of them the same
 * message, and close drains them in parallel. A record gets its id once, before it is handed out,
 * so the consumers agree on it. The sinks stay in m_sinks after close, so lost and summary can
 * still be asked for the final counts.
 */
#include <quarrow/service/sink_set.h>

#include <cstdio>

namespace quarrow {
namespace service {

std::string sinkSpoolFolder(const std::string& dir, const std::string& name) {
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (const char c : name) {
        // Hashes the full name, because topicPart maps different names to one text: a/b and a_b
        // both give a_b. The same name must give the same folder on each start, or messages
        // spooled earlier would not be found. The cast keeps bytes above 127 from being
        // sign-extended where char is signed.
        h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    }
    char hex[17];
    std::snprintf(hex, sizeof(hex), "%016llx", static_cast<unsigned long long>(h));
    return dir + "/" + topicPart(name).substr(0, 60) + "-" + hex;
}

bool SinkSet::start(const SinkPlan& plan, Sink::MessageFn onMessage, std::string& error) {
    m_sinks.clear();
    m_runId = newRunId();
    m_drainSeconds = plan.drainSeconds;
    // All transports are made before the first sink, so bad settings return false while no thread
    // is running yet.
    std::vector<std::unique_ptr<SinkTransport>> transports;
    for (const MqttSettings& s : plan.mqtt) {
        transports.push_back(makeMqttTransport(s, error));
        if (!transports.back()) {
            return false;
        }
    }
    for (const WebhookSettings& s : plan.webhooks) {
        transports.push_back(makeWebhookTransport(s, error));
        if (!transports.back()) {
            return false;
        }
    }
    for (const RedisSettings& s : plan.redis) {
        transports.push_back(makeRedisTransport(s, error));
        if (!transports.back()) {
            return false;
        }
    }
    try {
        for (auto& t : transports) {
            SinkOptions o = plan.options;
            if (!plan.spoolDir.empty()) {
                o.spoolDir = sinkSpoolFolder(plan.spoolDir, t->name());
                o.spoolBytes = plan.spoolBytes;
            }
            m_sinks.push_back(std::make_unique<Sink>(std::move(t), o, onMessage));
        }
    } catch (const std::exception& e) {
        error = e.what();
        for (auto& s : m_sinks) {
            // A later sink's spool failed to open; the ones already started are stopped without
            // draining.
            s->close(0.0);
        }
        m_sinks.clear();
        return false;
    }
    return true;
}

void SinkSet::close() {
    // Side by side: each sink drains within the same time.
    std::vector<std::thread> closing;
    // One after the other, three sinks with 10 seconds each could take 30. A second call, as from
    // the destructor, finds the sinks closed and returns quickly.
    for (auto& s : m_sinks) {
        Sink* sink = s.get();
        const double drain = m_drainSeconds;
        closing.emplace_back([sink, drain] { sink->close(drain); });
    }
    for (std::thread& t : closing) {
        t.join();
    }
}

void SinkSet::publish(const nlohmann::ordered_json& record) {
    if (m_sinks.empty()) {
        return;
    }
    // The number advances for records with an id of their own too, so generated ids can have gaps.
    // m_seq has no lock: call this from one thread at a time.
    publish(recordMessage(record, m_runId, m_seq++));
}

void SinkSet::publish(const SinkMessage& m) {
    for (auto& s : m_sinks) {
        s->publish(m);
    }
}

uint64_t SinkSet::lost() const {
    uint64_t n = 0;
    for (const auto& s : m_sinks) {
        // A message lost by two sinks counts twice.
        n += s->lost();
    }
    return n;
}

std::vector<std::string> SinkSet::summary() const {
    std::vector<std::string> lines;
    for (const auto& s : m_sinks) {
        const SinkCounters c = s->counters();
        std::string line = s->name() + ": " + std::to_string(c.delivered) + " of " +
                           std::to_string(c.produced) + " messages delivered";
        if (c.spoolMessages > 0) {
            line += ", " + std::to_string(c.spoolMessages) + " kept in the spool";
        }
        if (c.failed > 0) {
            line += ", " + std::to_string(c.failed) + " refused";
        }
        if (c.dropped > 0) {
            line += ", " + std::to_string(c.dropped) + " dropped";
        }
        lines.push_back(line);
    }
    return lines;
}

}  // namespace service
}  // namespace quarrow
