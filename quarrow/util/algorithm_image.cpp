/*
 * Finds changed pixels between two images, filters boxes by a mask, matches a box against a list
 * of earlier ones and draws boxes on a copy.
 */
#include <quarrow/util/algorithm_util.h>

#include <vector>

#include <opencv2/imgproc.hpp>

#include <quarrow/util/detail/box_math.h>

namespace quarrow {

using detail::intArea;

cv::Mat diffImgs(cv::Mat bgImg, cv::Mat frontImg) {
    cv::Mat bgGray;
    cv::Mat frontGray;
    if (bgImg.channels() == 3) {
        cv::cvtColor(bgImg, bgGray, cv::COLOR_BGR2GRAY);
    } else {
        bgGray = bgImg.clone();
    }
    if (frontImg.channels() == 3) {
        cv::cvtColor(frontImg, frontGray, cv::COLOR_BGR2GRAY);
    } else {
        frontGray = frontImg.clone();
    }
    cv::Mat diff;
    cv::absdiff(bgGray, frontGray, diff);
    cv::Mat binary;
    // The comparison is strict: a grey difference of 5 becomes 0 and one of 6 becomes 255.
    cv::threshold(diff, binary, 5.0, 255.0, cv::THRESH_BINARY);
    cv::Mat kernel5 = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(5, 5), cv::Point(-1, -1));
    cv::Mat kernel7 = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(7, 7), cv::Point(-1, -1));
    // Opening must come first: it drops specks that cannot hold the 5x5 kernel, which the 7x7
    // closing could otherwise join into larger blobs.
    cv::morphologyEx(binary, binary, cv::MORPH_OPEN, kernel5);
    cv::morphologyEx(binary, binary, cv::MORPH_CLOSE, kernel7);
    return binary;
}

std::vector<ObjBox> selectRectByInterestMask(std::vector<ObjBox>& rects, cv::Mat interestedMask) {
    std::vector<ObjBox> interestedRects;
    for (const ObjBox& box : rects) {
        // This is a view into the mask, so the box must lie fully inside it or OpenCV throws.
        cv::Mat imgSeg = interestedMask(cv::Rect(box.x, box.y, box.width, box.height));
        int noZeroCount = cv::countNonZero(imgSeg);
        float ratio = static_cast<float>(static_cast<double>(noZeroCount) /
                                         static_cast<double>(intArea(box)));
        // Exactly half is not enough: a 10x10 box needs 51 non-zero mask pixels.
        if (ratio > 0.5) {
            interestedRects.push_back(box);
        }
    }
    return interestedRects;
}

// Takes the best match out of rects, so a later call cannot match the same entry again. Without a
// match, rects and rect stay unchanged.
bool compareAlarmRectToBg(ObjBox rectCurr, std::vector<ObjBox>& rects, ObjBox& rect) {
    float iouMax = 0.0f;
    int index = -1;
    for (size_t i = 0; i < rects.size(); ++i) {
        float iou = rectIou(rectCurr, rects[i]);
        // Strict, so the first of several equal overlaps wins and index stays -1 while nothing
        // overlaps.
        if (iou > iouMax) {
            iouMax = iou;
            index = static_cast<int>(i);
        }
    }
    if (iouMax > 0.25) {
        // Copy before erasing, because erase shifts the following elements into this slot.
        rect = rects[index];
        rects.erase(rects.begin() + index);
        return true;
    }
    return false;
}

cv::Mat drawRectangle(cv::Mat img, std::vector<ObjBox>& boxes, cv::Scalar color) {
    cv::Mat imgDraw = img.clone();
    for (const ObjBox& box : boxes) {
        cv::rectangle(imgDraw, cv::Rect(box.x, box.y, box.width, box.height), color, 1, cv::LINE_8,
                      0);
    }
    return imgDraw;
}

}  // namespace quarrow
