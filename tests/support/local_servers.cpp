#include "support/local_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace quarrow {
namespace test {

int freePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof(addr);
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    close(fd);
    return port;
}

bool waitForPort(int port, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        close(fd);
        if (ok) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::string findProgram(const std::string& name) {
    std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    path += ":/usr/sbin:/sbin:/usr/local/sbin";
    size_t start = 0;
    while (start <= path.size()) {
        const size_t colon = std::min(path.find(':', start), path.size());
        const std::string candidate = path.substr(start, colon - start) + "/" + name;
        if (colon > start && access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = colon + 1;
    }
    return "";
}

LocalServer::LocalServer(std::string program, std::vector<std::string> args, std::string dir,
                         int port)
    : m_program(std::move(program)), m_args(std::move(args)), m_dir(std::move(dir)), m_port(port) {}

LocalServer::~LocalServer() {
    kill();
}

bool LocalServer::start(std::string& error) {
    std::vector<std::string> argv{m_program};
    for (std::string a : m_args) {
        for (const auto& [key, value] :
             {std::pair<std::string, std::string>{"{port}", std::to_string(m_port)},
              {"{dir}", m_dir}}) {
            for (size_t at = a.find(key); at != std::string::npos; at = a.find(key)) {
                a.replace(at, key.size(), value);
            }
        }
        argv.push_back(a);
    }
    m_child = std::make_unique<ChildProcess>(argv, m_dir);
    if (!waitForPort(m_port, 10000)) {
        error = m_program + " did not start: " + m_child->err() + m_child->out();
        return false;
    }
    return true;
}

void LocalServer::kill() {
    if (m_child) {
        m_child->signal(SIGKILL);
        m_child->wait(std::chrono::seconds(5));
        m_child.reset();
    }
}

std::unique_ptr<LocalServer> makeMosquitto(const std::string& dir, int port) {
    const std::string conf = dir + "/mosquitto-" + std::to_string(port) + ".conf";
    std::ofstream(conf) << "listener " << port << " 127.0.0.1\n"
                        << "allow_anonymous true\npersistence false\n"
                        << "log_dest stderr\nlog_type error\n";
    return std::make_unique<LocalServer>(findProgram("mosquitto"),
                                         std::vector<std::string>{"-c", conf}, dir, port);
}

std::unique_ptr<LocalServer> makeRedis(const std::string& dir, int port) {
    return std::make_unique<LocalServer>(
        findProgram("redis-server"),
        std::vector<std::string>{"--port", "{port}", "--bind", "127.0.0.1", "--save", "",
                                 "--appendonly", "no", "--dir", "{dir}", "--daemonize", "no"},
        dir, port);
}

}  // namespace test
}  // namespace quarrow
