#include <quarrow/models/fused_preprocessor.h>

#include <cstddef>

#include <opencv2/imgproc.hpp>

namespace quarrow {

FusedPreprocessor::FusedPreprocessor(int inputW, int inputH, NetworkInputType layout, bool bgrToRgb)
    : m_w(inputW), m_h(inputH), m_layout(layout), m_bgrToRgb(bgrToRgb) {}

void FusedPreprocessor::pack(const cv::Mat& img, float* dst, const MeanSource& mean) {
    const cv::Mat* src = &img;
    if (m_bgrToRgb) {
        cv::cvtColor(img, m_converted, cv::COLOR_BGR2RGB);
        src = &m_converted;
    }
    if (src->channels() == 1) {
        cv::cvtColor(*src, m_expanded, cv::COLOR_GRAY2BGR);
        src = &m_expanded;
    }
    // Only the depth changes; 8-bit values stay 0..255.
    src->convertTo(m_float, CV_32FC3, 1.0, 0.0);
    // The destination holds three values per pixel.
    CV_CheckEQ(m_float.channels(), 3, "the network input takes 1- or 3-channel images");
    const cv::Size size(m_w, m_h);

    if (m_layout == HWC) {
        // resize writes into the caller's buffer: the header already has its size and type.
        cv::Mat out(size, CV_32FC3, dst);
        cv::resize(m_float, out, size, 0, 0, cv::INTER_LINEAR);
        return;
    }

    cv::resize(m_float, m_resized, size, 0, 0, cv::INTER_LINEAR);
    const float* meanData = mean ? mean() : nullptr;
    const size_t plane = static_cast<size_t>(m_w) * static_cast<size_t>(m_h);
    if (meanData == nullptr) {
        cv::Mat planes[3] = {cv::Mat(size, CV_32F, dst), cv::Mat(size, CV_32F, dst + plane),
                             cv::Mat(size, CV_32F, dst + 2 * plane)};
        cv::split(m_resized, planes);
        return;
    }
    // The mean image is interleaved like the resized image: subtract at the same pixel
    // and channel while splitting.
    const float* flat = m_resized.ptr<float>(0);  // continuous: resize allocated it
    float* p0 = dst;
    float* p1 = dst + plane;
    float* p2 = dst + 2 * plane;
    for (size_t i = 0; i < plane; ++i) {
        p0[i] = flat[3 * i] - meanData[3 * i];
        p1[i] = flat[3 * i + 1] - meanData[3 * i + 1];
        p2[i] = flat[3 * i + 2] - meanData[3 * i + 2];
    }
}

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
