#include "frames.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace quarrow {
namespace cli {

namespace fs = std::filesystem;

namespace {

// Why a file the decoders could not read is unreadable: the system's reason when it
// cannot even be opened ("Permission denied"), else what it is not.
std::string unreadable(const std::string& path, const char* what) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return std::strerror(errno);
    }
    close(fd);
    return what;
}

}  // namespace

bool openVideoFile(const std::string& path, cv::VideoCapture& capture, std::string& error) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        error = "no such file";
        return false;
    }
    const std::string absolute = fs::absolute(path, ec).string();
    if (ec) {
        error = ec.message();
        return false;
    }
    // FFmpeg reads most containers; OpenCV's own reader covers MJPEG in AVI without it.
    for (int api : {cv::CAP_FFMPEG, cv::CAP_OPENCV_MJPEG}) {
        try {
            if (capture.open(absolute, api) && capture.isOpened()) {
                return true;
            }
        } catch (const cv::Exception&) {
            // try the next back end
        }
    }
    error = unreadable(path, "not a readable image or video");
    return false;
}

long expectedFrames(const InputItem& item, int every) {
    if (item.kind == InputKind::kImage) {
        return 1;
    }
    if (item.kind != InputKind::kVideo) {
        return 0;
    }
    cv::VideoCapture video;
    std::string error;
    if (!openVideoFile(item.path.string(), video, error)) {
        return 0;
    }
    const double count = video.get(cv::CAP_PROP_FRAME_COUNT);
    const long n = count >= 1 && count < 1e12 ? static_cast<long>(count) : 0;
    every = std::max(1, every);
    return n > 0 ? (n + every - 1) / every : 0;
}

cv::Mat readImage(const std::string& path) {
    cv::Mat img;
    try {
        img = cv::imread(path, cv::IMREAD_COLOR);
    } catch (const cv::Exception&) {
        return cv::Mat();
    }
    return img;
}

FrameReader::FrameReader(int every, const LiveOptions& live)
    : m_every(every < 1 ? 1 : every), m_liveOptions(live) {}

FrameReader::~FrameReader() {
    close();
}

void FrameReader::close() {
    if (m_live) {
        m_live->stop();
        drainMessages();
        m_live.reset();
    }
    m_video.release();
}

void FrameReader::drainMessages() {
    if (!m_live) {
        return;
    }
    for (const std::string& m : m_live->takeMessages()) {
        if (m_onMessage) {
            m_onMessage(m);
        }
    }
}

bool FrameReader::open(const InputItem& item, std::string& error) {
    close();
    m_kind = item.kind;
    m_liveDelivered = 0;
    m_ffmpegStamps = false;
    m_firstMsec = -1;
    m_image.release();
    m_imageTaken = false;
    m_video.release();
    m_nextIndex = 0;
    m_frameCountHint = 0;
    m_announced = 0;
    m_fps = 0;
    if (m_kind == InputKind::kImage) {
        m_image = readImage(item.path.string());
        if (m_image.empty()) {
            error = unreadable(item.path.string(), "not a readable image");
            return false;
        }
        m_frameCountHint = 1;
        return true;
    }
    if (m_kind == InputKind::kCamera || m_kind == InputKind::kStream) {
        std::string why;
        if (m_kind == InputKind::kStream && !checkStreamUrl(item.url, why)) {
            error = why;
            return false;
        }
        m_live = std::make_unique<LiveReader>(m_kind == InputKind::kCamera ? item.camera : -1,
                                              item.url, m_liveOptions);
        m_live->start();
        return true;
    }
    if (!openVideoFile(item.path.string(), m_video, error)) {
        return false;
    }
    // FFmpeg reports the timestamp of the frame just read; other back ends the position
    // after it.
    m_ffmpegStamps = m_video.getBackendName() == "FFMPEG";
    const double count = m_video.get(cv::CAP_PROP_FRAME_COUNT);
    // A count beyond any real video (a damaged header) is treated as unknown.
    m_announced = count >= 1 && count < 1e12 ? static_cast<long>(count) : 0;
    m_frameCountHint = m_announced > 0 ? (m_announced + m_every - 1) / m_every : 0;
    const double fps = m_video.get(cv::CAP_PROP_FPS);
    m_fps = fps > 0 ? fps / m_every : 0;
    return true;
}

bool FrameReader::next(cv::Mat& frame, long& index) {
    FrameInfo info;
    if (!next(frame, info)) {
        return false;
    }
    index = info.index;
    return true;
}

bool FrameReader::next(cv::Mat& frame, FrameInfo& info) {
    info = FrameInfo();
    if (m_live) {
        for (;;) {
            drainMessages();
            if (stopRequested() || std::chrono::steady_clock::now() >= m_deadline) {
                return false;
            }
            LiveFrame f;
            const int got = m_live->next(f, std::chrono::milliseconds(100));
            if (got < 0) {
                drainMessages();
                return false;
            }
            if (got == 0 || m_liveDelivered++ % m_every != 0) {
                continue;
            }
            frame = std::move(f.image);
            info.index = f.index;
            info.time = f.time;
            info.wallTime = std::move(f.wallTime);
            return true;
        }
    }
    long& index = info.index;
    if (m_kind == InputKind::kImage) {
        if (m_imageTaken || m_image.empty()) {
            return false;
        }
        m_imageTaken = true;
        frame = m_image;
        index = 0;
        info.time = std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    // Skipped frames are only grabbed, not decoded.
    while (m_nextIndex % m_every != 0) {
        if (!m_video.grab()) {
            return false;
        }
        ++m_nextIndex;
    }
    if (!m_video.read(frame) || frame.empty()) {
        return false;
    }
    index = m_nextIndex++;
    const double msec = m_ffmpegStamps ? m_video.get(cv::CAP_PROP_POS_MSEC) : -1.0;
    if (m_ffmpegStamps && plausibleMsec(msec) && (m_firstMsec < 0 || msec >= m_firstMsec)) {
        if (m_firstMsec < 0) {
            m_firstMsec = msec;
        }
        info.time = (msec - m_firstMsec) / 1000.0;
    } else {
        const double fps = m_fps * m_every;  // of the video itself
        info.time =
            fps > 0 ? static_cast<double>(index) / fps : std::numeric_limits<double>::quiet_NaN();
    }
    return true;
}

bool FrameCache::get(const std::string& source, long frame, cv::Mat& out, std::string& error) {
    if (frame < 0) {
        error = "negative frame index";
        return false;
    }
    std::error_code ec;
    if (!fs::is_regular_file(source, ec)) {
        error = "no such file";
        return false;
    }
    const bool isImage = hasImageExtension(source) || [&] {
        try {
            return cv::haveImageReader(source);
        } catch (const cv::Exception&) {
            return false;
        }
    }();
    if (isImage) {
        if (frame != 0) {
            error = "frame " + std::to_string(frame) + " of a still image";
            return false;
        }
        if (source != m_imagePath) {
            m_image = readImage(source);
            m_imagePath = m_image.empty() ? std::string() : source;
        }
        if (m_image.empty()) {
            error = unreadable(source, "not a readable image");
            return false;
        }
        out = m_image;
        return true;
    }
    if (source != m_videoPath || frame < m_videoNext) {
        m_videoPath.clear();
        if (!openVideoFile(source, m_video, error)) {
            return false;
        }
        m_videoPath = source;
        m_videoNext = 0;
    }
    while (m_videoNext < frame) {
        if (!m_video.grab()) {
            error = "the video ends before frame " + std::to_string(frame);
            m_videoPath.clear();
            return false;
        }
        ++m_videoNext;
    }
    if (!m_video.read(out) || out.empty()) {
        error = "the video ends before frame " + std::to_string(frame);
        m_videoPath.clear();
        return false;
    }
    ++m_videoNext;
    return true;
}

}  // namespace cli
}  // namespace quarrow
