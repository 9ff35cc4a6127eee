#include <quarrow/models/fused_preprocessor.h>

namespace quarrow {

void FusedPreprocessor::padToSquare(const cv::Mat& img, int paddingValue, cv::Mat& canvas) {
    const int h = img.rows;
    const int w = img.cols;
    const int s = w > h ? w : h;
    canvas.create(s, s, CV_8UC3);
    // Scalar(v) is (v, 0, 0, 0): only the first channel carries the padding value.
    canvas.setTo(cv::Scalar(paddingValue));
    // The region is a temporary of fixed size and type, so copyTo cannot reallocate it.
    img.copyTo(canvas(cv::Rect((s - w) / 2, (s - h) / 2, w, h)));
}

}  // namespace quarrow
