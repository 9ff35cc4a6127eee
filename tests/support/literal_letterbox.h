#pragma once

// The detection input built step by step, each step a separate OpenCV call on fresh
// images: resize, padded canvas, copy, BGR to RGB, float conversion, same-size float
// resize, per-pixel flatten, append. The library's fused path must match it to the bit.

#include <algorithm>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace quarrow {
namespace test {

struct LiteralLetterbox {
    float ratio = 0.0f;
    int wStart = 0;
    int hStart = 0;
};

// Appends canvasH x canvasW x 3 floats for one 8-bit BGR image to imageData.
inline LiteralLetterbox literalLetterbox(const cv::Mat& img, int canvasW, int canvasH,
                                         int paddingValue, std::vector<float>& imageData) {
    int h = img.rows;
    int w = img.cols;
    const float ratio = static_cast<float>(
        std::min(static_cast<double>(canvasW) / w, static_cast<double>(canvasH) / h));
    w = static_cast<int>(w * ratio);
    h = static_cast<int>(h * ratio);
    // A scaled size of zero is raised to one pixel (a plain resize would refuse it).
    w = std::min(std::max(w, 1), canvasW);
    h = std::min(std::max(h, 1), canvasH);
    cv::Mat resized;
    cv::resize(img, resized, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);
    cv::Mat canvas = cv::Mat::zeros(canvasH, canvasW, CV_8UC3);
    canvas.setTo(paddingValue);
    const int wStart = (canvasW - w) / 2;
    const int hStart = (canvasH - h) / 2;
    resized.copyTo(canvas(cv::Rect(wStart, hStart, w, h)));

    cv::Mat rgb;
    cv::cvtColor(canvas, rgb, cv::COLOR_BGR2RGB);
    cv::Mat input;
    rgb.convertTo(input, CV_32FC3, 1.0, 0.0);
    cv::Mat dst;
    cv::resize(input, dst, cv::Size(canvasW, canvasH), 0, 0, cv::INTER_LINEAR);
    std::vector<float> data;
    for (int row = 0; row < canvasH; ++row) {
        for (int col = 0; col < canvasW; ++col) {
            const cv::Vec3f& px = dst.at<cv::Vec3f>(row, col);
            for (int k = 0; k < 3; ++k) {
                data.push_back(px[k]);
            }
        }
    }
    imageData.insert(imageData.end(), data.begin(), data.end());
    return {ratio, wStart, hStart};
}

}  // namespace test
}  // namespace quarrow
