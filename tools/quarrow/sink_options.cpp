#include "sink_options.h"

#include <cctype>
#include <memory>

#include <quarrow/service/sink_url.h>

#include "app.h"
#include "runs.h"

namespace quarrow {
namespace cli {

bool parseByteSize(const std::string& text, uint64_t& bytes) {
    if (text.empty() || text.size() > 24) {
        return false;
    }
    uint64_t value = 0;
    size_t i = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        if (value > (UINT64_MAX - 9) / 10) {
            return false;
        }
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    if (i == 0) {
        return false;
    }
    int shift = 0;
    if (i < text.size()) {
        const char unit = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
        shift = unit == 'K' ? 10 : unit == 'M' ? 20 : unit == 'G' ? 30 : unit == 'T' ? 40 : -1;
        ++i;
        if (i < text.size() && (text[i] == 'B' || text[i] == 'b')) {
            ++i;
        }
        if (shift < 0 || i != text.size()) {
            return false;
        }
    }
    if (shift > 0 && value > (UINT64_MAX >> shift)) {
        return false;
    }
    bytes = value << shift;
    return true;
}

void addSinkOptions(CLI::App* sub, SinkCli& s) {
    const char* group = "Delivery (each record also as one message to these)";
    sub->add_option("--mqtt", s.mqtt,
                    "Publish each record to an MQTT broker: mqtt://host[:1883] or "
                    "mqtts://host[:8883] (repeatable)")
        ->type_name("URL")
        ->allow_extra_args(false)
        ->group(group);
    sub->add_option("--webhook", s.webhooks,
                    "POST each record as JSON to an http:// or https:// URL (repeatable)")
        ->type_name("URL")
        ->allow_extra_args(false)
        ->group(group);
    sub->add_option("--redis", s.redis,
                    "XADD each record to a Redis stream: redis://host[:6379][/db] (repeatable)")
        ->type_name("URL")
        ->allow_extra_args(false)
        ->group(group);
    sub->add_option("--spool", s.spoolDir,
                    "Keep what a sink cannot deliver in DIR (one folder per sink) and send it, "
                    "in order, when the sink is back, also after a restart")
        ->type_name("DIR")
        ->group(group);
    sub->add_option("--spool-size", s.spoolSize,
                    "Most each sink's spool holds (K, M, G suffixes); past it the oldest "
                    "messages are dropped and counted")
        ->type_name("BYTES")
        ->capture_default_str()
        ->group(group);
    sub->add_option("--sink-drain", s.drainSeconds,
                    "Seconds to go on delivering at the end of the run before what is left "
                    "goes to the spool")
        ->check(CLI::Range(0.0, 3600.0))
        ->capture_default_str()
        ->group(group);
    sub->add_option("--mqtt-topic", s.mqttSettings.topic,
                    "Topic of each message; {source} and {type} (frame, track, or the event) "
                    "are filled in")
        ->capture_default_str()
        ->group(group);
    sub->add_option("--mqtt-qos", s.mqttSettings.qos, "MQTT quality of service: 0, 1 or 2")
        ->check(CLI::Range(0, 2))
        ->capture_default_str()
        ->group(group);
    sub->add_option("--mqtt-status-topic", s.mqttSettings.statusTopic,
                    "Retained online/offline topic (the last will says offline); {client} is "
                    "the client id; empty: none")
        ->capture_default_str()
        ->group(group);
    sub->add_option("--mqtt-client-id", s.mqttSettings.clientId,
                    "MQTT client id (default: quarrow-<host>-<pid>)")
        ->group(group);
    sub->add_option("--mqtt-user", s.mqttSettings.username, "MQTT user name")->group(group);
    sub->add_option("--mqtt-password-file", s.mqttPasswordFile,
                    "File holding the MQTT password (else QUARROW_MQTT_PASSWORD)")
        ->type_name("FILE")
        ->group(group);
    sub->add_option("--mqtt-ca", s.mqttSettings.caFile,
                    "CA certificates for mqtts:// (default: the system's)")
        ->type_name("FILE")
        ->group(group);
    sub->add_option("--mqtt-cert", s.mqttSettings.certFile, "Client certificate for mqtts://")
        ->type_name("FILE")
        ->group(group);
    sub->add_option("--mqtt-key", s.mqttSettings.keyFile, "Client key for mqtts://")
        ->type_name("FILE")
        ->group(group);
    sub->add_option("--webhook-timeout", s.webhookSettings.timeout,
                    "Seconds a webhook request may take before it is retried")
        ->check(CLI::Range(0.001, 3600.0))
        ->capture_default_str()
        ->group(group);
    sub->add_option("--webhook-secret-file", s.webhookSecretFile,
                    "File holding the key of the X-Quarrow-Signature HMAC-SHA256 header (else "
                    "QUARROW_WEBHOOK_SECRET; neither: unsigned)")
        ->type_name("FILE")
        ->group(group);
    sub->add_option("--redis-stream", s.redisSettings.stream,
                    "Stream key; {source} and {type} are filled in")
        ->capture_default_str()
        ->group(group);
    sub->add_option("--redis-maxlen", s.redisSettings.maxLen,
                    "Trim the stream to about this many entries (0: never)")
        ->check(CLI::Range(0LL, 1000000000000LL))
        ->capture_default_str()
        ->group(group);
    sub->add_option("--redis-password-file", s.redisPasswordFile,
                    "File holding the Redis password (else QUARROW_REDIS_PASSWORD)")
        ->type_name("FILE")
        ->group(group);
}

bool makeSinkPlan(const SinkCli& s, service::SinkPlan& plan, std::string& error) {
    plan = service::SinkPlan();
    std::string mqttPassword, webhookSecret, redisPassword;
    if ((!s.mqtt.empty() &&
         !service::readSecret(s.mqttPasswordFile, "QUARROW_MQTT_PASSWORD", mqttPassword, error)) ||
        (!s.webhooks.empty() && !service::readSecret(s.webhookSecretFile, "QUARROW_WEBHOOK_SECRET",
                                                     webhookSecret, error)) ||
        (!s.redis.empty() && !service::readSecret(s.redisPasswordFile, "QUARROW_REDIS_PASSWORD",
                                                  redisPassword, error))) {
        return false;
    }
    for (const std::string& url : s.mqtt) {
        service::MqttSettings m = s.mqttSettings;
        m.url = url;
        m.password = mqttPassword;
        plan.mqtt.push_back(m);
    }
    for (const std::string& url : s.webhooks) {
        service::WebhookSettings w = s.webhookSettings;
        w.url = url;
        w.secret = webhookSecret;
        plan.webhooks.push_back(w);
    }
    for (const std::string& url : s.redis) {
        service::RedisSettings r = s.redisSettings;
        r.url = url;
        r.password = redisPassword;
        plan.redis.push_back(r);
    }
    plan.spoolDir = s.spoolDir;
    if (!parseByteSize(s.spoolSize, plan.spoolBytes) || plan.spoolBytes < (1u << 20)) {
        error = "--spool-size: '" + s.spoolSize +
                "' is not accepted: give bytes from 1M up, e.g. 512M or 2G";
        return false;
    }
    plan.drainSeconds = s.drainSeconds;
    return true;
}

namespace {

std::unique_ptr<service::SinkSet> g_recordSinks;

}  // namespace

int startRecordSinks(const SinkCli& s, Reporter& rep) {
    service::SinkPlan plan;
    std::string error;
    if (!makeSinkPlan(s, plan, error)) {
        rep.message(error);
        return kExitUsage;
    }
    if (plan.empty()) {
        if (!s.spoolDir.empty()) {
            rep.message("--spool: give a sink (--mqtt, --webhook or --redis) to spool for");
            return kExitUsage;
        }
        return kExitOk;
    }
    auto sinks = std::make_unique<service::SinkSet>();
    if (!sinks->start(plan, sinkNoteCollector(), error)) {
        rep.message(error);
        return error.rfind("--", 0) == 0 ? kExitUsage : kExitFailed;
    }
    g_recordSinks = std::move(sinks);
    setRecordSinks(g_recordSinks.get(), &rep);
    return kExitOk;
}

int closeRecordSinks(int status) {
    if (!g_recordSinks) {
        return status;
    }
    // The run's reporter is gone: plain lines from here on.
    Reporter plain(false);
    setRecordSinks(nullptr, &plain);
    g_recordSinks->close();
    flushSinkNotes();
    for (const std::string& line : g_recordSinks->summary()) {
        plain.message(line);
    }
    const uint64_t lost = g_recordSinks->lost();
    g_recordSinks.reset();
    setRecordSinks(nullptr, nullptr);
    if (lost > 0) {
        plain.message(std::to_string(lost) +
                      " messages could be neither delivered nor kept (said above)");
        return status == kExitOk || status == kExitSkipped ? kExitFailed : status;
    }
    return status;
}

}  // namespace cli
}  // namespace quarrow
