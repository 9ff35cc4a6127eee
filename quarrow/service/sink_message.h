#pragma once

// One message for the sinks: a record of a run (a frame, a track summary, an event) as
// the JSON text consumers receive, with what the sinks route and deduplicate by.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace quarrow {
namespace service {

struct SinkMessage {
    // Stable for the message's whole life, also across a spool and a restart: a consumer
    // of at-least-once delivery drops repeats by it.
    std::string id;
    // The record's source (a file, camera or stream name) and kind ("frame", "track", or
    // an event's type), for topic and stream names.
    std::string source;
    std::string type;
    // The JSON text sent, one line, holding "id" too.
    std::string body;
};

// The message of one record: its "id" when it has a string one, else runId-seq (which
// is then added to the body as "id"); type from an event's "type", else "track" for a
// track summary (a top-level "track" object), else "frame".
SinkMessage recordMessage(const nlohmann::ordered_json& record, const std::string& runId,
                          uint64_t seq);

// A fresh run id: 16 hexadecimal digits from the system's random source.
std::string newRunId();

// A name for topics and stream keys: letters, digits, '.', '_' and '-' kept, anything
// else (a '/', MQTT's '+' and '#', spaces) as '_', at most 120 characters; "unknown"
// when empty.
std::string topicPart(const std::string& text);

}  // namespace service
}  // namespace quarrow
