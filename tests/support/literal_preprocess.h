#pragma once

// The classification and feature preprocessing written out step by step, one fresh
// buffer per step, as the reference the models' fast paths are held equal to (tests) and
// measured against (benchmarks). Header-only so that the benchmarks can use it.

#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <quarrow/models/base_model.h>

namespace quarrow {
namespace test {

// literalCanvas: cv::Mat::zeros(s, s, CV_8UC3) + cv::Scalar(paddingValue), the image
// copied to the centre; s = max(rows, cols).
// literalInput: one image's network input: optional BGR to RGB, gray expansion, float
// conversion, stretch resize to w x h, then HWC or CHW; in CHW the interleaved mean
// (w x h x 3 floats, may be null) is subtracted.
// literalNormalise: the shift-and-divide normalisation of one score row.

inline cv::Mat literalCanvas(const cv::Mat& img, int paddingValue) {
    int h = img.rows;
    int w = img.cols;
    int s = h;
    if (w > h) {
        s = w;
    }
    cv::Mat imgPadding = cv::Mat::zeros(s, s, CV_8UC3) + cv::Scalar(paddingValue);
    int wStart = (s - w) / 2;
    int hStart = (s - h) / 2;
    img.copyTo(imgPadding(cv::Rect(wStart, hStart, w, h)));
    return imgPadding;
}

inline std::vector<float> literalInput(const cv::Mat& image, bool bgrToRgb, NetworkInputType layout,
                                       int w, int h, const float* mean = nullptr) {
    cv::Mat img;
    if (bgrToRgb) {
        cv::cvtColor(image, img, cv::COLOR_BGR2RGB);
    } else {
        img = image;
    }
    cv::Mat src;
    if (img.channels() == 1) {
        cv::cvtColor(img, src, cv::COLOR_GRAY2BGR);
    } else {
        src = img;
    }
    cv::Mat input;
    src.convertTo(input, CV_32FC3, 1.0, 0.0);
    cv::Mat dst;
    cv::resize(input, dst, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);
    cv::Mat flatMat = dst.isContinuous() ? dst : dst.clone();
    std::vector<float> flat(flatMat.ptr<float>(0),
                            flatMat.ptr<float>(0) + flatMat.total() * flatMat.channels());
    if (layout == HWC) {
        return flat;
    }
    std::vector<float> data(static_cast<size_t>(w) * h * 3);
    for (int row = 0; row < h; ++row) {
        for (int col = 0; col < w; ++col) {
            for (int k = 0; k < 3; ++k) {
                int dstIndex = w * h * k + row * w + col;
                int srcIndex = row * w * 3 + col * 3 + k;
                data[dstIndex] = flat[srcIndex];
                if (mean != nullptr) {
                    data[dstIndex] -= mean[srcIndex];
                }
            }
        }
    }
    return data;
}

inline std::vector<float> literalNormalise(std::vector<float> x) {
    float minScore = 1000000000.0f;
    for (float v : x) {
        if (v < minScore) {
            minScore = v;
        }
    }
    if (minScore < 0) {
        for (float& v : x) {
            v = (v - minScore) + 0.01;
        }
    }
    float sumScores = 0;
    for (float v : x) {
        sumScores += v;
    }
    std::vector<float> scores;
    for (float v : x) {
        scores.push_back(v / sumScores);
    }
    return scores;
}

}  // namespace test
}  // namespace quarrow
