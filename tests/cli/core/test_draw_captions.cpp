// Captions of --draw images: every caption lies inside the image and none covers another,
// in crowded scenes, at the edges and with long plate text; scores read with the
// precision that tells them apart.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "draw.h"
#include "json_records.h"

namespace {

using quarrow::cli::Annotator;
using quarrow::cli::json;

json box(int x, int y, int w, int h, const char* label, double score) {
    return json{{"x", x},      {"y", y},         {"width", w},
                {"height", h}, {"score", score}, {"label", label}};
}

json plate(int x, int y, int w, int h, const char* text) {
    return json{{"x", x},      {"y", y},           {"width", w},
                {"height", h}, {"color", "green"}, {"text", text}};
}

void expectInsideAndApart(const std::vector<cv::Rect>& captions, const cv::Size& image,
                          size_t expectedCount) {
    EXPECT_EQ(captions.size(), expectedCount);
    const cv::Rect whole(cv::Point(0, 0), image);
    for (size_t i = 0; i < captions.size(); ++i) {
        EXPECT_EQ(captions[i] & whole, captions[i]) << "caption " << i << " " << captions[i];
        EXPECT_GT(captions[i].area(), 0);
        for (size_t k = i + 1; k < captions.size(); ++k) {
            EXPECT_EQ((captions[i] & captions[k]).area(), 0)
                << "captions " << i << " " << captions[i] << " and " << k << " " << captions[k];
        }
    }
}

TEST(DrawCaptions, CaptionsStayInsideTheImageAndApart) {
    struct Case {
        const char* name;
        cv::Size size;
        json record;
        size_t captions;
    };
    // A row of touching vehicles, each with its plate; wheels over a plate; boxes across
    // every edge; a plate at the right edge with long text; a whole-image classification.
    json row = json::array();
    for (int i = 0; i < 6; ++i) {
        json v = box(i * 100, 150, 100, 90, "car", 0.9 - 0.01 * i);
        v["color"] = {{"label", "white"}, {"score", 0.9}};
        v["type"] = {{"label", "construction_truck"}, {"score", 0.8}};
        v["plates"] = json::array({plate(i * 100 + 30, 215, 40, 14, "\xE9\x9D\x92GH857H")});
        row.push_back(v);
    }
    const Case cases[] = {
        {"touching vehicles with plates", {600, 400}, {{"vehicles", row}}, 12},
        {"wheels over a plate",
         {320, 240},
         {{"parts",
           json::array(
               {box(40, 100, 200, 100, "truck", 0.97), box(60, 170, 40, 40, "wheel", 0.9986),
                box(180, 170, 40, 40, "wheel", 0.9991), box(100, 180, 60, 16, "car", 0.5)})},
          {"plates", json::array({plate(100, 182, 60, 14, "A12345")})}},
         5},
        {"boxes across every edge",
         {200, 150},
         {{"vehicles",
           json::array({box(-30, -20, 80, 60, "bus", 0.8), box(170, 120, 90, 70, "truck", 0.7),
                        box(-50, 100, 60, 80, "car", 0.6), box(150, -40, 80, 50, "car", 0.5)})}},
         4},
        {"long plate text at the right edge of a small image",
         {120, 60},
         {{"plates", json::array({plate(100, 20, 20, 8, "\xE8\x97\x8FQD39459"),
                                  plate(0, 40, 30, 10, "\xE8\x97\x8FQD39459")})}},
         2},
        {"whole-image classification beside a box in the corner",
         {160, 120},
         {{"color", {{"label", "yellow"}, {"score", 0.5}}},
          {"type", {{"label", "small_truck"}, {"score", 0.25}}},
          {"vehicles", json::array({box(0, 0, 60, 40, "car", 0.9)})}},
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without a Unicode font (Hershey text) and with the system's CJK font if any.
        for (bool unicode : {false, true}) {
            Annotator annotator(unicode ? "" : "/nonexistent-font.ttf");
            if (unicode && !annotator.hasUnicodeFont()) {
                continue;
            }
            SCOPED_TRACE(unicode ? "CJK font" : "Hershey font");
            cv::Mat canvas(c.size, CV_8UC3, cv::Scalar(90, 90, 90));
            expectInsideAndApart(annotator.annotate(canvas, c.record), c.size, c.captions);
        }
    }
}

TEST(DrawCaptions, ScoresReadWithThePrecisionThatTellsThemApart) {
    using quarrow::cli::scoreDecimals;
    using quarrow::cli::scorePercent;
    struct Case {
        std::vector<float> scores;
        std::vector<std::string> texts;
    } cases[] = {
        {{0.9986f}, {"99%"}},  // never 100 % below 1
        {{1.0f, 0.5f, 0.0f}, {"100%", "50%", "0%"}},
        {{0.9986f, 0.9991f}, {"99.8%", "99.9%"}},
        {{0.912f, 0.915f, 0.4f}, {"91.2%", "91.5%", "40.0%"}},
        {{0.29f}, {"29%"}},  // 0.29f is 0.28999999...: cut from its decimal form
        {{0.12345f, 0.12346f}, {"12.34%", "12.34%"}},  // at most two decimals
        {{0.9f, 0.9f}, {"90%", "90%"}},                // equal scores need no decimals
    };
    for (const Case& c : cases) {
        const int d = scoreDecimals(c.scores);
        for (size_t i = 0; i < c.scores.size(); ++i) {
            EXPECT_EQ(scorePercent(c.scores[i], d), c.texts[i]) << c.scores[i];
        }
    }
}

}  // namespace

namespace {

TEST(DrawCaptions, ATrackedVehicleShowsItsIdFirst) {
    using quarrow::cli::vehicleCaption;
    json v = box(0, 0, 10, 10, "car", 0.93);
    v["color"] = {{"label", "blue"}, {"score", 0.9}};
    v["type"] = {{"label", "van"}, {"score", 0.8}};
    EXPECT_EQ(vehicleCaption(v, 0), "car 93% blue van");
    v["track"] = 3;
    EXPECT_EQ(vehicleCaption(v, 0), "#3 car 93% blue van");
    v["track"] = nullptr;  // not confirmed yet
    EXPECT_EQ(vehicleCaption(v, 0), "car 93% blue van");
}

}  // namespace
