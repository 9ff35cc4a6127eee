#include "support/capture_streams.h"

#include <iostream>
#include <mutex>
#include <string>

namespace quarrow {
namespace test {

struct CaptureStreams::State {
    mutable std::mutex mutex;
    std::string out;
    std::string err;
    std::string combined;
};

// Unbuffered: every character reaches overflow or xsputn, which append under the lock.
class CaptureStreams::Buffer : public std::streambuf {
  public:
    Buffer(std::shared_ptr<State> state, std::string State::*text)
        : m_state(std::move(state)), m_text(text) {}

  protected:
    int_type overflow(int_type ch) override {
        if (traits_type::eq_int_type(ch, traits_type::eof())) {
            return traits_type::not_eof(ch);
        }
        const char c = traits_type::to_char_type(ch);
        append(&c, 1);
        return ch;
    }

    std::streamsize xsputn(const char* s, std::streamsize n) override {
        append(s, n);
        return n;
    }

  private:
    void append(const char* s, std::streamsize n) {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        ((*m_state).*m_text).append(s, static_cast<std::size_t>(n));
        m_state->combined.append(s, static_cast<std::size_t>(n));
    }

    std::shared_ptr<State> m_state;
    std::string State::*m_text;
};

CaptureStreams::CaptureStreams()
    : m_state(std::make_shared<State>()),
      m_outBuffer(std::make_unique<Buffer>(m_state, &State::out)),
      m_errBuffer(std::make_unique<Buffer>(m_state, &State::err)) {
    std::cout.flush();
    std::cerr.flush();
    m_savedOut = std::cout.rdbuf(m_outBuffer.get());
    m_savedErr = std::cerr.rdbuf(m_errBuffer.get());
}

CaptureStreams::~CaptureStreams() {
    std::cout.rdbuf(m_savedOut);
    std::cerr.rdbuf(m_savedErr);
}

std::string CaptureStreams::out() const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->out;
}

std::string CaptureStreams::err() const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->err;
}

std::string CaptureStreams::combined() const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->combined;
}

void CaptureStreams::clear() {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->out.clear();
    m_state->err.clear();
    m_state->combined.clear();
}

namespace {

// The number formed by the len digits at text[pos], or -1 when one is not a digit.
int digits(const std::string& text, size_t pos, size_t len) {
    int value = 0;
    for (size_t i = pos; i < pos + len; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return -1;
        }
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

}  // namespace

bool isLogStamp(const std::string& text) {
    // [MM/DD/YYYY-HH:MM:SS]_
    // 0123456789012345678901
    if (text.size() != 22 || text[0] != '[' || text[3] != '/' || text[6] != '/' ||
        text[11] != '-' || text[14] != ':' || text[17] != ':' || text[20] != ']' ||
        text[21] != ' ') {
        return false;
    }
    const int month = digits(text, 1, 2), day = digits(text, 4, 2), year = digits(text, 7, 4);
    const int hour = digits(text, 12, 2), minute = digits(text, 15, 2),
              second = digits(text, 18, 2);
    return month >= 1 && month <= 12 && day >= 1 && day <= 31 && year >= 0 && hour >= 0 &&
           hour < 24 && minute >= 0 && minute < 60 && second >= 0 && second <= 60;
}

bool parseLogLine(const std::string& line, char* prefix, std::string* message) {
    static const std::string kTag = "[TRT] ";
    if (line.size() < 22 + 4 + kTag.size() || !isLogStamp(line.substr(0, 22))) {
        return false;
    }
    const char p = line[23];
    if (line[22] != '[' || line[24] != ']' || line[25] != ' ' ||
        (p != 'F' && p != 'E' && p != 'W' && p != 'I') || line.compare(26, kTag.size(), kTag)) {
        return false;
    }
    const std::string text = line.substr(26 + kTag.size());
    if (text.find('\n') != std::string::npos) {
        return false;
    }
    if (prefix) {
        *prefix = p;
    }
    if (message) {
        *message = text;
    }
    return true;
}

}  // namespace test
}  // namespace quarrow
