#pragma once

// Standard descriptors and whole-line output for the JSON Lines stream.

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace quarrow {
namespace cli {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that no file the
// process opens later (an engine, the JSON stream's private copy) takes one of their
// numbers. Call first, before anything opens a file. Returns a bit mask of the
// descriptors that were closed (bit n for descriptor n).
unsigned ensureStandardDescriptors();

// Writes whole lines to a descriptor it does not own: each line goes out as one buffer,
// written until done (short writes and EINTR are retried). When a write fails on a
// regular file, the file is cut back to the end of the last complete line, so a reader
// never finds half a line; on a pipe or terminal nothing can be taken back, and the
// caller stops. Termination signals are held while a line goes to a regular file.
class LineWriter {
  public:
    // The write call, replaceable so tests can fail it midway.
    using WriteFn = ssize_t (*)(int fd, const void* data, size_t size);

    explicit LineWriter(int fd, WriteFn write = nullptr);

    // Writes line (which should end in '\n'). False with the reason (strerror) in error.
    bool writeLine(const std::string& line, std::string& error);

    int fd() const { return m_fd; }

  private:
    int m_fd;
    WriteFn m_write;
    bool m_regular = false;
};

}  // namespace cli
}  // namespace quarrow
