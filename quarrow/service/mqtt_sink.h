#pragma once

// Messages to an MQTT broker (libmosquitto): one publish per message on a topic made
// from a template, at QoS 0, 1 or 2, a message counting as delivered once the broker has
// acknowledged it (QoS 1 and 2). A retained status topic says "online" while connected;
// the broker says "offline" there (the last will) when the connection drops.

#include <memory>
#include <string>

#include <quarrow/service/sink.h>

namespace quarrow {
namespace service {

struct MqttSettings {
    std::string url;  // mqtt://host[:1883] or mqtts://host[:8883]
    // {source} and {type} are replaced by the message's (made safe for topics).
    std::string topic = "quarrow/{source}/{type}";
    int qos = 1;
    // Retained "online"/"offline"; {client} is the client id. Empty: no status topic.
    std::string statusTopic = "quarrow/status/{client}";
    std::string clientId;  // empty: quarrow-<host name>-<process id>
    std::string username;  // the URL's user when empty
    std::string password;
    // TLS (mqtts://): the CA file (empty: the system's), an optional client certificate.
    std::string caFile;
    std::string certFile;
    std::string keyFile;
    int keepAlive = 30;        // seconds
    double ackTimeout = 10.0;  // seconds to wait for the broker's acknowledgements
};

// Checks the settings (URL, QoS, TLS files) and makes the transport; connects in the
// background. Null with the reason in error.
std::unique_ptr<SinkTransport> makeMqttTransport(const MqttSettings& settings, std::string& error);

// The topic of m under a template.
std::string mqttTopic(const std::string& pattern, const SinkMessage& m);

}  // namespace service
}  // namespace quarrow
