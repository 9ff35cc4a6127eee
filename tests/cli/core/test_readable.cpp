// The human form of records and the closing summary.

#include <string>

#include <gtest/gtest.h>

#include "readable.h"

namespace {

using quarrow::cli::json;
using quarrow::cli::percent;
using quarrow::cli::readableLine;
using quarrow::cli::RunSummary;

// The box and the colour and type scores are fixed filler: the expected lines show none of them.
// Plates default to an empty array, so the key is present even for a vehicle without plates.
json vehicle(const char* label, double score, const char* color, const char* type,
             json plates = json::array()) {
    return {{"x", 0},
            {"y", 0},
            {"width", 10},
            {"height", 10},
            {"score", score},
            {"label", label},
            {"color", {{"label", color}, {"score", 0.9}}},
            {"type", {{"label", type}, {"score", 0.8}}},
            {"plates", plates}};
}

// The default score of 0.97 differs from the vehicle scores used here, so a line that showed the
// plate's score in place of the vehicle's would fail: the first case expects 93%, from the
// vehicle's 0.9386.
json plate(const char* text, bool valid, double score = 0.97) {
    return {{"text", text}, {"color", "blue"}, {"score", score}, {"valid", valid}};
}

// Records carry no task name, so the form has to follow from the keys present. The first case has
// frame 0 but no "time", and its line shows no frame number; the video case has both and shows
// "#12 0.48 s".
TEST(Readable, OneLinePerRecordOfEachTask) {
    const struct {
        const char* what;
        json record;
        // The whole expected line, compared exactly, double spaces included; empty for a record
        // with no human form.
        std::string line;
    } cases[] = {
        {"analyze: vehicles with colour, type, plate and score, the time last",
         {{"source", "scene_01.jpg"},
          {"frame", 0},
          {"timeMs", 70.4},
          {"vehicles",
           {vehicle("car", 0.9386, "blue", "van", {plate("皖QD3992B", true)}),
            vehicle("truck", 0.999, "yellow", "small_truck", {plate("辽KG199学", true)})}}},
         "scene_01.jpg  car blue van 皖QD3992B 93%  | truck yellow small_truck 辽KG199学 99%  (70 "
         "ms)"},
        {"an invalid read is marked, a vehicle without plates has none",
         {{"source", "a.jpg"},
          {"vehicles",
           {vehicle("truck", 0.5, "red", "tanker", {plate("YB浙0B23", false)}),
            vehicle("bus", 0.29, "white", "bus")}}},
         "a.jpg  truck red tanker YB浙0B23 (not valid) 50%  | bus white bus 29%"},
        {"no vehicle is said so",
         {{"source", "scene_16.jpg"}, {"vehicles", json::array()}},
         "scene_16.jpg  no vehicle"},
        {"a video frame shows its number and time, a tracked vehicle its id",
         {{"source", "street.avi"},
          {"frame", 12},
          {"time", 0.48},
          {"vehicles", {{{"label", "car"}, {"score", 0.91}, {"track", 3}}}}},
         "street.avi #12 0.48 s  car #3 91%"},
        {"detect: label and score",
         {{"source", "b.png"}, {"vehicles", {{{"label", "bus"}, {"score", 0.9}}}}},
         "b.png  bus 90%"},
        {"plates: colour, text, score",
         {{"source", "c.png"}, {"plates", {plate("京A12345", true, 0.996)}}},
         "c.png  plate blue 京A12345 99%"},
        {"color of a whole image",
         {{"source", "d.png"}, {"color", {{"label", "red"}, {"score", 0.5}}}},
         "d.png  red 50%"},
        {"a track summary",
         {{"source", "street.avi"},
          {"track", 2},
          {"firstTime", 0},
          {"lastTime", 4.7},
          {"hits", 48},
          {"label", {{"label", "car"}}},
          {"color", {{"label", "red"}}},
          {"type", {{"label", "sedan"}}},
          {"plate", {{"text", "苏E7C278"}}}},
         "street.avi  track 2  0.0–4.7 s  48 frames  car red sedan 苏E7C278"},
        {"compare's lines have no human form", {{"query", {{"source", "a"}}}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(readableLine(c.record), c.line);
    }
}

TEST(Readable, PercentagesAreCutNeverRoundedUp) {
    EXPECT_EQ(percent(0.9986), "99%");
    // In binary floating point 0.29 * 100 is just under 29, so plain truncation of the product
    // would give 28%.
    EXPECT_EQ(percent(0.29), "29%");
    EXPECT_EQ(percent(1.0), "100%");
    // A null value, such as a missing score, gives no text; neither does a string below, even one
    // that looks like a number.
    EXPECT_EQ(percent(json()), "");
    EXPECT_EQ(percent("0.5"), "");
}

TEST(Readable, TheSummaryCountsImagesFramesVehiclesPlatesAndTracks) {
    RunSummary images;
    images.add({{"source", "a.jpg"},
                {"vehicles", {vehicle("car", 0.9, "red", "sedan", {plate("京A12345", true)})}}});
    // An invalid read still counts as a plate, only not among the valid ones: 2 plates (1 valid).
    images.add({{"source", "b.jpg"},
                {"vehicles", {vehicle("bus", 0.9, "red", "bus", {plate("YB", false)})}}});
    // An image without vehicles still counts as an image.
    images.add({{"source", "c.jpg"}, {"vehicles", json::array()}});
    EXPECT_EQ(images.text(1.23, "out/demo"),
              "3 images, 2 vehicles, 2 plates (1 valid) in 1.2 s; annotated copies in out/demo");

    RunSummary video;
    // Three records of one source with a "time" count as 3 frames of 1 input. Vehicles are summed
    // per frame, so the same car counts three times.
    for (int f = 0; f < 3; ++f) {
        video.add({{"source", "v.avi"},
                   {"frame", f},
                   {"time", f * 0.04},
                   {"vehicles", {vehicle("car", 0.9, "red", "sedan")}}});
    }
    // A track summary adds to the tracks only, not a fourth frame.
    video.add({{"source", "v.avi"}, {"track", 1}, {"hits", 3}});
    // With no plates and an empty directory, both of those parts are left out.
    EXPECT_EQ(video.text(0.5, ""), "3 frames of 1 input, 3 vehicles, 1 track in 0.5 s");
}

}  // namespace
