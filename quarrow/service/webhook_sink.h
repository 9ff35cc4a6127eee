#pragma once

// Messages POSTed to a web service (libcurl), one JSON body per message. 2xx delivers;
// 408, 429, 5xx, timeouts and connection failures are retried with back-off (honouring
// Retry-After); any other status is a refusal for good, logged and not retried. With a
// secret, each request carries X-Quarrow-Signature: sha256=<hex HMAC-SHA256 of the
// body>; every request carries X-Quarrow-Event-Id with the message id.

#include <memory>
#include <string>

#include <quarrow/service/sink.h>

namespace quarrow {
namespace service {

struct WebhookSettings {
    std::string url;        // http:// or https://
    double timeout = 10.0;  // seconds for the whole request
    std::string secret;     // HMAC key; empty: no signature
    std::string caFile;     // https: the CA file (empty: the system's)
};

std::unique_ptr<SinkTransport> makeWebhookTransport(const WebhookSettings& settings,
                                                    std::string& error);

// "sha256=" and the hexadecimal HMAC-SHA256 of body under key.
std::string webhookSignature(const std::string& key, const std::string& body);

}  // namespace service
}  // namespace quarrow
