#include "file_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

}  // namespace

std::vector<uint8_t> readRegularFile(const std::string& path, size_t maxBytes) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer before we can refuse it.
    Fd f;
    f.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (f.fd < 0) {
        throw std::runtime_error("cannot open '" + path + "': " + std::strerror(errno));
    }
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) {
        throw std::runtime_error("cannot read '" + path + "': " + std::strerror(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        throw std::runtime_error("cannot read '" + path + "': not a regular file");
    }
    if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > maxBytes) {
        throw std::runtime_error("'" + path + "' is " + std::to_string(st.st_size) +
                                 " bytes, above the limit of " + std::to_string(maxBytes));
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
    size_t used = 0;
    while (used < bytes.size()) {
        const ssize_t got = ::read(f.fd, bytes.data() + used, bytes.size() - used);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            throw std::runtime_error("cannot read '" + path + "': " + std::strerror(errno));
        }
        if (got == 0) {
            break;  // the file shrank while we read it: keep what it holds now
        }
        used += static_cast<size_t>(got);
    }
    bytes.resize(used);
    return bytes;
}
