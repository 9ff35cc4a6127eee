/*
 * Turns a record into the message the sinks carry, and makes the ids and the key-friendly names
 * that go with it. recordMessage builds an id from the run id and a sequence number when the
 * record brings none of its own.
 */
#include <quarrow/service/sink_message.h>

#include <cstdio>
#include <random>

namespace quarrow {
namespace service {

SinkMessage recordMessage(const nlohmann::ordered_json& record, const std::string& runId,
                          uint64_t seq) {
    SinkMessage m;
    nlohmann::ordered_json body = record;
    if (record.is_object()) {
        const auto id = record.find("id");
        // An empty id counts as missing, since consumers could not tell repeats apart by it.
        if (id != record.end() && id->is_string() && !id->get<std::string>().empty()) {
            m.id = id->get<std::string>();
        }
        const auto source = record.find("source");
        if (source != record.end() && source->is_string()) {
            m.source = source->get<std::string>();
        }
        const auto type = record.find("type");
        const auto track = record.find("track");
        if (type != record.end() && type->is_string()) {
            m.type = type->get<std::string>();
        } else if (track != record.end() && track->is_object()) {
            m.type = "track";
        } else {
            m.type = "frame";
        }
    }
    if (m.id.empty()) {
        m.id = runId + "-" + std::to_string(seq);
        if (body.is_object()) {
            // Replaces an id that is not a string as well: a numeric 7 becomes runId-seq, so body
            // and m.id agree.
            body["id"] = m.id;
        }
    }
    // Indent -1 keeps the text on one line; with replace, invalid UTF-8 becomes U+FFFD where dump
    // would otherwise throw.
    m.body = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    return m;
}

std::string newRunId() {
    std::random_device rd;
    const uint64_t v = (static_cast<uint64_t>(rd()) << 32) ^ rd();
    char text[17];
    std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(v));
    return text;
}

std::string topicPart(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (out.size() >= 120) {
            break;
        }
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        // Works byte by byte, so a two-byte UTF-8 letter becomes two underscores.
        out += keep ? c : '_';
    }
    return out.empty() ? "unknown" : out;
}

}  // namespace service
}  // namespace quarrow
