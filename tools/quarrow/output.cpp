#include "output.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quarrow {
namespace cli {

unsigned ensureStandardDescriptors() {
    unsigned closed = 0;
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        closed |= 1u << fd;
        // open() takes the lowest free number, which is fd unless a lower one is free too;
        // those were handled first.
        const int opened = open("/dev/null", O_RDWR);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
    return closed;
}

namespace {

ssize_t systemWrite(int fd, const void* data, size_t size) {
    return ::write(fd, data, size);
}

// Blocks the signals that end a process by default (keyboard, hang-up, kill requests)
// for its lifetime; a pending one is delivered when the previous mask comes back.
class HoldTermination {
  public:
    explicit HoldTermination(bool active) : m_active(active) {
        if (!m_active) {
            return;
        }
        sigset_t set;
        sigemptyset(&set);
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
            sigaddset(&set, s);
        }
        m_active = pthread_sigmask(SIG_BLOCK, &set, &m_previous) == 0;
    }
    ~HoldTermination() {
        if (m_active) {
            pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
        }
    }
    HoldTermination(const HoldTermination&) = delete;
    HoldTermination& operator=(const HoldTermination&) = delete;

  private:
    bool m_active;
    sigset_t m_previous;
};

}  // namespace

LineWriter::LineWriter(int fd, WriteFn write)
    : m_fd(fd), m_write(write != nullptr ? write : systemWrite) {
    struct stat st;
    m_regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

bool LineWriter::writeLine(const std::string& line, std::string& error) {
    const HoldTermination hold(m_regular);
    // Where this line starts: the end of the last complete line. With O_APPEND the
    // writes go to the end of the file whatever the offset says.
    off_t start = -1;
    if (m_regular) {
        const int flags = fcntl(m_fd, F_GETFL);
        struct stat st;
        if (flags != -1 && (flags & O_APPEND) != 0) {
            start = fstat(m_fd, &st) == 0 ? st.st_size : -1;
        } else {
            start = lseek(m_fd, 0, SEEK_CUR);
        }
    }
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = m_write(m_fd, line.data() + done, line.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A write of 0 bytes for a non-empty buffer makes no progress: treat it as full.
        const int err = n < 0 ? errno : ENOSPC;
        error = std::strerror(err);
        if (m_regular && start >= 0 && done > 0) {
            // Cut off the part of the line that got out, but only when it is the end of
            // the file: bytes past it belong to someone else.
            struct stat st;
            if (fstat(m_fd, &st) == 0 && st.st_size == start + static_cast<off_t>(done)) {
                if (ftruncate(m_fd, start) == 0) {
                    lseek(m_fd, start, SEEK_SET);
                } else {
                    error += std::string("; the partial line could not be removed: ") +
                             std::strerror(errno);
                }
            }
        }
        return false;
    }
    return true;
}

}  // namespace cli
}  // namespace quarrow
