#pragma once

#include <opencv2/core.hpp>

#include <quarrow/export.h>

namespace quarrow {

// Image steps shared by the classification and feature models.
class QUARROW_EXPORT FusedPreprocessor {
  public:
    // Centres img on a square 8-bit three-channel canvas of side max(rows, cols), the odd
    // pixel of padding at the right or bottom. The padding carries paddingValue saturated
    // to 0..255 in the first channel and 0 in the other two. canvas is reused when it
    // already has the size. An image OpenCV cannot copy onto the canvas (other channel
    // count, empty) raises cv::Exception; other depths with three channels are converted.
    static void padToSquare(const cv::Mat& img, int paddingValue, cv::Mat& canvas);
};

}  // namespace quarrow
