#pragma once

// The sinks of one run: each record goes to every sink as one message with one id.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <quarrow/service/mqtt_sink.h>
#include <quarrow/service/redis_sink.h>
#include <quarrow/service/sink.h>
#include <quarrow/service/webhook_sink.h>

namespace quarrow {
namespace service {

// What a run asks for: the sinks, and the settings they share.
struct SinkPlan {
    std::vector<MqttSettings> mqtt;
    std::vector<WebhookSettings> webhooks;
    std::vector<RedisSettings> redis;
    // Each sink spools into a folder of its own below this one (empty: no spool).
    std::string spoolDir;
    uint64_t spoolBytes = 1ull << 30;
    SinkOptions options;  // queue bounds, batch, back-off (spoolDir/spoolBytes set per sink)
    // Seconds to go on delivering at the end of a run before what is left is spooled.
    double drainSeconds = 10.0;

    bool empty() const { return mqtt.empty() && webhooks.empty() && redis.empty(); }
};

class SinkSet {
  public:
    // Makes the transports and starts the sinks; false with the reason in error (a bad
    // URL, a spool that cannot be opened), nothing started then.
    bool start(const SinkPlan& plan, Sink::MessageFn onMessage, std::string& error);
    // Delivers what is queued for up to the plan's drain time, spools the rest, stops.
    void close();
    ~SinkSet() { close(); }

    bool empty() const { return m_sinks.empty(); }
    // One message for the record, to every sink.
    void publish(const nlohmann::ordered_json& record);
    void publish(const SinkMessage& m);

    const std::vector<std::unique_ptr<Sink>>& sinks() const { return m_sinks; }
    // Messages lost by some sink (dropped, refused, left without a spool).
    uint64_t lost() const;
    // One line per sink: delivered, spooled, failed, dropped.
    std::vector<std::string> summary() const;

  private:
    std::vector<std::unique_ptr<Sink>> m_sinks;
    std::string m_runId;
    uint64_t m_seq = 0;
    double m_drainSeconds = 10.0;
};

// The spool folder of the sink named name below dir: readable and unique per sink.
std::string sinkSpoolFolder(const std::string& dir, const std::string& name);

}  // namespace service
}  // namespace quarrow
