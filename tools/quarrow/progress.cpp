#include "progress.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace quarrow {
namespace cli {

namespace {

using Clock = std::chrono::steady_clock;

// Runs shorter than this never show the line; QUARROW_PROGRESS_DELAY (seconds) changes
// it, as GIT_PROGRESS_DELAY does for git.
constexpr double kDefaultDelaySeconds = 1.0;
constexpr std::chrono::milliseconds kRedrawEvery(200);

std::chrono::steady_clock::duration showAfter() {
    double seconds = kDefaultDelaySeconds;
    if (const char* env = std::getenv("QUARROW_PROGRESS_DELAY")) {
        char* end = nullptr;
        const double v = std::strtod(env, &end);
        if (end != env && v >= 0 && v < 1e6) {
            seconds = v;
        }
    }
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds));
}

// Set by SIGWINCH: the terminal changed size; the next draw measures it again.
std::atomic<bool> g_resized{false};

void onResize(int) {
    g_resized.store(true);
}

std::string clockText(double seconds) {
    const long s = static_cast<long>(seconds + 0.5);
    char buf[32];
    if (s >= 3600) {
        std::snprintf(buf, sizeof(buf), "%ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
    } else {
        std::snprintf(buf, sizeof(buf), "%ld:%02ld", s / 60, s % 60);
    }
    return buf;
}

}  // namespace

bool stderrIsTerminal() {
    return isatty(STDERR_FILENO) == 1;
}

Reporter::Reporter(bool progressEnabled) : m_enabled(progressEnabled), m_showAfter(showAfter()) {
    m_start = m_lastDraw = Clock::now();
    if (m_enabled) {
        m_width = terminalWidth();
        struct sigaction sa {};
        sa.sa_handler = onResize;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;  // reads and writes elsewhere go on undisturbed
        sigaction(SIGWINCH, &sa, nullptr);
    }
}

Reporter::~Reporter() {
    erase();
}

void Reporter::begin(size_t total, const char* unit) {
    m_running = true;
    m_counts.total = total;
    m_unit = unit;
    m_counts.files = 0;
    m_counts.frames = 0;
    m_counts.framesNeverComing = 0;
    m_start = Clock::now();
}

void Reporter::fileStarted(long frames) {
    m_live = frames < 0;
    m_counts.fileFrames = std::max(0L, frames);
    m_counts.fileFramesDone = 0;
}

void Reporter::setDropped(long dropped) {
    m_dropped = dropped;
}

void Reporter::frameDone() {
    ++m_counts.frames;
    ++m_counts.fileFramesDone;
    draw(false);
}

void Reporter::fileDone() {
    if (m_counts.fileFrames > m_counts.fileFramesDone) {
        // Frames announced that will not come: an unreadable or truncated input.
        m_counts.framesNeverComing += m_counts.fileFrames - m_counts.fileFramesDone;
    }
    ++m_counts.files;
    m_live = false;
    m_counts.fileFrames = 0;
    m_counts.fileFramesDone = 0;
    draw(false);
}

void Reporter::message(const std::string& text) {
    erase();
    std::fprintf(stderr, "%s: %s\n", m_prefix.c_str(), text.c_str());
    std::fflush(stderr);
    draw(true);
}

void Reporter::finish() {
    m_running = false;
    erase();
}

void Reporter::erase() {
    if (m_shown) {
        std::fputs(clearSequence().c_str(), stderr);
        std::fflush(stderr);
        m_shown = false;
        m_shownLength = 0;
    }
}

// Back to the start of the line and clear it. After the terminal got narrower, the line
// drawn last may have wrapped onto more rows: go up to its first row and clear to the end
// of the screen.
std::string Reporter::clearSequence() {
    if (g_resized.exchange(false)) {
        m_width = terminalWidth();
        m_resizedSinceDraw = true;
    }
    std::string seq = "\r";
    if (m_resizedSinceDraw && m_width > 0 && m_shownLength > 0) {
        const size_t rows =
            (m_shownLength + static_cast<size_t>(m_width) - 1) / static_cast<size_t>(m_width);
        if (rows > 1) {
            seq += "\033[" + std::to_string(rows - 1) + "A\r";
        }
        seq += "\033[J";
    } else {
        seq += "\033[K";
    }
    m_resizedSinceDraw = false;
    return seq;
}

void Reporter::setExpectedFrames(long frames) {
    m_counts.expectedFrames = frames > 0 ? frames : 0;
    m_counts.framesNeverComing = 0;
}

void Reporter::draw(bool force) {
    if (!m_enabled || !m_running) {
        return;
    }
    const Clock::time_point now = Clock::now();
    const bool resized = g_resized.load();
    if (now - m_start < m_showAfter ||
        (!force && !resized && m_drawn && now - m_lastDraw < kRedrawEvery)) {
        return;
    }
    m_drawn = true;
    m_lastDraw = now;
    const double elapsed = std::chrono::duration<double>(now - m_start).count();
    // The parts of the line, most important first; those that do not fit the terminal
    // are left out from the end.
    std::vector<std::string> parts;
    const std::string framesDone = framesOfTotal(m_counts);
    if (!framesDone.empty() && !m_live) {
        parts.push_back(framesDone);
    }
    parts.push_back(m_counts.total > 0 ? std::to_string(m_counts.files) + "/" +
                                             std::to_string(m_counts.total) + " " + m_unit
                                       : std::to_string(m_counts.files) + " " + m_unit);
    if (m_counts.total > 0 && !m_live) {
        const double left = etaSeconds(m_counts, elapsed);
        parts.push_back("ETA " + (left >= 0 ? clockText(left) : std::string("--:--")));
    }
    char rate[64];
    std::snprintf(rate, sizeof(rate), "%.1f frames/s",
                  elapsed > 0 ? static_cast<double>(m_counts.frames) / elapsed : 0.0);
    parts.push_back(rate);
    if (framesDone.empty() || m_live) {
        parts.push_back(std::to_string(m_counts.frames) + " frames");
    }
    if (m_dropped > 0) {
        parts.push_back(std::to_string(m_dropped) + " dropped");
    }
    parts.push_back("elapsed " + clockText(elapsed));
    const std::string clear = clearSequence();
    const std::string line = fitLine(parts, m_width);
    std::fprintf(stderr, "%s%s", clear.c_str(), line.c_str());
    std::fflush(stderr);
    m_shown = true;
    m_shownLength = line.size();
}

std::string framesOfTotal(const ProgressCounts& c) {
    const long total = c.expectedFrames - c.framesNeverComing;
    if (c.expectedFrames <= 0 || total <= 0) {
        return "";
    }
    const long done = std::min<long>(static_cast<long>(c.frames), total);
    // Cut, so that 100 % means every frame is done.
    const long percent = done * 100 / total;
    return std::to_string(done) + "/" + std::to_string(total) + " frames " +
           std::to_string(percent) + "%";
}

double etaSeconds(const ProgressCounts& c, double elapsed) {
    if (c.expectedFrames > 0) {
        if (c.frames == 0) {
            return -1.0;
        }
        const long remaining =
            std::max(0L, c.expectedFrames - c.framesNeverComing - static_cast<long>(c.frames));
        return elapsed / static_cast<double>(c.frames) * static_cast<double>(remaining);
    }
    double done = static_cast<double>(c.files);
    if (c.fileFrames > 0) {
        done += std::min(1.0, static_cast<double>(c.fileFramesDone) / c.fileFrames);
    }
    if (c.total == 0 || !(done > 0) || c.files > c.total) {
        return -1.0;
    }
    return elapsed / done * (static_cast<double>(c.total) - done);
}

int terminalWidth() {
    winsize ws{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
        return ws.ws_col;
    }
    if (const char* env = std::getenv("COLUMNS")) {
        const int v = std::atoi(env);
        if (v > 0 && v < 10000) {
            return v;
        }
    }
    return 80;
}

std::string fitLine(const std::vector<std::string>& parts, int width) {
    // The last column stays free: writing there makes some terminals wrap at once.
    const size_t room = width > 1 ? static_cast<size_t>(width - 1) : 0;
    std::string line;
    for (const std::string& p : parts) {
        const std::string next = line.empty() ? p : line + "  " + p;
        if (next.size() > room) {
            break;
        }
        line = next;
    }
    if (line.empty() && !parts.empty()) {
        line = parts.front().substr(0, room);
    }
    return line;
}

}  // namespace cli
}  // namespace quarrow
