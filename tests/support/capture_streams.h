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

// True when text is exactly one log-sink stamp, "[MM/DD/YYYY-HH:MM:SS] ", with a month of
// 01 to 12, a day of 01 to 31, an hour below 24 and minutes and seconds below 60 (61 for a
// leap second).
bool isLogStamp(const std::string& text);

// True when line (without its newline) is a whole log-sink line: a stamp, one of "[F] ",
// "[E] ", "[W] ", "[I] ", then "[TRT] " and the message. Sets prefix ('F', 'E', 'W' or 'I')
// and message when given.
bool parseLogLine(const std::string& line, char* prefix = nullptr, std::string* message = nullptr);

}  // namespace test
}  // namespace quarrow
