#include "progress.h"

#include <unistd.h>

#include <algorithm>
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
}

Reporter::~Reporter() {
    erase();
}

void Reporter::begin(size_t total, const char* unit) {
    m_running = true;
    m_total = total;
    m_unit = unit;
    m_files = 0;
    m_frames = 0;
    m_start = Clock::now();
}

void Reporter::fileStarted(long frames) {
    m_live = frames < 0;
    m_fileFrames = std::max(0L, frames);
    m_fileFramesDone = 0;
}

void Reporter::setDropped(long dropped) {
    m_dropped = dropped;
}

void Reporter::frameDone() {
    ++m_frames;
    ++m_fileFramesDone;
    draw(false);
}

void Reporter::fileDone() {
    ++m_files;
    m_live = false;
    m_fileFrames = 0;
    m_fileFramesDone = 0;
    draw(false);
}

void Reporter::message(const std::string& text) {
    erase();
    std::fprintf(stderr, "quarrow: %s\n", text.c_str());
    std::fflush(stderr);
    draw(true);
}

void Reporter::finish() {
    m_running = false;
    erase();
}

void Reporter::erase() {
    if (m_shown) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        m_shown = false;
    }
}

void Reporter::draw(bool force) {
    if (!m_enabled || !m_running) {
        return;
    }
    const Clock::time_point now = Clock::now();
    if (now - m_start < m_showAfter || (!force && m_drawn && now - m_lastDraw < kRedrawEvery)) {
        return;
    }
    m_drawn = true;
    m_lastDraw = now;
    const double elapsed = std::chrono::duration<double>(now - m_start).count();
    std::string line;
    if (m_total > 0) {
        line = std::to_string(m_files) + "/" + std::to_string(m_total) + " " + m_unit;
    } else {
        line = std::to_string(m_files) + " " + m_unit;
    }
    char rate[64];
    std::snprintf(rate, sizeof(rate), "  %zu frames  %.1f frames/s", m_frames,
                  elapsed > 0 ? static_cast<double>(m_frames) / elapsed : 0.0);
    line += rate;
    if (m_dropped > 0) {
        line += "  " + std::to_string(m_dropped) + " dropped";
    }
    if (m_total > 0 && !m_live) {
        double done = static_cast<double>(m_files);
        if (m_fileFrames > 0) {
            done += std::min(1.0, static_cast<double>(m_fileFramesDone) / m_fileFrames);
        }
        if (done > 0 && m_files <= m_total) {
            const double eta = elapsed / done * (static_cast<double>(m_total) - done);
            line += "  ETA " + clockText(eta);
        } else {
            line += "  ETA --:--";
        }
    }
    line += "  elapsed " + clockText(elapsed);
    std::fprintf(stderr, "\r\033[K%s", line.c_str());
    std::fflush(stderr);
    m_shown = true;
}

}  // namespace cli
}  // namespace quarrow
