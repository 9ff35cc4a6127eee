#include "frames.h"

#include <filesystem>
#include <system_error>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace quarrow {
namespace cli {

namespace fs = std::filesystem;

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
    error = "not a readable image or video";
    return false;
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

FrameReader::FrameReader(int every) : m_every(every < 1 ? 1 : every) {}

bool FrameReader::open(const InputItem& item, std::string& error) {
    m_kind = item.kind;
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
            error = "not a readable image";
            return false;
        }
        m_frameCountHint = 1;
        return true;
    }
    if (!openVideoFile(item.path.string(), m_video, error)) {
        return false;
    }
    const double count = m_video.get(cv::CAP_PROP_FRAME_COUNT);
    // A count beyond any real video (a damaged header) is treated as unknown.
    m_announced = count >= 1 && count < 1e12 ? static_cast<long>(count) : 0;
    m_frameCountHint = m_announced > 0 ? (m_announced + m_every - 1) / m_every : 0;
    const double fps = m_video.get(cv::CAP_PROP_FPS);
    m_fps = fps > 0 ? fps / m_every : 0;
    return true;
}

bool FrameReader::next(cv::Mat& frame, long& index) {
    if (m_kind == InputKind::kImage) {
        if (m_imageTaken || m_image.empty()) {
            return false;
        }
        m_imageTaken = true;
        frame = m_image;
        index = 0;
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
            error = "not a readable image";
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
