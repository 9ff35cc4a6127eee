#pragma once

// Reading the frames of one input: a still image is one frame (index 0); a video gives
// every frame, or every Nth, through OpenCV's video I/O; a camera or a stream gives
// frames until it ends, the run is stopped, or its deadline passes.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "inputs.h"
#include "sources.h"

namespace quarrow {
namespace cli {

// Where a frame sits in its input.
struct FrameInfo {
    long index = 0;
    // Seconds from the first frame: a video's container timestamps (frame index / frames
    // per second when it has none), a live source's stream timestamps (its capture clock
    // when it has none). NaN when nothing tells (a still image).
    double time = 0.0;
    // Live sources: when the frame was captured, UTC ISO 8601; otherwise empty.
    std::string wallTime;
};

class FrameReader {
  public:
    // every: keep frames 0, every, 2 * every, ... of a video (at least 1); of a live
    // source, every Nth frame it delivers.
    explicit FrameReader(int every = 1, const LiveOptions& live = LiveOptions());
    ~FrameReader();

    // False, with the reason in error, when the input cannot be read as its kind.
    bool open(const InputItem& item, std::string& error);
    // The next kept frame (8-bit BGR) and its index in the video; false at the end.
    bool next(cv::Mat& frame, long& index);
    // The same with the frame's time. A live source also ends when stopRequested() or
    // when the deadline set with setDeadline passes.
    bool next(cv::Mat& frame, FrameInfo& info);
    // Ends live sources at this time (steady clock); the default never does.
    void setDeadline(std::chrono::steady_clock::time_point deadline) { m_deadline = deadline; }
    // Called with every message of a live source (reconnects, failures), on the caller's
    // thread from inside next().
    void onMessage(std::function<void(const std::string&)> f) { m_onMessage = std::move(f); }
    // Closes the input (a live source's reader thread ends here).
    void close();
    bool live() const { return m_live != nullptr; }
    // Frames the current live source dropped because the analysis fell behind.
    long dropped() const { return m_live ? m_live->dropped() : 0; }
    // True when the live source delivered at least one frame.
    bool liveEverOpened() const { return m_live && m_live->everOpened(); }
    // The frames next() will give, as far as the container tells (0 when unknown).
    long frameCountHint() const { return m_frameCountHint; }
    // Frames per second of the frames next() gives (0 when unknown or an image).
    double fps() const { return m_fps; }
    // The frames of the whole video as its container announces them (0 when it does not
    // say, and for an image), and how many of them have been gone through so far (read
    // or skipped). At the end, fewer gone through than announced means the video ended
    // early: a truncated or damaged file.
    long announcedFrames() const { return m_announced; }
    long framesPassed() const { return m_nextIndex; }

  private:
    void drainMessages();

    int m_every;
    LiveOptions m_liveOptions;
    std::unique_ptr<LiveReader> m_live;
    long m_liveDelivered = 0;
    std::chrono::steady_clock::time_point m_deadline = std::chrono::steady_clock::time_point::max();
    std::function<void(const std::string&)> m_onMessage;
    bool m_ffmpegStamps = false;  // the video back end reports each frame's timestamp
    double m_firstMsec = -1;
    InputKind m_kind = InputKind::kImage;
    cv::Mat m_image;
    bool m_imageTaken = false;
    cv::VideoCapture m_video;
    long m_nextIndex = 0;
    long m_frameCountHint = 0;
    long m_announced = 0;
    double m_fps = 0;
};

// Opens a video file for reading. The path is made absolute and only back ends that read
// plain files are asked, so a file name cannot act as a URL, a protocol prefix or an
// image-sequence pattern.
bool openVideoFile(const std::string& path, cv::VideoCapture& capture, std::string& error);

// The frames of item a FrameReader with `every` will give, as far as its container says:
// 1 for an image, 0 when unknown (a live source, a video that does not say or cannot be
// opened). Opens a video to ask.
long expectedFrames(const InputItem& item, int every);

// Reads a still image as 8-bit BGR (grey and alpha images are converted); empty on failure.
cv::Mat readImage(const std::string& path);

// Random access to the frames named in JSON Lines (source and frame index), for the
// --crops mode: keeps the last image and one open video, reading a video forward and
// reopening it only to go back.
class FrameCache {
  public:
    // False with the reason in error when the frame cannot be read.
    bool get(const std::string& source, long frame, cv::Mat& out, std::string& error);

  private:
    std::string m_imagePath;
    cv::Mat m_image;
    std::string m_videoPath;
    cv::VideoCapture m_video;
    long m_videoNext = 0;
};

}  // namespace cli
}  // namespace quarrow
