#pragma once

#include <functional>

#include <opencv2/core.hpp>

#include <quarrow/export.h>
#include <quarrow/models/base_model.h>

namespace quarrow {

// The model preprocessing of one image straight into a network input buffer: optional
// BGR to RGB, gray expansion, float conversion, stretch resize to the network size, then
// the interleaved HWC layout or the planar CHW layout with an optional mean image.
//
// Gives bit for bit the values of the step-by-step pipeline (BaseModel::imagePreprocess
// after the model's colour conversion), with the same OpenCV operations in the same order:
// the float conversion comes before the resize. What it saves is the fresh buffers of
// every step: its scratch images are kept between calls and the result is written in
// place. One instance serves one thread at a time.
class QUARROW_EXPORT FusedPreprocessor {
  public:
    // inputW x inputH: the network input size; bgrToRgb: swap the first and third channel
    // before anything else.
    FusedPreprocessor(int inputW, int inputH, NetworkInputType layout, bool bgrToRgb);

    // Called in the CHW layout after the resize, once per image; returns the interleaved
    // inputW x inputH x 3 mean image to subtract, or null for none.
    using MeanSource = std::function<const float*()>;

    // Writes inputW x inputH x 3 floats to dst. An image OpenCV cannot convert raises its
    // cv::Exception, as does a colour conversion that does not end with three channels.
    void pack(const cv::Mat& img, float* dst, const MeanSource& mean = MeanSource());

    // Centres img on a square 8-bit three-channel canvas of side max(rows, cols), the odd
    // pixel of padding at the right or bottom. The padding carries paddingValue saturated
    // to 0..255 in the first channel and 0 in the other two. canvas is reused when it
    // already has the size. An image OpenCV cannot copy onto the canvas (other channel
    // count, empty) raises cv::Exception; other depths with three channels are converted.
    static void padToSquare(const cv::Mat& img, int paddingValue, cv::Mat& canvas);

  private:
    int m_w;
    int m_h;
    NetworkInputType m_layout;
    bool m_bgrToRgb;
    // Scratch, reallocated only when an image of another size or type comes along.
    cv::Mat m_converted;
    cv::Mat m_expanded;
    cv::Mat m_float;
    cv::Mat m_resized;
};

}  // namespace quarrow
