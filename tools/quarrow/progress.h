#pragma once

// Messages and the progress line on standard error.

#include <chrono>
#include <cstddef>
#include <string>

namespace quarrow {
namespace cli {

// The progress line ("12/40 files  96 frames  8.1 frames/s  ETA 0:03") is shown only when
// enabled (standard error is a terminal and the user did not turn it off) and only once
// the run has lasted long enough to need it: 1 s, or QUARROW_PROGRESS_DELAY seconds. It is
// redrawn at most a few times a second and erased at the end. Messages erase the line
// first so they never mix with it.
class Reporter {
  public:
    explicit Reporter(bool progressEnabled);
    ~Reporter();
    Reporter(const Reporter&) = delete;
    Reporter& operator=(const Reporter&) = delete;

    // total: the number of files, 0 when unknown (input read from a stream).
    void begin(size_t total, const char* unit);
    // A file with about `frames` frames to go through (0: unknown) starts; a long video
    // then counts as partly done while its frames go by. -1: a live source (camera or
    // stream), which has no end to estimate.
    void fileStarted(long frames);
    // Frames a live source dropped so far in the run (shown when not 0).
    void setDropped(long dropped);
    void frameDone();
    void fileDone();
    // Prints "quarrow: <message>" on its own line.
    void message(const std::string& text);
    // Erases the progress line for good.
    void finish();

  private:
    void draw(bool force);
    void erase();

    bool m_enabled;
    bool m_running = false;  // between begin() and finish()
    bool m_shown = false;    // the line is on the terminal now
    bool m_drawn = false;    // the line has been drawn at least once
    size_t m_total = 0;
    size_t m_files = 0;
    size_t m_frames = 0;
    long m_fileFrames = 0;
    long m_fileFramesDone = 0;
    long m_dropped = 0;
    bool m_live = false;
    const char* m_unit = "files";
    std::chrono::steady_clock::duration m_showAfter;
    std::chrono::steady_clock::time_point m_start;
    std::chrono::steady_clock::time_point m_lastDraw;
};

// True when standard error is a terminal.
bool stderrIsTerminal();

}  // namespace cli
}  // namespace quarrow
