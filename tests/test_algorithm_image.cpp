#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <quarrow/util/algorithm_util.h>

#include "support/boxes.h"

namespace {

using quarrow::ObjBox;
using quarrow::test::box;
using quarrow::test::ids;

bool same(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

cv::Mat grey(int value) {
    return cv::Mat(60, 80, CV_8UC1, cv::Scalar(value));
}

TEST(DiffImgs, ThresholdAndCleaning) {
    struct Case {
        const char* name;
        cv::Rect changed;
        int delta;
        bool survives;
    } cases[] = {
        {"block differing by 5", cv::Rect(20, 20, 20, 20), 5, false},
        {"block differing by 6", cv::Rect(20, 20, 20, 20), 6, true},
        {"4 x 4 speck is opened away", cv::Rect(30, 30, 4, 4), 100, false},
        {"5 x 5 square survives", cv::Rect(30, 30, 5, 5), 100, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat bg = grey(100);
        cv::Mat front = grey(100);
        front(c.changed).setTo(100 + c.delta);
        cv::Mat frontBefore = front.clone();
        cv::Mat mask = quarrow::diffImgs(bg, front);
        cv::Mat expected = cv::Mat::zeros(60, 80, CV_8UC1);
        if (c.survives) {
            expected(c.changed).setTo(255);
        }
        EXPECT_TRUE(same(expected, mask));
        EXPECT_TRUE(same(frontBefore, front));
        EXPECT_TRUE(same(grey(100), bg));
    }
}

TEST(DiffImgs, ChannelsAndSizes) {
    cv::Mat bgColour(60, 80, CV_8UC3, cv::Scalar(100, 100, 100));
    EXPECT_TRUE(same(cv::Mat::zeros(60, 80, CV_8UC1), quarrow::diffImgs(bgColour, bgColour)));

    // A colour background against a grey current image: the background is converted.
    cv::Mat front = grey(100);
    front(cv::Rect(10, 10, 20, 20)).setTo(0);
    cv::Mat expected = cv::Mat::zeros(60, 80, CV_8UC1);
    expected(cv::Rect(10, 10, 20, 20)).setTo(255);
    EXPECT_TRUE(same(expected, quarrow::diffImgs(bgColour, front)));

    EXPECT_THROW(quarrow::diffImgs(grey(0), cv::Mat(30, 80, CV_8UC1, cv::Scalar(0))),
                 cv::Exception);
}

TEST(InterestMask, MoreThanHalfInside) {
    cv::Mat mask = cv::Mat::zeros(40, 40, CV_8UC1);
    mask(cv::Rect(0, 0, 10, 5)).setTo(1);   // box 0: 50 of 100
    mask(cv::Rect(20, 0, 10, 5)).setTo(1);  // box 1: 51 of 100
    mask.at<uchar>(5, 20) = 1;
    mask(cv::Rect(0, 20, 40, 20)).setTo(255);
    std::vector<ObjBox> rects = {
        box(0, 0, 10, 10, 0),  box(20, 0, 10, 10, 1), box(5, 25, 0, 0, 2),  // zero area
        box(0, 30, 40, 10, 3), box(0, 15, 10, 10, 4),                       // half: 50 of 100
        box(0, 14, 10, 10, 5),                                              // 40 of 100
    };
    rects[3].label = "kept";
    std::vector<ObjBox> got = quarrow::selectRectByInterestMask(rects, mask);
    EXPECT_EQ((std::vector<int>{1, 3}), ids(got));
    EXPECT_EQ("kept", got[1].label);
    EXPECT_EQ(6u, rects.size());

    std::vector<ObjBox> none;
    EXPECT_TRUE(quarrow::selectRectByInterestMask(none, mask).empty());

    std::vector<ObjBox> outside = {box(35, 35, 10, 10)};
    EXPECT_THROW(quarrow::selectRectByInterestMask(outside, mask), cv::Exception);
    std::vector<ObjBox> negative = {box(-1, 0, 10, 10)};
    EXPECT_THROW(quarrow::selectRectByInterestMask(negative, mask), cv::Exception);
    cv::Mat colour(40, 40, CV_8UC3, cv::Scalar::all(1));
    EXPECT_THROW(quarrow::selectRectByInterestMask(rects, colour), cv::Exception);
}

TEST(InterestMask, RatioIsStoredAsFloat) {
    // One non-zero pixel more than half of 2^25 + 2: the ratio 0.5 + 1 / (2^25 + 2) is below
    // half a float step above 0.5, so as a float it is 0.5 and the box is not selected, where
    // a double comparison would select it. One pixel more rounds up and is selected.
    const int width = (1 << 25) + 2;
    cv::Mat mask = cv::Mat::zeros(2, width, CV_8UC1);
    mask(cv::Rect(0, 0, width / 2 + 1, 1)).setTo(1);
    mask(cv::Rect(0, 1, width / 2 + 2, 1)).setTo(1);
    std::vector<ObjBox> rects = {box(0, 0, width, 1, 0), box(0, 1, width, 1, 1)};
    EXPECT_EQ(std::vector<int>{1}, ids(quarrow::selectRectByInterestMask(rects, mask)));
}

TEST(CompareAlarmRect, ConsumesTheFirstBestMatch) {
    ObjBox alarm = box(0, 0, 10, 10);
    struct Case {
        const char* name;
        std::vector<ObjBox> bg;
        int matched;  // class_ of the match, -1 for none
        std::vector<int> left;
    } cases[] = {
        {"empty", {}, -1, {}},
        // 100 / 400 = 0.25 exactly.
        {"best at 0.25", {box(0, 0, 10, 40, 0), box(50, 50, 5, 5, 1)}, -1, {0, 1}},
        {"two equal best",
         {box(50, 0, 5, 5, 0), box(0, 0, 10, 20, 1), box(0, 0, 20, 10, 2)},
         1,
         {0, 2}},
        {"the best of several",
         {box(0, 0, 10, 20, 0), box(1, 1, 10, 10, 1), box(0, 0, 10, 30, 2)},
         1,
         {0, 2}},
        {"zero areas never match", {box(0, 0, 0, 0, 0)}, -1, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ObjBox> bg = c.bg;
        ObjBox rect = box(7, 7, 7, 7, 77);
        bool found = quarrow::compareAlarmRectToBg(alarm, bg, rect);
        EXPECT_EQ(c.matched >= 0, found);
        EXPECT_EQ(found ? c.matched : 77, rect.class_);
        EXPECT_EQ(c.left, ids(bg));
    }
    // A zero-area alarm gives NaN against a zero-area background rectangle.
    std::vector<ObjBox> bg = {box(3, 3, 0, 0, 0)};
    ObjBox rect;
    EXPECT_FALSE(quarrow::compareAlarmRectToBg(box(3, 3, 0, 0), bg, rect));
}

TEST(DrawRectangle, DrawsOnACopy) {
    cv::Mat img(20, 30, CV_8UC3, cv::Scalar(1, 2, 3));
    cv::Mat before = img.clone();
    std::vector<ObjBox> none;
    cv::Mat copy = quarrow::drawRectangle(img, none, cv::Scalar(0, 0, 255));
    EXPECT_TRUE(same(before, copy));
    EXPECT_NE(img.data, copy.data);

    std::vector<ObjBox> boxes = {box(2, 3, 5, 4), box(25, 15, 10, 10)};  // second one clipped
    cv::Mat drawn = quarrow::drawRectangle(img, boxes, cv::Scalar(0, 0, 255));
    EXPECT_TRUE(same(before, img));
    const cv::Vec3b red(0, 0, 255);
    const cv::Vec3b background(1, 2, 3);
    // Outline from (2, 3) to (6, 6): the rectangle's last pixel is x + width - 1.
    EXPECT_EQ(red, drawn.at<cv::Vec3b>(3, 2));
    EXPECT_EQ(red, drawn.at<cv::Vec3b>(6, 6));
    EXPECT_EQ(red, drawn.at<cv::Vec3b>(3, 6));
    EXPECT_EQ(background, drawn.at<cv::Vec3b>(7, 7));
    EXPECT_EQ(background, drawn.at<cv::Vec3b>(5, 4));  // inside
    EXPECT_EQ(red, drawn.at<cv::Vec3b>(15, 25));
    EXPECT_EQ(red, drawn.at<cv::Vec3b>(19, 25));
    EXPECT_EQ(background, drawn.at<cv::Vec3b>(17, 27));
}

}  // namespace
