#pragma once

// Messages and the progress line on standard error.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace quarrow {
namespace cli {

// What the estimate of the remaining time is made from.
struct ProgressCounts {
    size_t files = 0;   // inputs done
    size_t total = 0;   // inputs in all, 0 unknown
    size_t frames = 0;  // frames analysed
    // Frames of all inputs as their containers announce them (an image is one), 0 when
    // some input does not say; and those of them that will not come (inputs that could
    // not be read or ended early).
    long expectedFrames = 0;
    long framesNeverComing = 0;
    // The input going through now: its announced frames (0 unknown) and those done.
    long fileFrames = 0;
    long fileFramesDone = 0;
};

// Seconds left: by frames when every input's frame count is known, else by inputs, a
// video counting as partly done while its frames go by. Negative when nothing is done
// yet or the total is unknown.
double etaSeconds(const ProgressCounts& c, double elapsed);

// "58/139 frames 41%": the frames done of those that will come, when every input said
// how many it has; "" otherwise.
std::string framesOfTotal(const ProgressCounts& c);

// The parts joined by two spaces, as many as fit in width - 1 columns (the last column
// stays free: writing there makes some terminals wrap), the first one cut if need be.
std::string fitLine(const std::vector<std::string>& parts, int width);

// The columns of the terminal on standard error (else $COLUMNS, else 80).
int terminalWidth();

// The progress line ("12/40 files  ETA 0:03  8.1 frames/s  96 frames  elapsed 0:12") is
// shown only when enabled (standard error is a terminal and the user did not turn it off)
// and only once the run has lasted long enough to need it: 1 s, or QUARROW_PROGRESS_DELAY
// seconds. It fits the terminal's width (parts that do not fit are left out from the
// end), is redrawn at most a few times a second and at once when the terminal is
// resized, and is erased at the end. Messages erase the line first so they never mix
// with it.
class Reporter {
  public:
    explicit Reporter(bool progressEnabled);
    ~Reporter();
    Reporter(const Reporter&) = delete;
    Reporter& operator=(const Reporter&) = delete;

    // total: the number of files, 0 when unknown (input read from a stream).
    void begin(size_t total, const char* unit);
    // The frames of all inputs, when each one's count is known (see ProgressCounts).
    void setExpectedFrames(long frames);
    bool enabled() const { return m_enabled; }
    // A file with about `frames` frames to go through (0: unknown) starts; a long video
    // then counts as partly done while its frames go by. -1: a live source (camera or
    // stream), which has no end to estimate.
    void fileStarted(long frames);
    // Frames a live source dropped so far in the run (shown when not 0).
    void setDropped(long dropped);
    void frameDone();
    void fileDone();
    // Prints "<prefix>: <message>" on its own line ("quarrow analyze: ...").
    void message(const std::string& text);
    void setPrefix(const std::string& prefix) { m_prefix = prefix; }
    // Erases the progress line before a line goes to standard output on the same
    // terminal; it is drawn again with the next frame.
    void clearLine() { erase(); }
    // Erases the progress line for good.
    void finish();

  private:
    void draw(bool force);
    void erase();
    std::string clearSequence();

    bool m_enabled;
    bool m_running = false;  // between begin() and finish()
    bool m_shown = false;    // the line is on the terminal now
    bool m_drawn = false;    // the line has been drawn at least once
    ProgressCounts m_counts;
    long m_dropped = 0;
    int m_width = 80;
    size_t m_shownLength = 0;  // characters of the line on the terminal
    bool m_resizedSinceDraw = false;
    bool m_live = false;
    const char* m_unit = "files";
    std::string m_prefix = "quarrow";
    std::chrono::steady_clock::duration m_showAfter;
    std::chrono::steady_clock::time_point m_start;
    std::chrono::steady_clock::time_point m_lastDraw;
};

// True when standard error is a terminal.
bool stderrIsTerminal();

}  // namespace cli
}  // namespace quarrow
