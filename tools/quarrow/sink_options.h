#pragma once

// The command line's sink options (--mqtt, --webhook, --redis, --spool and their
// settings), turned into the sinks of a run.

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include <quarrow/service/sink_set.h>

#include "progress.h"

namespace quarrow {
namespace cli {

struct SinkCli {
    std::vector<std::string> mqtt, webhooks, redis;
    service::MqttSettings mqttSettings;
    std::string mqttPasswordFile;
    service::WebhookSettings webhookSettings;
    std::string webhookSecretFile;
    service::RedisSettings redisSettings;
    std::string redisPasswordFile;
    std::string spoolDir;
    std::string spoolSize = "1G";
    double drainSeconds = 10.0;
};

void addSinkOptions(CLI::App* sub, SinkCli& s);

// The plan of the sinks asked for, secrets read; false with the reason in error.
bool makeSinkPlan(const SinkCli& s, service::SinkPlan& plan, std::string& error);

// Starts the run's sinks (none when none is asked for) and hands them to emit. The exit
// status: kExitOk, kExitUsage for a bad option, kExitFailed when a sink cannot start.
int startRecordSinks(const SinkCli& s, Reporter& rep);
// Delivers or spools what the sinks hold, says what each did, and returns status, or
// kExitFailed when a message was lost (dropped, refused, or left without a spool).
int closeRecordSinks(int status);

// "512M", "2G", "100000" (bytes; K, M, G, T in powers of 1024) -> bytes; false if not one.
bool parseByteSize(const std::string& text, uint64_t& bytes);

}  // namespace cli
}  // namespace quarrow
