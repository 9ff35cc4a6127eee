#include <quarrow/service/spool.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

namespace quarrow {
namespace service {

namespace fs = std::filesystem;

namespace {

std::string sysError(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Reads lines of at most Spool::kMaxLine bytes; a longer line is skipped whole and
// reported as too long, so memory stays bounded whatever the file holds.
class LineReader {
  public:
    LineReader(const std::string& path, uint64_t offset) : m_file(std::fopen(path.c_str(), "rb")) {
        if (m_file != nullptr && std::fseek(m_file, static_cast<long>(offset), SEEK_SET) != 0) {
            std::fclose(m_file);
            m_file = nullptr;
        }
        m_pos = offset;
    }
    ~LineReader() {
        if (m_file != nullptr) {
            std::fclose(m_file);
        }
    }
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    bool ok() const { return m_file != nullptr; }
    // False at the end of the file (a last line without '\n' is not a line). tooLong
    // tells a skipped over-long line, whose text is then empty.
    bool next(std::string& line, bool& tooLong) {
        line.clear();
        tooLong = false;
        int c = 0;
        uint64_t start = m_pos;
        while ((c = std::fgetc(m_file)) != EOF) {
            ++m_pos;
            if (c == '\n') {
                return true;
            }
            if (!tooLong) {
                if (line.size() >= Spool::kMaxLine) {
                    tooLong = true;
                    line.clear();
                    line.shrink_to_fit();
                } else {
                    line += static_cast<char>(c);
                }
            }
        }
        m_pos = start;
        return false;
    }
    uint64_t pos() const { return m_pos; }

  private:
    std::FILE* m_file;
    uint64_t m_pos = 0;
};

bool parseLine(const std::string& line, SinkMessage& m) {
    const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object()) {
        return false;
    }
    for (const char* key : {"id", "source", "type", "body"}) {
        const auto it = j.find(key);
        if (it == j.end() || !it->is_string()) {
            return false;
        }
    }
    m.id = j["id"].get<std::string>();
    m.source = j["source"].get<std::string>();
    m.type = j["type"].get<std::string>();
    m.body = j["body"].get<std::string>();
    return !m.id.empty();
}

// The number of a segment file name (16 digits + ".jsonl"), or false.
bool segmentNumber(const std::string& name, uint64_t& seq) {
    if (name.size() != 22 || name.compare(16, 6, ".jsonl") != 0) {
        return false;
    }
    seq = 0;
    for (size_t i = 0; i < 16; ++i) {
        if (name[i] < '0' || name[i] > '9') {
            return false;
        }
        seq = seq * 10 + static_cast<uint64_t>(name[i] - '0');
    }
    return true;
}

}  // namespace

Spool::Spool(std::string dir, uint64_t maxBytes)
    : m_dir(std::move(dir)), m_maxBytes(std::max<uint64_t>(maxBytes, 64u << 10)) {
    // Sixteen segments or more when full, so a drop takes a sixteenth at a time.
    m_segmentBytes = std::max<uint64_t>(m_maxBytes / 16, 4u << 10);
}

Spool::~Spool() {
    if (m_writeFd >= 0) {
        ::fdatasync(m_writeFd);
        ::close(m_writeFd);
    }
    if (m_lockFd >= 0) {
        ::close(m_lockFd);  // releases the lock
    }
}

std::string Spool::segmentPath(uint64_t seq) const {
    char name[32];
    std::snprintf(name, sizeof(name), "%016llu.jsonl", static_cast<unsigned long long>(seq));
    return m_dir + "/" + name;
}

uint64_t Spool::bytes() const {
    uint64_t total = 0;
    for (const Segment& s : m_segments) {
        total += s.bytes;
    }
    return total - m_offset;
}

bool Spool::open(std::string& error, std::vector<std::string>* notes) {
    auto note = [&](const std::string& text) {
        if (notes != nullptr) {
            notes->push_back(text);
        }
    };
    std::error_code ec;
    if (!fs::exists(m_dir, ec)) {
        fs::create_directories(m_dir, ec);
        if (ec) {
            error = "cannot create spool folder '" + m_dir + "': " + ec.message();
            return false;
        }
        ::chmod(m_dir.c_str(), 0700);
    }
    if (!fs::is_directory(m_dir, ec)) {
        error = "spool '" + m_dir + "' is not a folder";
        return false;
    }
    m_lockFd = ::open((m_dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_lockFd < 0) {
        error = sysError("cannot open spool folder '" + m_dir + "'");
        return false;
    }
    if (::flock(m_lockFd, LOCK_EX | LOCK_NB) != 0) {
        error = "spool folder '" + m_dir + "' is in use by another process";
        ::close(m_lockFd);
        m_lockFd = -1;
        return false;
    }

    std::vector<uint64_t> seqs;
    for (const fs::directory_entry& e : fs::directory_iterator(m_dir, ec)) {
        uint64_t seq = 0;
        if (e.is_regular_file(ec) && segmentNumber(e.path().filename().string(), seq)) {
            seqs.push_back(seq);
        }
    }
    if (ec) {
        error = "cannot list spool folder '" + m_dir + "': " + ec.message();
        return false;
    }
    std::sort(seqs.begin(), seqs.end());

    // The cursor: "<segment> <offset>". Anything unreadable starts from the oldest
    // segment: messages may come again, none is skipped.
    uint64_t cursorSeq = 0, cursorOffset = 0;
    bool haveCursor = false;
    {
        std::ifstream in(m_dir + "/cursor");
        unsigned long long a = 0, b = 0;
        if (in >> a >> b) {
            cursorSeq = a;
            cursorOffset = b;
            haveCursor = true;
        }
    }

    for (const uint64_t seq : seqs) {
        const std::string path = segmentPath(seq);
        if (haveCursor && seq < cursorSeq) {
            fs::remove(path, ec);  // consumed; its removal was cut short
            continue;
        }
        Segment s{seq, 0, 0};
        uint64_t lastEnd = 0;
        {
            LineReader r(path, 0);
            if (!r.ok()) {
                error = sysError("cannot read spool file '" + path + "'");
                return false;
            }
            std::string line;
            bool tooLong = false;
            while (r.next(line, tooLong)) {
                ++s.messages;
                lastEnd = r.pos();
            }
        }
        const uint64_t size = fs::file_size(path, ec);
        if (lastEnd < size) {
            // A line cut short by a crash or a full disk: it never counted as spooled.
            if (::truncate(path.c_str(), static_cast<off_t>(lastEnd)) != 0) {
                error = sysError("cannot mend spool file '" + path + "'");
                return false;
            }
            note("spool '" + m_dir + "': an incomplete last line of " + path + " removed (" +
                 std::to_string(size - lastEnd) + " bytes)");
        }
        s.bytes = lastEnd;
        if (s.messages == 0) {
            fs::remove(path, ec);
            continue;
        }
        m_segments.push_back(s);
    }

    m_offset = 0;
    m_consumedInFirst = 0;
    if (haveCursor && !m_segments.empty() && m_segments.front().seq == cursorSeq) {
        // The offset must fall on a line boundary within the segment.
        LineReader r(segmentPath(cursorSeq), 0);
        std::string line;
        bool tooLong = false;
        uint64_t lines = 0;
        bool found = cursorOffset == 0;
        while (!found && r.next(line, tooLong)) {
            ++lines;
            found = r.pos() == cursorOffset;
            if (r.pos() > cursorOffset) {
                break;
            }
        }
        if (found) {
            m_offset = cursorOffset;
            m_consumedInFirst = lines;
        } else {
            note("spool '" + m_dir +
                 "': the read position was damaged; sending from the "
                 "oldest message held (some may come again)");
        }
    }
    m_messages = 0;
    for (const Segment& s : m_segments) {
        m_messages += s.messages;
    }
    m_messages -= m_consumedInFirst;
    if (!m_segments.empty() && m_segments.back().bytes < m_segmentBytes) {
        m_writeFd =
            ::open(segmentPath(m_segments.back().seq).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (m_writeFd < 0) {
            error =
                sysError("cannot write spool file '" + segmentPath(m_segments.back().seq) + "'");
            return false;
        }
    }
    return writeCursor(error);
}

bool Spool::writeCursor(std::string& error) {
    const uint64_t seq = m_segments.empty() ? 0 : m_segments.front().seq;
    const std::string tmp = m_dir + "/cursor.tmp";
    const std::string text = std::to_string(seq) + " " + std::to_string(m_offset) + "\n";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || !writeAll(fd, text.data(), text.size())) {
        error = sysError("cannot write spool cursor in '" + m_dir + "'");
        if (fd >= 0) {
            ::close(fd);
        }
        return false;
    }
    ::close(fd);
    if (std::rename(tmp.c_str(), (m_dir + "/cursor").c_str()) != 0) {
        error = sysError("cannot write spool cursor in '" + m_dir + "'");
        return false;
    }
    return true;
}

bool Spool::startSegment(std::string& error) {
    if (m_writeFd >= 0) {
        ::close(m_writeFd);
        m_writeFd = -1;
    }
    const uint64_t seq = m_segments.empty() ? 1 : m_segments.back().seq + 1;
    const std::string path = segmentPath(seq);
    m_writeFd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_TRUNC | O_CLOEXEC, 0600);
    if (m_writeFd < 0) {
        error = sysError("cannot create spool file '" + path + "'");
        return false;
    }
    m_segments.push_back(Segment{seq, 0, 0});
    return true;
}

void Spool::dropOldest() {
    const Segment s = m_segments.front();
    const uint64_t lost = s.messages - m_consumedInFirst;
    m_dropped += lost;
    m_messages -= lost;
    if (m_segments.size() == 1 && m_writeFd >= 0) {
        ::close(m_writeFd);
        m_writeFd = -1;
    }
    std::error_code ec;
    fs::remove(segmentPath(s.seq), ec);
    m_segments.pop_front();
    m_offset = 0;
    m_consumedInFirst = 0;
}

bool Spool::append(const SinkMessage& m, std::string& error) {
    const nlohmann::json j = {
        {"id", m.id}, {"source", m.source}, {"type", m.type}, {"body", m.body}};
    const std::string line =
        j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    bool dropped = false;
    while (!m_segments.empty() && bytes() + line.size() > m_maxBytes) {
        dropOldest();
        dropped = true;
    }
    if (dropped && !writeCursor(error)) {
        return false;
    }
    if (m_writeFd < 0 || m_segments.back().bytes >= m_segmentBytes) {
        if (!startSegment(error)) {
            return false;
        }
    }
    Segment& last = m_segments.back();
    if (!writeAll(m_writeFd, line.data(), line.size())) {
        error = sysError("cannot write spool file '" + segmentPath(last.seq) + "'");
        // Never leave half a line: cut back to the last whole one.
        if (::ftruncate(m_writeFd, static_cast<off_t>(last.bytes)) != 0) {
            ::close(m_writeFd);
            m_writeFd = -1;
        }
        return false;
    }
    last.bytes += line.size();
    ++last.messages;
    ++m_messages;
    return true;
}

bool Spool::peek(size_t max, std::vector<SinkMessage>& out, std::string& error) {
    out.clear();
    size_t index = 0;
    uint64_t offset = m_offset;
    bool skipped = false;
    while (out.size() < max && index < m_segments.size()) {
        const std::string path = segmentPath(m_segments[index].seq);
        LineReader r(path, offset);
        if (!r.ok()) {
            error = sysError("cannot read spool file '" + path + "'");
            return false;
        }
        std::string line;
        bool tooLong = false;
        while (out.size() < max && r.next(line, tooLong)) {
            SinkMessage m;
            if (!tooLong && parseLine(line, m)) {
                out.push_back(std::move(m));
                continue;
            }
            if (!out.empty()) {
                return true;  // consumed at the front by the next peek
            }
            // Unreadable at the front: passed over at once, counted.
            ++m_unreadable;
            --m_messages;
            skipped = true;
            m_offset = r.pos();
            ++m_consumedInFirst;
        }
        if (out.size() >= max) {
            break;
        }
        if (out.empty() && index == 0 && m_consumedInFirst >= m_segments.front().messages &&
            m_segments.size() > 1) {
            // The first segment held only skipped lines.
            std::error_code ec;
            fs::remove(path, ec);
            m_segments.pop_front();
            m_offset = 0;
            m_consumedInFirst = 0;
            offset = 0;
            continue;
        }
        ++index;
        offset = 0;
    }
    if (skipped && !writeCursor(error)) {
        return false;
    }
    return true;
}

bool Spool::consume(size_t n, std::string& error) {
    while (n > 0 && !m_segments.empty()) {
        Segment& first = m_segments.front();
        const uint64_t left = first.messages - m_consumedInFirst;
        if (n < left) {
            // Move the offset n lines on.
            LineReader r(segmentPath(first.seq), m_offset);
            std::string line;
            bool tooLong = false;
            for (size_t i = 0; i < n && r.next(line, tooLong); ++i) {
            }
            m_offset = r.pos();
            m_consumedInFirst += n;
            m_messages -= n;
            n = 0;
            break;
        }
        n -= static_cast<size_t>(left);
        m_messages -= left;
        if (m_segments.size() == 1 && m_writeFd >= 0) {
            ::close(m_writeFd);
            m_writeFd = -1;
        }
        std::error_code ec;
        fs::remove(segmentPath(first.seq), ec);
        m_segments.pop_front();
        m_offset = 0;
        m_consumedInFirst = 0;
    }
    return writeCursor(error);
}

}  // namespace service
}  // namespace quarrow
