// The GStreamer elements in pipelines built here, against `quarrow analyze` run on the same
// pixels: the demo scenes as PNG files (decoded losslessly by both), and a short video the
// tool reads and whose decoded frames are pushed through appsrc.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/check/gsttestclock.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "elements.h"
#include "support/child_process.h"
#include "support/engine_builders.h"

namespace {

using json = nlohmann::ordered_json;
using quarrow::test::TempDir;

const std::string kDemo = QUARROW_DEMO_DIR;

// ---- helpers ---------------------------------------------------------------------------

std::vector<json> jsonLines(const std::string& text) {
    std::vector<json> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) {
            out.push_back(json::parse(line));
        }
    }
    return out;
}

std::vector<json> runTool(std::vector<std::string> args, const TempDir& dir) {
    args.insert(args.begin(), {QUARROW_CLI_EXE, "analyze", "--engine-dir", kDemo, "--no-progress"});
    quarrow::test::ChildProcess child(args, dir.path());
    EXPECT_EQ(child.wait(std::chrono::minutes(5)), 0) << child.err();
    return jsonLines(child.out());
}

// A record without what differs from run to run (the analysis time) or by clock
// arithmetic (times in seconds, compared to the nanosecond and then left out).
json comparable(json r, const json& reference) {
    r.erase("timeMs");
    for (const char* key : {"time", "firstTime", "lastTime"}) {
        if (r.contains(key) && reference.contains(key)) {
            EXPECT_NEAR(r[key].get<double>(), reference[key].get<double>(), 1e-9) << key;
        }
        r.erase(key);
    }
    return r;
}

void expectSameRecords(const std::vector<json>& got, const std::vector<json>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE("record " + std::to_string(i));
        EXPECT_EQ(comparable(got[i], want[i]).dump(), comparable(want[i], got[i]).dump());
    }
}

// A record as the meta's structure holds it: null fields left out at every level.
json withoutNulls(const json& j) {
    if (j.is_object()) {
        json out = json::object();
        for (auto it = j.begin(); it != j.end(); ++it) {
            if (!it->is_null()) {
                out[it.key()] = withoutNulls(*it);
            }
        }
        return out;
    }
    if (j.is_array()) {
        json out = json::array();
        for (const json& e : j) {
            out.push_back(withoutNulls(e));
        }
        return out;
    }
    return j;
}

json valueToJson(const GValue* v);

json structureToJson(const GstStructure* s) {
    json out = json::object();
    for (int i = 0; i < gst_structure_n_fields(s); ++i) {
        const char* name = gst_structure_nth_field_name(s, static_cast<guint>(i));
        out[name] = valueToJson(gst_structure_get_value(s, name));
    }
    return out;
}

json valueToJson(const GValue* v) {
    const GType t = G_VALUE_TYPE(v);
    if (t == G_TYPE_INT) {
        return g_value_get_int(v);
    }
    if (t == G_TYPE_INT64) {
        return g_value_get_int64(v);
    }
    if (t == G_TYPE_UINT64) {
        return g_value_get_uint64(v);
    }
    if (t == G_TYPE_DOUBLE) {
        return g_value_get_double(v);
    }
    if (t == G_TYPE_BOOLEAN) {
        return static_cast<bool>(g_value_get_boolean(v));
    }
    if (t == G_TYPE_STRING) {
        return std::string(g_value_get_string(v));
    }
    if (t == GST_TYPE_STRUCTURE) {
        return structureToJson(gst_value_get_structure(v));
    }
    if (t == GST_TYPE_ARRAY) {
        json out = json::array();
        for (guint i = 0; i < gst_value_array_get_size(v); ++i) {
            out.push_back(valueToJson(gst_value_array_get_value(v, i)));
        }
        return out;
    }
    ADD_FAILURE() << "unexpected type " << g_type_name(t);
    return nullptr;
}

// What a pipeline gave: the records of its element messages in bus order, the error it
// stopped on, and (with an appsink named "out") the analysis structure of each buffer.
struct Outcome {
    std::vector<json> records;     // frames and tracks, in the order posted
    std::vector<json> metaFields;  // each buffer's meta as JSON (json and tracks-json left out)
    std::vector<std::string> metaJson;  // each buffer's "json" field ("" without meta)
    std::vector<cv::Mat> frames;        // each buffer's pixels, when BGR
    std::string error;
    bool started = false;
};

void collectMessage(GstMessage* m, Outcome& o) {
    const GstStructure* s = gst_message_get_structure(m);
    if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ELEMENT && s != nullptr &&
        (gst_structure_has_name(s, "quarrow-analysis") ||
         gst_structure_has_name(s, "quarrow-track"))) {
        o.records.push_back(json::parse(gst_structure_get_string(s, "json")));
    } else if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) {
        GError* err = nullptr;
        gchar* debug = nullptr;
        gst_message_parse_error(m, &err, &debug);
        o.error = err->message;
        g_error_free(err);
        g_free(debug);
    }
}

void collectSamples(GstElement* pipeline, Outcome& o) {
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    if (sink == nullptr) {
        return;
    }
    while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 0)) {
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        GstVideoInfo info;
        GstVideoFrame frame;
        if (gst_video_info_from_caps(&info, gst_sample_get_caps(sample)) &&
            GST_VIDEO_INFO_FORMAT(&info) == GST_VIDEO_FORMAT_BGR &&
            gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ)) {
            o.frames.push_back(cv::Mat(GST_VIDEO_FRAME_HEIGHT(&frame),
                                       GST_VIDEO_FRAME_WIDTH(&frame), CV_8UC3,
                                       GST_VIDEO_FRAME_PLANE_DATA(&frame, 0),
                                       GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0))
                                   .clone());
            gst_video_frame_unmap(&frame);
        }
        GstCustomMeta* meta = gst_buffer_get_custom_meta(buffer, "QuarrowAnalysisMeta");
        if (meta == nullptr) {
            o.metaJson.emplace_back();
            o.metaFields.emplace_back();
        } else {
            const GstStructure* s = gst_custom_meta_get_structure(meta);
            o.metaJson.emplace_back(gst_structure_get_string(s, "json"));
            json fields = structureToJson(s);
            fields.erase("json");
            fields.erase("tracks-json");
            o.metaFields.push_back(std::move(fields));
        }
        gst_sample_unref(sample);
    }
    gst_object_unref(sink);
}

// Waits for EOS or an error, gathering messages (and samples, as they may hold the
// pipeline back otherwise), then stops the pipeline.
void finish(GstElement* pipeline, Outcome& o) {
    GstBus* bus = gst_element_get_bus(pipeline);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (std::chrono::steady_clock::now() < deadline) {
        GstMessage* m = gst_bus_timed_pop(bus, 50 * GST_MSECOND);
        if (m == nullptr) {
            continue;
        }
        const GstMessageType type = GST_MESSAGE_TYPE(m);
        collectMessage(m, o);
        gst_message_unref(m);
        if (type == GST_MESSAGE_EOS || type == GST_MESSAGE_ERROR) {
            break;
        }
    }
    collectSamples(pipeline, o);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(bus);
}

Outcome runPipeline(const std::string& description) {
    Outcome o;
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (error != nullptr) {
        o.error = error->message;
        g_error_free(error);
        if (pipeline != nullptr) {
            gst_object_unref(pipeline);
        }
        return o;
    }
    o.started = gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
    finish(pipeline, o);
    gst_object_unref(pipeline);
    return o;
}

// A BGR or RGB image as a buffer of that video format (rows at GStreamer's stride).
GstBuffer* frameBuffer(const cv::Mat& bgr, GstVideoFormat format, GstClockTime pts,
                       GstClockTime duration) {
    GstVideoInfo info;
    gst_video_info_set_format(&info, format, static_cast<guint>(bgr.cols),
                              static_cast<guint>(bgr.rows));
    cv::Mat pixels = bgr;
    if (format == GST_VIDEO_FORMAT_RGB) {
        cv::cvtColor(bgr, pixels, cv::COLOR_BGR2RGB);
    }
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr);
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_WRITE);
    const size_t stride = static_cast<size_t>(GST_VIDEO_INFO_PLANE_STRIDE(&info, 0));
    for (int y = 0; y < bgr.rows; ++y) {
        std::copy_n(pixels.ptr<uint8_t>(y), bgr.cols * 3, map.data + stride * y);
    }
    gst_buffer_unmap(buffer, &map);
    GST_BUFFER_PTS(buffer) = pts;
    GST_BUFFER_DURATION(buffer) = duration;
    return buffer;
}

GstCaps* frameCaps(const cv::Mat& m, const char* format, int fps) {
    return gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, format, "width", G_TYPE_INT,
                               m.cols, "height", G_TYPE_INT, m.rows, "framerate", GST_TYPE_FRACTION,
                               fps, 1, nullptr);
}

cv::Mat scene(int n, cv::Size size = cv::Size()) {
    char name[32];
    std::snprintf(name, sizeof(name), "/scene_%02d.jpg", n);
    cv::Mat img = cv::imread(kDemo + name);
    if (!size.empty()) {
        cv::resize(img, img, size, 0, 0, cv::INTER_AREA);
    }
    return img;
}

class GstElements : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        gst_init(nullptr, nullptr);
        quarrow::gst::registerStaticPlugin();
        dir = new TempDir();
    }
    static void TearDownTestSuite() { delete dir; }
    static TempDir* dir;
};
TempDir* GstElements::dir = nullptr;

// ---- records -----------------------------------------------------------------------------

// Each scene through filesrc ! decodebin: the message and the meta hold the tool's record
// of the same file (field for field in the meta's structure), and the buffers leave as
// they came.
TEST_F(GstElements, SceneFilesGiveTheToolsRecordsAsMessageAndMeta) {
    std::vector<std::string> files;
    for (int n : {1, 5, 9}) {
        files.push_back(dir->file("scene" + std::to_string(n) + ".png"));
        ASSERT_TRUE(cv::imwrite(files.back(), scene(n)));
    }
    const std::vector<json> tool = runTool(files, *dir);
    ASSERT_EQ(tool.size(), files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i]);
        ASSERT_FALSE(tool[i]["vehicles"].empty());
        const Outcome o = runPipeline("filesrc location=" + files[i] +
                                      " ! decodebin ! videoconvert ! video/x-raw,format=BGR ! "
                                      "quarrowanalyze engine-dir=" +
                                      kDemo + " ! appsink name=out sync=false wait-on-eos=false");
        ASSERT_TRUE(o.started) << o.error;
        ASSERT_EQ(o.error, "");
        ASSERT_EQ(o.records.size(), 1u);
        // A still image has no time in the tool's record; every GStreamer buffer has one.
        EXPECT_EQ(o.records[0].value("time", -1.0), 0.0);
        json got = o.records[0];
        got.erase("time");
        expectSameRecords({got}, {tool[i]});
        ASSERT_EQ(o.metaJson.size(), 1u);
        EXPECT_EQ(json::parse(o.metaJson[0]), o.records[0]);
        ASSERT_EQ(o.frames.size(), 1u);
        EXPECT_EQ(cv::norm(o.frames[0], cv::imread(files[i]), cv::NORM_INF), 0.0);
        json fields = withoutNulls(o.records[0]);
        fields["tracks"] = json::array();
        EXPECT_EQ(o.metaFields[0].dump(), fields.dump());
    }
}

// Tracking over a video: the bus carries the tool's lines in the tool's order (frames,
// tracks as they end, the open tracks' records at EOS), and quarrowsink writes them.
TEST_F(GstElements, TrackedVideoGivesTheToolsLinesOnTheBusAndInTheSinkFile) {
    const std::string video = dir->file("moving.avi");
    constexpr int kFrames = 8, kFps = 10;
    {
        // The scene sliding right, 12 px a frame: its vehicles move together.
        const cv::Mat base = scene(1, cv::Size(960, 540));
        cv::VideoWriter w(video, cv::CAP_OPENCV_MJPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'),
                          kFps, base.size());
        ASSERT_TRUE(w.isOpened());
        for (int t = 0; t < kFrames; ++t) {
            cv::Mat shifted;
            const cv::Mat m = (cv::Mat_<double>(2, 3) << 1, 0, 12.0 * t, 0, 1, 0);
            cv::warpAffine(base, shifted, m, base.size(), cv::INTER_NEAREST, cv::BORDER_REPLICATE);
            w.write(shifted);
        }
    }
    const std::vector<json> tool = runTool({"--track", video}, *dir);
    size_t toolTracks = 0;
    for (const json& r : tool) {
        toolTracks += r.contains("firstFrame");
    }
    ASSERT_GT(toolTracks, 0u);
    // The open tracks end with the video: the last lines are track records.
    ASSERT_TRUE(tool.back().contains("firstFrame"));

    const std::string lines = dir->file("tracks.jsonl");
    GstElement* pipeline = gst_parse_launch(
        ("appsrc name=in format=time ! quarrowanalyze track=true engine-dir=" + kDemo +
         " source=" + video + " ! quarrowsink location=" + lines)
            .c_str(),
        nullptr);
    ASSERT_NE(pipeline, nullptr);
    GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "in");
    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    // The frames as the tool decodes them.
    cv::VideoCapture capture(video, cv::CAP_FFMPEG);
    cv::Mat frame;
    for (int t = 0; capture.read(frame); ++t) {
        if (t == 0) {
            GstCaps* caps = frameCaps(frame, "BGR", kFps);
            gst_app_src_set_caps(GST_APP_SRC(src), caps);
            gst_caps_unref(caps);
        }
        ASSERT_EQ(gst_app_src_push_buffer(GST_APP_SRC(src),
                                          frameBuffer(frame, GST_VIDEO_FORMAT_BGR,
                                                      t * GST_SECOND / kFps, GST_SECOND / kFps)),
                  GST_FLOW_OK);
    }
    gst_app_src_end_of_stream(GST_APP_SRC(src));
    gst_object_unref(src);
    Outcome o;
    finish(pipeline, o);
    gst_object_unref(pipeline);
    ASSERT_EQ(o.error, "");
    expectSameRecords(o.records, tool);
    std::ifstream file(lines);
    const std::string written((std::istreambuf_iterator<char>(file)), {});
    expectSameRecords(jsonLines(written), tool);
}

// A caps change mid-stream (another size and format): each frame is analysed as the tool
// analyses the same pixels, and with tracking the tracks of the old size end at the change.
TEST_F(GstElements, CapsChangeMidStreamAnalysesEachFrameAndEndsTheOldSizesTracks) {
    const cv::Mat big = scene(1, cv::Size(960, 540));
    const cv::Mat small = scene(9, cv::Size(640, 360));
    const std::string bigFile = dir->file("big.png"), smallFile = dir->file("small.png");
    ASSERT_TRUE(cv::imwrite(bigFile, big));
    ASSERT_TRUE(cv::imwrite(smallFile, small));
    const std::vector<json> tool = runTool({bigFile, smallFile}, *dir);
    ASSERT_EQ(tool.size(), 2u);

    for (bool track : {false, true}) {
        SCOPED_TRACE(track ? "tracking" : "no tracking");
        GstElement* pipeline = gst_parse_launch(
            ("appsrc name=in format=time ! quarrowanalyze track-hits=1 engine-dir=" + kDemo +
             (track ? " track=true" : "") + " ! appsink name=out sync=false wait-on-eos=false")
                .c_str(),
            nullptr);
        ASSERT_NE(pipeline, nullptr);
        GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "in");
        ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
        struct Push {
            const cv::Mat* image;
            const char* format;
            GstVideoFormat video;
        };
        GstCaps* last = nullptr;
        int t = 0;
        for (const Push& p :
             {Push{&big, "BGR", GST_VIDEO_FORMAT_BGR}, Push{&big, "BGR", GST_VIDEO_FORMAT_BGR},
              Push{&small, "RGB", GST_VIDEO_FORMAT_RGB}}) {
            GstCaps* caps = frameCaps(*p.image, p.format, 10);
            if (last == nullptr || !gst_caps_is_equal(caps, last)) {
                gst_app_src_set_caps(GST_APP_SRC(src), caps);
            }
            if (last != nullptr) {
                gst_caps_unref(last);
            }
            last = caps;
            gst_app_src_push_buffer(GST_APP_SRC(src),
                                    frameBuffer(*p.image, p.video, t * GST_SECOND / 10, 0));
            ++t;
        }
        gst_caps_unref(last);
        gst_app_src_end_of_stream(GST_APP_SRC(src));
        gst_object_unref(src);
        Outcome o;
        finish(pipeline, o);
        gst_object_unref(pipeline);
        ASSERT_EQ(o.error, "");
        ASSERT_EQ(o.metaJson.size(), 3u);

        std::vector<json> frames;
        std::vector<size_t> framePos;
        for (size_t i = 0; i < o.records.size(); ++i) {
            if (!o.records[i].contains("firstFrame")) {
                frames.push_back(o.records[i]);
                framePos.push_back(i);
            }
        }
        ASSERT_EQ(frames.size(), 3u);
        for (size_t f = 0; f < 3; ++f) {
            EXPECT_EQ(frames[f]["frame"], f);
            EXPECT_EQ(frames[f]["width"], f < 2 ? 960 : 640);
        }
        if (!track) {
            EXPECT_EQ(o.records.size(), 3u);
            EXPECT_EQ(frames[0]["vehicles"], tool[0]["vehicles"]);
            EXPECT_EQ(frames[1]["vehicles"], tool[0]["vehicles"]);
            EXPECT_EQ(frames[2]["vehicles"], tool[1]["vehicles"]);
            continue;
        }
        // Tracks of the 960 x 540 frames end between frame 1 and frame 2, the others at EOS.
        ASSERT_GT(framePos[2], framePos[1] + 1) << "no track ended at the change";
        for (size_t i = framePos[1] + 1; i < framePos[2]; ++i) {
            EXPECT_EQ(o.records[i]["lastFrame"], 1);
        }
        ASSERT_GT(o.records.size(), framePos[2] + 1) << "no track ended at EOS";
        for (size_t i = framePos[2] + 1; i < o.records.size(); ++i) {
            EXPECT_EQ(o.records[i]["firstFrame"], 2);
        }
    }
}

// ---- failures and load -------------------------------------------------------------------

TEST_F(GstElements, AnEngineThatCannotBeLoadedFailsTheStartWithAClearBusError) {
    const std::string junk = dir->file("junk.engine");
    std::ofstream(junk) << "not an engine";
    struct Case {
        const char* what;
        std::string properties;
        std::string expected;  // in the error message
    };
    const Case cases[] = {
        {"missing directory", "engine-dir=" + dir->file("nowhere"),
         "no engine file '" + dir->file("nowhere") + "/vehicle.engine' (vehicle-engine)"},
        {"missing file given", "engine-dir=" + kDemo + " color-engine=" + dir->file("none.engine"),
         "(color-engine)"},
        {"not an engine", "engine-dir=" + kDemo + " vehicle-engine=" + junk,
         "cannot load the engine '" + junk + "'"},
        {"engine of another task",
         "engine-dir=" + kDemo + " color-engine=" + kDemo + "/type.engine",
         "the colour classifier reads"},
        {"device", "engine-dir=" + kDemo + " device=3", "device 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome o = runPipeline("videotestsrc num-buffers=2 ! quarrowanalyze " +
                                      c.properties + " ! fakesink");
        EXPECT_FALSE(o.started);
        EXPECT_NE(o.error.find("quarrowanalyze: "), std::string::npos) << o.error;
        EXPECT_NE(o.error.find(c.expected), std::string::npos) << o.error;
        EXPECT_TRUE(o.records.empty());
    }
}

// Frames of a live source that arrive late by the pipeline clock: analysed anyway, passed
// on without analysis, or dropped. A test clock makes "late" exact. (The other tests'
// pipelines run unsynchronised and far slower than their frame rates: never late.)
TEST_F(GstElements, LateFramesAreAnalysedSkippedOrDroppedAsBehindSays) {
    const cv::Mat img = scene(1, cv::Size(320, 180));
    struct Case {
        const char* behind;
        size_t buffers;                // leaving the element
        std::vector<long> metaFrames;  // frame indices of the buffers with meta
        guint64 late;
    };
    const Case cases[] = {
        {"wait", 4, {0, 1, 2, 3}, 0},
        {"skip", 4, {0, 3}, 2},
        {"drop", 2, {0, 3}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behind);
        GstElement* pipeline = gst_parse_launch(
            (std::string("appsrc name=in format=time is-live=true ! quarrowanalyze name=a "
                         "max-lateness=0 behind=") +
             c.behind + " feature=false plates=false engine-dir=" + kDemo +
             " ! appsink name=out sync=false wait-on-eos=false")
                .c_str(),
            nullptr);
        ASSERT_NE(pipeline, nullptr);
        GstClock* clock = gst_test_clock_new();
        gst_pipeline_use_clock(GST_PIPELINE(pipeline), clock);
        GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "in");
        GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
        GstCaps* caps = frameCaps(img, "BGR", 10);
        gst_app_src_set_caps(GST_APP_SRC(src), caps);
        gst_caps_unref(caps);
        ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
        std::vector<GstSample*> samples;
        std::vector<const GstMemory*> pushed;
        auto push = [&](GstClockTime pts) {
            GstBuffer* b = frameBuffer(img, GST_VIDEO_FORMAT_BGR, pts, 0);
            pushed.push_back(gst_buffer_peek_memory(b, 0));
            gst_app_src_push_buffer(GST_APP_SRC(src), b);
        };
        push(0);
        samples.push_back(gst_app_sink_pull_sample(GST_APP_SINK(sink)));  // on time
        gst_test_clock_set_time(GST_TEST_CLOCK(clock), 10 * GST_SECOND);
        push(100 * GST_MSECOND);  // 9.9 s late
        push(200 * GST_MSECOND);
        push(20 * GST_SECOND);  // early again
        gst_app_src_end_of_stream(GST_APP_SRC(src));
        Outcome o;
        GstBus* bus = gst_element_get_bus(pipeline);
        GstMessage* eos = gst_bus_timed_pop_filtered(
            bus, 60 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
        ASSERT_NE(eos, nullptr);
        EXPECT_EQ(GST_MESSAGE_TYPE(eos), GST_MESSAGE_EOS);
        gst_message_unref(eos);
        gst_object_unref(bus);
        while (GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 0)) {
            samples.push_back(s);
        }
        std::vector<long> metaFrames;
        for (GstSample* s : samples) {
            // BGR frames pass with the memory they came in: analysed without a copy.
            const GstMemory* memory = gst_buffer_peek_memory(gst_sample_get_buffer(s), 0);
            EXPECT_NE(std::find(pushed.begin(), pushed.end(), memory), pushed.end());
            GstCustomMeta* meta =
                gst_buffer_get_custom_meta(gst_sample_get_buffer(s), "QuarrowAnalysisMeta");
            if (meta != nullptr) {
                gint frame = -1;
                gst_structure_get_int(gst_custom_meta_get_structure(meta), "frame", &frame);
                metaFrames.push_back(frame);
            }
            gst_sample_unref(s);
        }
        EXPECT_EQ(samples.size(), c.buffers);
        EXPECT_EQ(metaFrames, c.metaFrames);
        guint64 late = 0;
        GstElement* analyze = gst_bin_get_by_name(GST_BIN(pipeline), "a");
        g_object_get(analyze, "late-frames", &late, nullptr);
        EXPECT_EQ(late, c.late);
        gst_object_unref(analyze);
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(sink);
        gst_object_unref(src);
        gst_object_unref(clock);
        gst_object_unref(pipeline);
    }
}

// Two pipelines of one process at once, each with its own element: each gets the records
// it gets alone.
TEST_F(GstElements, TwoPipelinesAtOnceGiveTheRecordsOfOneAlone) {
    std::vector<std::string> files;
    for (int n : {2, 6}) {
        files.push_back(dir->file("pair" + std::to_string(n) + ".png"));
        ASSERT_TRUE(cv::imwrite(files.back(), scene(n, cv::Size(960, 540))));
    }
    auto describe = [&](const std::string& file) {
        return "multifilesrc location=" + file +
               " stop-index=2 caps=image/png,framerate=10/1 ! pngdec ! videoconvert ! "
               "quarrowanalyze source=x engine-dir=" +
               kDemo + " ! fakesink";
    };
    std::vector<Outcome> alone, together(files.size());
    for (const std::string& f : files) {
        alone.push_back(runPipeline(describe(f)));
        ASSERT_EQ(alone.back().records.size(), 3u) << alone.back().error;
    }
    std::vector<std::thread> threads;
    for (size_t i = 0; i < files.size(); ++i) {
        threads.emplace_back([&, i] { together[i] = runPipeline(describe(files[i])); });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i]);
        EXPECT_EQ(together[i].error, "");
        expectSameRecords(together[i].records, alone[i].records);
    }
}

}  // namespace
