#pragma once

// Real servers from the system's packages (mosquitto, redis-server) run by a test on
// 127.0.0.1, on a port of their own, stopped (or killed) by the test.

#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace quarrow {
namespace test {

// A TCP port on 127.0.0.1 that nothing listens on right now.
int freePort();
// True once something accepts connections on 127.0.0.1:port, within timeoutMs.
bool waitForPort(int port, int timeoutMs);
// True if program is found in PATH (or the sbin folders, where Debian puts servers).
std::string findProgram(const std::string& name);

class LocalServer {
  public:
    // argv: the program and its arguments, with "{port}" and "{dir}" filled in.
    LocalServer(std::string program, std::vector<std::string> args, std::string dir, int port);
    ~LocalServer();
    // Starts it and waits until it listens; false (with its error output) if it does not.
    bool start(std::string& error);
    // SIGKILL: gone at once, as in a crash.
    void kill();
    int port() const { return m_port; }

  private:
    std::string m_program;
    std::vector<std::string> m_args;
    std::string m_dir;
    int m_port;
    std::unique_ptr<ChildProcess> m_child;
};

// mosquitto on 127.0.0.1:port, anonymous, no persistence; its files in dir.
std::unique_ptr<LocalServer> makeMosquitto(const std::string& dir, int port);
// redis-server on 127.0.0.1:port, nothing saved.
std::unique_ptr<LocalServer> makeRedis(const std::string& dir, int port);

}  // namespace test
}  // namespace quarrow
