#include "support/capture_streams.h"

#include <iostream>
#include <mutex>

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

}  // namespace test
}  // namespace quarrow
