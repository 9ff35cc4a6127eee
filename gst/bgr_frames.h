#pragma once

// Video frames as the 8-bit BGR images the front ends take: a view of the frame's own
// pixels when it is BGR, otherwise a conversion (GStreamer's own video converter, as
// videoconvert does) into one buffer kept for the stream.

#include <string>

#include <gst/video/video.h>
#include <opencv2/core.hpp>

namespace quarrow {
namespace gst {

// The raw formats the elements take: BGR without a copy, the others converted.
#define QUARROW_GST_FORMATS                                                                      \
    "{ BGR, RGB, BGRx, BGRA, RGBx, RGBA, xRGB, ARGB, xBGR, ABGR, I420, YV12, NV12, NV21, YUY2, " \
    "UYVY, GRAY8 }"

class BgrFrames {
  public:
    BgrFrames() = default;
    ~BgrFrames();
    BgrFrames(const BgrFrames&) = delete;
    BgrFrames& operator=(const BgrFrames&) = delete;

    // The format of the frames to come; false with the reason when they cannot be read.
    bool configure(const GstVideoInfo& in, std::string& error);
    // The mapped frame as BGR, valid while frame stays mapped and until the next call.
    cv::Mat bgr(const GstVideoFrame& frame);

  private:
    void release();

    GstVideoConverter* m_converter = nullptr;
    GstBuffer* m_scratch = nullptr;
    GstVideoInfo m_out;
    GstVideoFrame m_outFrame;
    bool m_outMapped = false;
};

}  // namespace gst
}  // namespace quarrow
