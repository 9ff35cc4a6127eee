#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

namespace quarrow {
namespace test {

namespace {

std::atomic<int> g_count{0};

}  // namespace

std::string readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

ChildProcess::ChildProcess(std::vector<std::string> argv, const std::string& dir,
                           const std::string& stdinPath) {
    const int n = g_count++;
    m_out = dir + "/child-out" + std::to_string(n);
    m_err = dir + "/child-err" + std::to_string(n);
    // Everything the child needs is built before fork, so that it only calls exec.
    std::vector<char*> ptrs;
    for (std::string& w : argv) {
        ptrs.push_back(w.data());
    }
    ptrs.push_back(nullptr);
    m_pid = fork();
    if (m_pid == 0) {
        const int in = open(stdinPath.c_str(), O_RDONLY);
        const int out = open(m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(m_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0) {
            _exit(127);
        }
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        unsetenv("QUARROW_ENGINE_DIR");
        execvp(ptrs[0], ptrs.data());
        _exit(127);
    }
    m_done = m_pid < 0;
}

ChildProcess::~ChildProcess() {
    if (!m_done) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
}

void ChildProcess::signal(int sig) const {
    if (!m_done) {
        kill(m_pid, sig);
    }
}

int ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (m_pid < 0) {
        return -1;
    }
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!m_done) {
        int ws = 0;
        if (waitpid(m_pid, &ws, WNOHANG) == m_pid) {
            m_done = true;
            return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
        }
        if (std::chrono::steady_clock::now() >= end) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!m_done) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        m_done = true;
    }
    return -1;
}

std::string ChildProcess::out() const {
    return readWholeFile(m_out);
}

std::string ChildProcess::err() const {
    return readWholeFile(m_err);
}

}  // namespace test
}  // namespace quarrow
