#pragma once

// Reading the frames of one input: a still image is one frame (index 0); a video gives
// every frame, or every Nth, through OpenCV's video I/O.

#include <memory>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "inputs.h"

namespace quarrow {
namespace cli {

class FrameReader {
  public:
    // every: keep frames 0, every, 2 * every, ... of a video (at least 1).
    explicit FrameReader(int every = 1);

    // False, with the reason in error, when the input cannot be read as its kind.
    bool open(const InputItem& item, std::string& error);
    // The next kept frame (8-bit BGR) and its index in the video; false at the end.
    bool next(cv::Mat& frame, long& index);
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
    int m_every;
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
