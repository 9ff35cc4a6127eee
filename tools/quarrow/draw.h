#pragma once

// Annotated copies for --draw, written under one output directory.

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "annotate.h"

namespace quarrow {
namespace cli {

// Writes images and videos under one directory. Names are relative paths cleaned of root, "." and
// ".." parts, so nothing lands outside the directory; a name already written in this run
// gets a "-2", "-3", ... suffix, and so does a name whose file is one of the inputs:
// inputs are never overwritten.
class DrawSink {
  public:
    explicit DrawSink(std::filesystem::path dir);

    // Creates the directory; false with the reason when it cannot be made.
    bool prepare(std::string& error);

    // Marks an input file: an annotated copy never replaces it.
    void protect(const std::filesystem::path& input);

    // The relative name of an image input (its extension kept when OpenCV can write it,
    // else .png) or of frame `frame` of a video (<stem>_f<frame>.jpg).
    static std::filesystem::path imageName(const std::filesystem::path& rel);
    static std::filesystem::path frameName(const std::filesystem::path& rel, long frame);

    // The relative name of the annotated copy of a video: <stem>.avi.
    static std::filesystem::path videoName(const std::filesystem::path& rel);

    // Writes img under dir/rel (made unique); source is the input it was drawn from.
    bool write(const std::filesystem::path& rel, const std::filesystem::path& source,
               const cv::Mat& img, std::string& error);

    // An annotated video under dir/rel (made unique), Motion JPEG in AVI, which OpenCV
    // writes without any codec library: startVideo, a videoFrame per frame (all of the
    // first frame's size), endVideo.
    bool startVideo(const std::filesystem::path& rel, const std::filesystem::path& source,
                    double fps, cv::Size size, std::string& error);
    bool videoFrame(const cv::Mat& img, std::string& error);
    void endVideo();

    const std::filesystem::path& dir() const { return m_dir; }

  private:
    // A unique target for rel, never an input; its folder is created.
    std::filesystem::path reserve(const std::filesystem::path& rel,
                                  const std::filesystem::path& source);

    std::filesystem::path m_dir;
    cv::VideoWriter m_video;
    std::string m_videoPath;
    cv::Size m_videoSize;
    std::set<std::string> m_used;
    std::set<std::string> m_protected;  // canonical paths of the inputs
};

// rel without root, "." and ".." parts; "image" when nothing is left.
std::filesystem::path cleanRelative(const std::filesystem::path& rel);

}  // namespace cli
}  // namespace quarrow
