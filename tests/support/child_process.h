#pragma once

// A program run as a child process, as a user would run it: its standard input from a
// file, its standard output and error into files of a directory, in an environment
// without QUARROW_ENGINE_DIR. For tests that drive the built tools or a server.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace quarrow {
namespace test {

class ChildProcess {
  public:
    // argv[0] is looked up in PATH when it holds no '/'. The output files go into dir.
    ChildProcess(std::vector<std::string> argv, const std::string& dir,
                 const std::string& stdinPath = "/dev/null");
    // Kills the child if it still runs.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    void signal(int sig) const;
    // The exit status (128 + the signal when a signal ended it), or -1 when it still ran
    // after timeout, in which case it is killed.
    int wait(std::chrono::milliseconds timeout);
    // What it has written so far.
    std::string out() const;
    std::string err() const;

  private:
    std::string m_out;
    std::string m_err;
    pid_t m_pid = -1;
    bool m_done = false;
};

// The whole file, or "" when it cannot be read.
std::string readWholeFile(const std::string& path);

}  // namespace test
}  // namespace quarrow
