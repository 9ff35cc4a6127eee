#pragma once

#include <functional>
#include <vector>

#include <opencv2/core.hpp>

#include <quarrow/export.h>
#include <quarrow/models/base_model.h>

namespace quarrow {

// The model preprocessing of one image straight into a network input buffer: optional
// BGR to RGB, gray expansion, float conversion, stretch resize to the network size, then
// the interleaved HWC layout or the planar CHW layout with an optional mean image.
//
// Gives bit for bit the values of the step-by-step pipeline (BaseModel::imagePreprocess
// after the model's colour conversion): the float conversion comes before the resize.
// 8-bit three-channel images take a direct path that reads the 8-bit pixels and repeats
// cv::resize's INTER_LINEAR arithmetic on floats (same coefficients, same float products
// and sums, same order) while swapping channels and writing the layout; the first use in
// the process checks it against cv::resize and falls back for good if this OpenCV build
// computes otherwise. Other images go through the OpenCV operations themselves. Scratch
// buffers are kept between calls and the result is written in place. One instance
// serves one thread at a time.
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
    // pack of the padToSquare canvas of img; an 8-bit three-channel image is read in place,
    // without making the canvas. Raises what padToSquare raises.
    void packPadded(const cv::Mat& img, int paddingValue, float* dst,
                    const MeanSource& mean = MeanSource());

    // Centres img on a square 8-bit three-channel canvas of side max(rows, cols), the odd
    // pixel of padding at the right or bottom. The padding carries paddingValue saturated
    // to 0..255 in the first channel and 0 in the other two. canvas is reused when it
    // already has the size. An image OpenCV cannot copy onto the canvas (other channel
    // count, empty) raises cv::Exception; other depths with three channels are converted.
    static void padToSquare(const cv::Mat& img, int paddingValue, cv::Mat& canvas);
    // True for the images packPadded reads in place (8-bit, three channels, not empty):
    // their padding cannot fail.
    static bool padsInPlace(const cv::Mat& img);

    // Whether the direct path agrees with this OpenCV build's cv::resize (checked once).
    static bool directPathAvailable();

  private:
    void packWithOpenCV(const cv::Mat& img, float* dst, const MeanSource& mean);
    // avx2: use the eight-lane loops (only on a CPU that has them).
    bool takesDirectPath(const cv::Mat& img) const;
    // pad: read img as if centred on its padToSquare canvas.
    void packDirect(const cv::Mat& img, bool pad, int paddingValue, float* dst,
                    const MeanSource& mean, bool avx2);
    void planResize(int srcW, int srcH);
    void planWindows(int srcW);
    // One source row (3 x srcW bytes) resized horizontally into 3 x inputW floats,
    // interleaved, channels already in output order.
    void resizeRow(const uchar* src, float* dst, bool avx2);

    int m_w;
    int m_h;
    NetworkInputType m_layout;
    bool m_bgrToRgb;
    // Scratch, reallocated only when an image of another size or type comes along.
    cv::Mat m_converted;
    cv::Mat m_expanded;
    cv::Mat m_float;
    cv::Mat m_resized;

    // cv::resize's tables for the last source size: per output column the float offset
    // of its left source pixel and two weights (m_alpha0q, m_alpha1q); columns from m_xmax on copy
    // the last pixel. Per output row its two source rows (clamped) and two weights.
    int m_planW = 0;
    int m_planH = 0;
    int m_xmax = 0;
    std::vector<int> m_xofs;
    std::vector<float> m_alpha0q;  // each column's weights, repeated over four lanes
    std::vector<float> m_alpha1q;
    std::vector<int> m_yofs;
    std::vector<float> m_beta;
    // Column groups the AVX2 step shuffles from the 8-bit row (see planWindows).
    int m_windowPairs = 0;
    std::vector<int> m_windowOffset;
    std::vector<uchar> m_windowMask;
    std::vector<float> m_windowAlpha;
    std::vector<float> m_rowFloat;   // one source row as floats, one slot before it
    std::vector<uchar> m_padRow;     // a canvas row of padding
    std::vector<uchar> m_canvasRow;  // a canvas row through a narrower image
    cv::Mat m_canvas;                // canvas for images off the direct path
    std::vector<float> m_rows[2];    // two resized rows, interleaved
};

}  // namespace quarrow
