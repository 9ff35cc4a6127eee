#pragma once

// The parts of a sink's URL (mqtt://, mqtts://, redis://, http://, https://) and the
// secrets a sink reads from a file or the environment, never from the command line.

#include <string>

namespace quarrow {
namespace service {

struct SinkUrl {
    std::string scheme;  // lower case
    std::string user;
    bool hasPassword = false;  // a password in the URL: refused by the sinks
    std::string host;
    int port = 0;      // 0: none given
    std::string path;  // from the first '/' after the host, query included ("" if none)
};

// False with the reason in error for anything but scheme://[user[:password]@]host[:port][/...]
// with a host name or address and a port from 1 to 65535.
bool parseSinkUrl(const std::string& url, SinkUrl& out, std::string& error);

// The URL with any user and password taken out, for messages and metrics.
std::string urlForDisplay(const std::string& url);

// A secret: the file's content (at most 64 KiB, one trailing newline taken off) when
// file is given, else the environment variable's value, else "". False with the reason
// when the file cannot be read or is too long.
bool readSecret(const std::string& file, const char* envName, std::string& secret,
                std::string& error);

}  // namespace service
}  // namespace quarrow
