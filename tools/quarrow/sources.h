#pragma once

// Live sources: cameras and network streams, read on a thread of their own so that the
// analysis never holds the source back. When the analysis is slower than the source the
// oldest waiting frame is dropped (and counted), so memory stays bounded however long
// the run lasts. A stream that stops delivering is reopened with bounded retries.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

namespace quarrow {
namespace cli {

// False, with the reason in error, unless url is an rtsp, rtsps, http or https URL with a
// host and without spaces or control characters.
bool checkStreamUrl(const std::string& url, std::string& error);

// The URL with the password of its user part replaced by "***", for messages and records.
std::string redactUrl(const std::string& url);

// UTC ISO 8601 with milliseconds: 2026-12-21T03:45:12.345Z.
std::string isoUtc(std::chrono::system_clock::time_point t);

// A timestamp read from a capture, in milliseconds, as something to trust: finite, not
// negative and not absurdly large (back ends report garbage when a stream has none).
bool plausibleMsec(double msec);

// The time of each frame of one connection to a live source, in seconds on the run's
// clock: from the stream's timestamps while they are plausible and move forward, else
// from the capture clock. Timestamps that have not advanced by the third frame (a source
// that stamps every frame alike) count as missing from then on.
class StreamClock {
  public:
    // base: the run's clock when the connection's first frame came.
    explicit StreamClock(double base) : m_base(base) {}
    // msec: the frame's timestamp (CAP_PROP_POS_MSEC); clock: the run's clock now.
    double time(double msec, double clock);

  private:
    double m_base;
    long m_frames = 0;
    bool m_usable = true;
    double m_firstMsec = 0.0;
    double m_lastMsec = 0.0;
};

struct LiveOptions {
    // Reopen attempts after a failure, before giving up (reset once frames come again).
    int retries = 5;
    // Wait before the first retry, doubled after each one up to maxBackoff.
    std::chrono::milliseconds backoff{500};
    std::chrono::milliseconds maxBackoff{8000};
    // Frames kept waiting for the analysis; older ones are dropped.
    size_t queue = 2;
    // How long opening or reading may block before the attempt counts as failed.
    int timeoutMs = 5000;
};

struct LiveFrame {
    cv::Mat image;
    long index = 0;     // frames received from the source so far, dropped ones included
    double time = 0.0;  // seconds since the first frame of the run
    std::string wallTime;
};

// One camera (V4L2 device index) or one stream URL. The reader thread starts in start()
// and ends in stop() or the destructor.
class LiveReader {
  public:
    // camera >= 0: a V4L2 device; otherwise url (already checked) is opened with FFmpeg.
    LiveReader(int camera, std::string url, const LiveOptions& options);
    ~LiveReader();
    LiveReader(const LiveReader&) = delete;
    LiveReader& operator=(const LiveReader&) = delete;

    void start();
    // Waits up to `wait` for the next frame. Returns 1 with a frame, 0 when none came in
    // time (the source is still trying), -1 when the source has ended for good.
    int next(LiveFrame& frame, std::chrono::milliseconds wait);
    void stop();

    // Messages from the reader thread (reconnects, failures) since the last call.
    std::vector<std::string> takeMessages();
    long dropped() const { return m_dropped.load(); }
    // True once a frame has been read at all.
    bool everOpened() const { return m_everOpened.load(); }

  private:
    void run();
    bool open();
    void say(const std::string& text);

    const int m_camera;
    const std::string m_url;
    const std::string m_shown;  // name in messages
    const LiveOptions m_options;

    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<long> m_dropped{0};
    std::atomic<bool> m_everOpened{false};

    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<LiveFrame> m_frames;
    std::vector<std::string> m_messages;
    bool m_ended = false;
};

// Limits the protocols FFmpeg may use for every capture of the process: local files only,
// or with network also the stream protocols (so a file or a stream cannot pull in other
// protocols, such as a local file named by a playlist). Call before any capture is opened
// or any reader started; a value the user set in OPENCV_FFMPEG_CAPTURE_OPTIONS is kept.
void limitFfmpegProtocols(bool network);

// SIGINT and SIGTERM ask the run to stop after the current frame; a second signal ends
// the process at once (the default action is restored by the first).
void installStopHandlers();
bool stopRequested();

}  // namespace cli
}  // namespace quarrow
