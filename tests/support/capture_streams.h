#pragma once

#include <iosfwd>
#include <memory>
#include <streambuf>
#include <string>

namespace quarrow {
namespace test {

// Captures everything written to std::cout and std::cerr while alive, restoring the
// streams' buffers on destruction. Writes from any thread are safe: each write is
// appended under one lock, to its stream's text and to the combined transcript (both
// streams in write order). Only the C++ streams are captured, not C stdio.
class CaptureStreams {
  public:
    CaptureStreams();
    ~CaptureStreams();
    CaptureStreams(const CaptureStreams&) = delete;
    CaptureStreams& operator=(const CaptureStreams&) = delete;

    std::string out() const;
    std::string err() const;
    std::string combined() const;
    // Forgets what has been captured so far; capturing goes on.
    void clear();

  private:
    struct State;
    class Buffer;
    std::shared_ptr<State> m_state;
    std::unique_ptr<Buffer> m_outBuffer;
    std::unique_ptr<Buffer> m_errBuffer;
    std::streambuf* m_savedOut;
    std::streambuf* m_savedErr;
};

}  // namespace test
}  // namespace quarrow
