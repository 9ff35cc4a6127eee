#include "draw.h"

#include <cstdio>
#include <string>
#include <system_error>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace quarrow {
namespace cli {

namespace fs = std::filesystem;

fs::path cleanRelative(const fs::path& rel) {
    fs::path out;
    for (const fs::path& part : rel.relative_path()) {
        const std::string s = part.string();
        if (s.empty() || s == "." || s == "..") {
            continue;
        }
        out /= part;
    }
    if (out.empty()) {
        out = "image";
    }
    return out;
}

DrawSink::DrawSink(fs::path dir) : m_dir(std::move(dir)) {}

bool DrawSink::prepare(std::string& error) {
    std::error_code ec;
    fs::create_directories(m_dir, ec);
    if (ec || !fs::is_directory(m_dir, ec)) {
        error = "cannot create the --draw directory '" + m_dir.string() + "'" +
                (ec ? ": " + ec.message() : std::string());
        return false;
    }
    return true;
}

void DrawSink::protect(const fs::path& input) {
    std::error_code ec;
    const fs::path canonical = fs::weakly_canonical(input, ec);
    if (!ec) {
        m_protected.insert(canonical.string());
    }
}

fs::path DrawSink::imageName(const fs::path& rel) {
    fs::path name = cleanRelative(rel);
    bool writable = false;
    try {
        writable = !name.extension().empty() && cv::haveImageWriter(name.string());
    } catch (const cv::Exception&) {
        writable = false;
    }
    if (!writable) {
        name += ".png";
    }
    return name;
}

fs::path DrawSink::frameName(const fs::path& rel, long frame) {
    const fs::path clean = cleanRelative(rel);
    char suffix[32];
    std::snprintf(suffix, sizeof(suffix), "_f%06ld.jpg", frame);
    return clean.parent_path() / (clean.stem().string() + suffix);
}

fs::path DrawSink::videoName(const fs::path& rel) {
    const fs::path clean = cleanRelative(rel);
    return clean.parent_path() / (clean.stem().string() + ".avi");
}

fs::path DrawSink::reserve(const fs::path& rel, const fs::path& source) {
    const fs::path clean = cleanRelative(rel);
    fs::path target = m_dir / clean;
    protect(source);
    for (int n = 2;; ++n) {
        std::error_code ec;
        const bool used = m_used.count(target.string()) > 0;
        const fs::path canonical = fs::weakly_canonical(target, ec);
        const bool isInput = !ec && m_protected.count(canonical.string()) > 0;
        if (!used && !isInput) {
            break;
        }
        target = m_dir / clean.parent_path() /
                 (clean.stem().string() + "-" + std::to_string(n) + clean.extension().string());
    }
    m_used.insert(target.string());
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    return target;
}

bool DrawSink::write(const fs::path& rel, const fs::path& source, const cv::Mat& img,
                     std::string& error) {
    const fs::path target = reserve(rel, source);
    bool ok = false;
    try {
        ok = cv::imwrite(target.string(), img);
    } catch (const cv::Exception& e) {
        error = "cannot write '" + target.string() + "': " + e.what();
        return false;
    }
    if (!ok) {
        error = "cannot write '" + target.string() + "'";
        return false;
    }
    return true;
}

bool DrawSink::startVideo(const fs::path& rel, const fs::path& source, double fps, cv::Size size,
                          std::string& error) {
    endVideo();
    const fs::path target = reserve(rel, source);
    if (!(fps > 0 && fps < 1000)) {
        fps = 25.0;
    }
    try {
        m_video.open(target.string(), cv::CAP_OPENCV_MJPEG,
                     cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), fps, size);
    } catch (const cv::Exception&) {
        m_video.release();
    }
    if (!m_video.isOpened()) {
        error = "cannot write '" + target.string() + "'";
        return false;
    }
    m_videoPath = target.string();
    m_videoSize = size;
    return true;
}

bool DrawSink::videoFrame(const cv::Mat& img, std::string& error) {
    if (!m_video.isOpened()) {
        error = "no annotated video open";
        return false;
    }
    try {
        if (img.size() == m_videoSize) {
            m_video.write(img);
        } else {
            // A stream whose frame size changes midway still makes one playable video.
            cv::Mat resized;
            cv::resize(img, resized, m_videoSize);
            m_video.write(resized);
        }
    } catch (const cv::Exception& e) {
        error = "cannot write '" + m_videoPath + "': " + e.what();
        return false;
    }
    return true;
}

void DrawSink::endVideo() {
    m_video.release();
    m_videoPath.clear();
}

}  // namespace cli
}  // namespace quarrow
