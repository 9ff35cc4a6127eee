#pragma once

// An on-disk first-in first-out store of messages a sink could not deliver yet, bounded
// in bytes. Messages are appended to numbered segment files (one JSON line each); the
// read position is kept in a cursor file, so a restarted process goes on where the last
// one stopped. When the bound is reached the oldest segment is dropped whole and its
// messages are counted. One process at a time: the folder is locked while open.
//
// What it promises: a message appended survives the process (a crash included; a power
// loss only what the system has written out); messages come back in the order appended;
// a message handed out and not yet consumed comes back again after a restart (so a
// consumer may see it twice, by the same id). A line that cannot be read back (a torn
// write, a damaged file) is skipped and counted, never handed out.

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include <quarrow/service/sink_message.h>

namespace quarrow {
namespace service {

class Spool {
  public:
    // maxBytes: the most the segments may hold (at least 64 KiB is used).
    Spool(std::string dir, uint64_t maxBytes);
    ~Spool();
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;

    // Creates the folder (mode 0700) if needed, locks it and reads what it holds. False
    // with the reason in error (not a folder, not writable, locked by another process).
    // Damage found (a torn last line, a cursor past its segment) is mended and said in
    // notes.
    bool open(std::string& error, std::vector<std::string>* notes = nullptr);

    // Appends m, dropping the oldest segments first when the bound would be passed.
    bool append(const SinkMessage& m, std::string& error);
    // Up to max messages from the front, oldest first, without consuming them.
    bool peek(size_t max, std::vector<SinkMessage>& out, std::string& error);
    // Consumes the first n messages (those peek gave) and records the new position.
    bool consume(size_t n, std::string& error);

    bool empty() const { return m_messages == 0; }
    uint64_t messages() const { return m_messages; }
    // Bytes held and not yet consumed.
    uint64_t bytes() const;
    // Messages dropped by the bound, and lines skipped as unreadable, since open.
    uint64_t dropped() const { return m_dropped; }
    uint64_t unreadable() const { return m_unreadable; }

    // The longest line read back; a longer one counts as damage.
    static constexpr size_t kMaxLine = 16u << 20;

  private:
    struct Segment {
        uint64_t seq;
        uint64_t bytes;     // file size
        uint64_t messages;  // lines in it
    };
    std::string segmentPath(uint64_t seq) const;
    bool writeCursor(std::string& error);
    void dropOldest();
    bool startSegment(std::string& error);

    std::string m_dir;
    uint64_t m_maxBytes;
    uint64_t m_segmentBytes;
    int m_lockFd = -1;
    int m_writeFd = -1;  // the last segment, open for appending
    std::deque<Segment> m_segments;
    // The read position: in the first segment, at this offset after this many lines.
    uint64_t m_offset = 0;
    uint64_t m_consumedInFirst = 0;
    uint64_t m_messages = 0;
    uint64_t m_dropped = 0;
    uint64_t m_unreadable = 0;
};

}  // namespace service
}  // namespace quarrow
