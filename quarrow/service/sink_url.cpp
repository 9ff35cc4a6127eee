/*
 * Takes sink URLs apart, strips the user part from them for display, and reads secrets from a file
 * or the environment. parseSinkUrl notes that a password was present but does not keep it.
 */
#include <quarrow/service/sink_url.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace quarrow {
namespace service {

bool parseSinkUrl(const std::string& url, SinkUrl& out, std::string& error) {
    out = SinkUrl();
    const size_t colon = url.find("://");
    if (colon == std::string::npos || colon == 0) {
        error = "not a URL (scheme://host:port)";
        return false;
    }
    out.scheme = url.substr(0, colon);
    std::transform(out.scheme.begin(), out.scheme.end(), out.scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string rest = url.substr(colon + 3);
    // The path is cut off first, so that an '@' or ':' in it is not taken for part of the host.
    const size_t slash = rest.find_first_of("/?#");
    std::string authority = rest.substr(0, slash);
    if (slash != std::string::npos) {
        out.path = rest.substr(slash);
    }
    // The last '@' separates, so a user part may itself contain one.
    const size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        std::string userInfo = authority.substr(0, at);
        authority = authority.substr(at + 1);
        const size_t pw = userInfo.find(':');
        out.hasPassword = pw != std::string::npos;
        out.user = userInfo.substr(0, pw);
    }
    std::string portText;
    // An IPv6 address has colons of its own; the brackets show where it ends and the port begins.
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos) {
            error = "unclosed '[' in the host";
            return false;
        }
        out.host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') {
                error = "unexpected text after the host";
                return false;
            }
            portText = authority.substr(close + 2);
        }
    } else {
        const size_t pc = authority.rfind(':');
        out.host = authority.substr(0, pc);
        if (pc != std::string::npos) {
            portText = authority.substr(pc + 1);
        }
    }
    if (out.host.empty()) {
        error = "no host";
        return false;
    }
    for (const char c : out.host) {
        if (std::isspace(static_cast<unsigned char>(c)) ||
            std::iscntrl(static_cast<unsigned char>(c))) {
            error = "a space or control character in the host";
            return false;
        }
    }
    // A colon with nothing after it is an error, while no colon at all leaves the port at its
    // default.
    if (!portText.empty() || (authority.size() > 0 && authority.back() == ':')) {
        long port = 0;
        // At most five digits, so strtol cannot overflow; 99999 gets through here and fails the
        // range check below.
        bool ok = !portText.empty() && portText.size() <= 5;
        for (const char c : portText) {
            ok = ok && c >= '0' && c <= '9';
        }
        if (ok) {
            port = std::strtol(portText.c_str(), nullptr, 10);
        }
        if (!ok || port < 1 || port > 65535) {
            error = "port '" + portText + "' is not a number from 1 to 65535";
            return false;
        }
        out.port = static_cast<int>(port);
    }
    return true;
}

std::string urlForDisplay(const std::string& url) {
    const size_t colon = url.find("://");
    if (colon == std::string::npos) {
        return url;
    }
    const size_t start = colon + 3;
    const size_t end = url.find_first_of("/?#", start);
    const size_t at = url.rfind('@', end == std::string::npos ? url.size() : end);
    if (at == std::string::npos || at < start) {
        return url;
    }
    return url.substr(0, start) + url.substr(at + 1);
}

bool readSecret(const std::string& file, const char* envName, std::string& secret,
                std::string& error) {
    secret.clear();
    // A file name takes precedence: if the file cannot be read, the call fails and does not fall
    // back to the environment.
    if (!file.empty()) {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            error = "cannot read secret file '" + file + "'";
            return false;
        }
        constexpr size_t kMax = 64u << 10;
        // One byte more than allowed, so that a file of exactly 64 KiB passes and a longer one is
        // noticed without reading it all.
        secret.resize(kMax + 1);
        in.read(&secret[0], static_cast<std::streamsize>(secret.size()));
        secret.resize(static_cast<size_t>(in.gcount()));
        if (secret.size() > kMax) {
            secret.clear();
            error = "secret file '" + file + "' is longer than 64 KiB";
            return false;
        }
        // Drops a single line end, as editors add one; further line breaks and spaces remain part
        // of the secret.
        if (!secret.empty() && secret.back() == '\n') {
            secret.pop_back();
            if (!secret.empty() && secret.back() == '\r') {
                secret.pop_back();
            }
        }
        return true;
    }
    if (envName != nullptr) {
        const char* v = std::getenv(envName);
        if (v != nullptr) {
            secret = v;
        }
    }
    // An unset variable is not an error: the secret is then empty, and the caller decides whether
    // that will do.
    return true;
}

}  // namespace service
}  // namespace quarrow
