#pragma once

// Messages appended to a Redis stream (hiredis): one XADD per message, trimmed with
// MAXLEN ~, the fields id, source, type and data (the JSON body). Batches go in one
// pipeline; a message counts as delivered once Redis has answered with its entry id.

#include <memory>
#include <string>

#include <quarrow/service/sink.h>

namespace quarrow {
namespace service {

struct RedisSettings {
    std::string url;  // redis://[user@]host[:6379][/db]
    // {source} and {type} are replaced by the message's (made safe for keys).
    std::string stream = "quarrow:events";
    long long maxLen = 100000;  // approximate length kept (0: no trimming)
    std::string password;
    double timeout = 5.0;  // seconds per connect and per answer
};

std::unique_ptr<SinkTransport> makeRedisTransport(const RedisSettings& settings,
                                                  std::string& error);

}  // namespace service
}  // namespace quarrow
