#pragma once

// Boxes and captions drawn from a result record onto an image: what --draw writes and what
// the GStreamer overlay draws.

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

namespace quarrow {
namespace cli {

// Draws what a record holds: "vehicles" or "parts" boxes with label, score and any
// "color" / "type" of the box, plates (top level or inside a vehicle) with text and
// colour, and a whole-image "color" / "type" in the corner. Plate text with region
// characters needs a CJK font (cv::freetype); without one those characters show as '?'.
// The caption of a vehicle or part box: its track id when it has one, label, score with
// `decimals` decimals (see scoreDecimals), colour and type: "#3 car 93% blue van".
std::string vehicleCaption(const nlohmann::ordered_json& v, int decimals);

class Annotator {
  public:
    // fontPath: a TrueType/OpenType font for non-ASCII text; "" looks for a CJK font
    // among the usual system fonts.
    explicit Annotator(const std::string& fontPath = "");
    ~Annotator();
    Annotator(const Annotator&) = delete;
    Annotator& operator=(const Annotator&) = delete;

    // Draws the record's boxes, then their captions: each inside the image (made smaller,
    // then cut short, when it would not fit), moved off the captions placed before it and,
    // where there is room, off the other boxes. Returns the captions' rectangles.
    std::vector<cv::Rect> annotate(cv::Mat& canvas, const nlohmann::ordered_json& record);

    // Whether a font for non-ASCII text was loaded.
    bool hasUnicodeFont() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// Scores in captions are percentages cut, not rounded, from the float's decimal form
// (0.9986 reads 99 %, never 100 %), with the fewest decimals (0 to 2) that give the
// different scores of one image different texts.
int scoreDecimals(const std::vector<float>& scores);
std::string scorePercent(float score, int decimals);

}  // namespace cli
}  // namespace quarrow
