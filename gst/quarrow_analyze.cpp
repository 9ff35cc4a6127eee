// quarrowanalyze: the analyze chain on every frame that passes. Buffers pass through
// unchanged (BGR frames are analysed in place, other formats through a BGR copy); each
// analysed buffer gets the frame's record as meta and the record is posted on the bus.

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gst/base/gstbasetransform.h>
#include <gst/video/video.h>

#include <quarrow/models/quarrow_error.h>
#include <quarrow/track/vehicle_tracker.h>

#include "analysis_meta.h"
#include "bgr_frames.h"
#include "elements.h"
#include "json_records.h"
#include "properties.h"
#include "sources.h"
#include "tasks.h"
#include "track_json.h"

namespace quarrow {
namespace gst {
namespace {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// What to do with a frame that arrives later than the clock allows.
enum Behind { kBehindWait = 0, kBehindSkip = 1, kBehindDrop = 2 };

// Registers the enum type behind the behind property on the first call and returns the same GType
// afterwards. GObject refuses a second type of the same name, and call_once holds back other
// threads until the first registration has finished.
GType behindType() {
    static GType type = 0;
    static std::once_flag once;
    std::call_once(once, [] {
        // GLib keeps a pointer to this table instead of copying it, so it has to be static. The
        // entry of nulls at its end marks where the list stops.
        static const GEnumValue values[] = {
            {kBehindWait, "Analyse every frame; upstream waits", "wait"},
            {kBehindSkip, "Pass late frames on without analysis (no meta, no message)", "skip"},
            {kBehindDrop, "Drop late frames", "drop"},
            {0, nullptr, nullptr}};
        type = g_enum_register_static("GstQuarrowAnalyzeBehind", values);
    });
    return type;
}

// The element's properties. The analysis settings start from the tool's defaults.
struct Settings {
    // Runs for each new element, before any property is set. A fresh element therefore reports
    // these values as its current ones.
    Settings() {
        analyze.plate.onlyOne = true;  // one plate per vehicle, as `quarrow analyze`
        cli::setToolTrackDefaults(trackOptions);
    }
    std::string engineDir = ".";
    std::string vehicleEngine, colorEngine, typeEngine, plateEngine, charEngine, featureEngine;
    bool color = true, type = true, plates = true, feature = true;
    // Kept apart from analyze because its sense is the reverse of plate.onlyOne. prepareTask
    // writes onlyOne = !allPlates into its own copy of the options, so this field decides the
    // matter whatever analyze holds.
    bool allPlates = false;
    cli::AnalyzeOptions analyze;
    bool track = false;
    TrackerOptions trackOptions;
    int device = 0;
    // Apply at once.
    std::string source;
    int behind = kBehindSkip;
    // In nanoseconds, the unit of GstClockTime: 20 * GST_MSECOND is 20000000. A negative value
    // switches the lateness test off in arrivesLate.
    gint64 maxLateness = 20 * GST_MSECOND;
    bool messages = true;
};

// Builds the table on first use and hands out the same one from then on, shared by all elements of
// the class. Each entry ties a property to an accessor that returns a reference into a Settings,
// so one lambda can serve both reading and writing. The table is not freed, which keeps it valid
// for elements that are finalized late.
PropertyTable<Settings>* properties() {
    static PropertyTable<Settings>* table = [] {
        auto* t = new PropertyTable<Settings>();
        // The last argument of each entry. A start property is baked into the engines or the
        // tracker, so setProperty counts a change to it and prepareTask rebuilds at the next
        // start. A now property is read from the settings while the stream runs.
        const bool start = true, now = false;
        t->addString(
            "engine-dir",
            "Directory of the engine files (vehicle.engine, color.engine, type.engine, "
            "plate.engine, char.engine, feature.engine); a stage runs when its file is "
            "there",
            [](Settings& s) -> std::string& { return s.engineDir; }, start);
        // The engine file properties differ just in name, text and target, so a pointer to member
        // picks the string and one loop adds them all.
        struct EngineProp {
            const char* name;
            const char* blurb;
            std::string Settings::*field;
        };
        for (const EngineProp& e :
             {EngineProp{"vehicle-engine",
                         "Vehicle engine file (default: <engine-dir>/vehicle.engine)",
                         &Settings::vehicleEngine},
              EngineProp{"color-engine", "Colour engine file (default: <engine-dir>/color.engine)",
                         &Settings::colorEngine},
              EngineProp{"type-engine", "Type engine file (default: <engine-dir>/type.engine)",
                         &Settings::typeEngine},
              EngineProp{"plate-engine", "Plate engine file (default: <engine-dir>/plate.engine)",
                         &Settings::plateEngine},
              EngineProp{"char-engine", "Character engine file (default: <engine-dir>/char.engine)",
                         &Settings::charEngine},
              EngineProp{"feature-engine",
                         "Feature engine file (default: <engine-dir>/feature.engine)",
                         &Settings::featureEngine}}) {
            // The accessor outlives this loop and its temporary list, so it must capture the
            // pointer to member by value. Capturing e by reference would leave it dangling once
            // the loop ends.
            const auto field = e.field;
            t->addString(
                e.name, e.blurb, [field](Settings& s) -> std::string& { return s.*field; }, start);
        }
        t->addBool(
            "color", "Run the colour stage (when its engine is there)",
            [](Settings& s) -> bool& { return s.color; }, start);
        t->addBool(
            "type", "Run the type stage (when its engine is there)",
            [](Settings& s) -> bool& { return s.type; }, start);
        t->addBool(
            "plates", "Run the plate stage (when both of its engines are there)",
            [](Settings& s) -> bool& { return s.plates; }, start);
        t->addBool(
            "feature", "Run the feature stage (when its engine is there)",
            [](Settings& s) -> bool& { return s.feature; }, start);
        t->addFloat(
            "score", "Vehicle score threshold: keep boxes scoring above it", 0, 1,
            [](Settings& s) -> float& { return s.analyze.vehicles.score; }, start);
        t->addFloat(
            "iou", "Overlap (IoU) threshold of non-maximum suppression", 0, 1,
            [](Settings& s) -> float& { return s.analyze.vehicles.iou; }, start);
        t->addFloat(
            "plate-score", "Plate score threshold", 0, 1,
            [](Settings& s) -> float& { return s.analyze.plate.plateScore; }, start);
        t->addFloat(
            "plate-iou", "Plate overlap (IoU) threshold", 0, 1,
            [](Settings& s) -> float& { return s.analyze.plate.plateIou; }, start);
        t->addFloat(
            "char-score", "Character score threshold", 0, 1,
            [](Settings& s) -> float& { return s.analyze.plate.charScore; }, start);
        t->addFloat(
            "char-iou", "Character overlap (IoU) threshold", 0, 1,
            [](Settings& s) -> float& { return s.analyze.plate.charIou; }, start);
        t->addDouble(
            "plate-margin",
            "Grow each vehicle box by this fraction of its size on every side before "
            "searching it for plates",
            0, 1, [](Settings& s) -> double& { return s.analyze.plateMargin; }, start);
        t->addBool(
            "two-row", "Read characters that form two rows (yellow rear plates) top row first",
            [](Settings& s) -> bool& { return s.analyze.plate.twoRows; }, start);
        // Bound to Settings::allPlates and not to the analyze options; prepareTask turns it round
        // into plate.onlyOne.
        t->addBool(
            "all-plates", "Read every plate found in a vehicle (default: the best one)",
            [](Settings& s) -> bool& { return s.allPlates; }, start);
        t->addBool(
            "normalize", "Give each feature scaled to unit length (default: raw outputs)",
            [](Settings& s) -> bool& { return s.analyze.normalizeFeature; }, start);
        t->addBool(
            "track",
            "Follow vehicles across frames: each vehicle gets \"track\" (its id, or "
            "null while unconfirmed) and each ended track's record is posted "
            "(\"quarrow-track\") and sent downstream; open tracks end at EOS, at a new "
            "stream, a flush or a change of frame size",
            [](Settings& s) -> bool& { return s.track; }, start);
        t->addFloat(
            "track-low",
            "Weak detections from this score up to score only extend tracks already "
            "followed",
            0, 1, [](Settings& s) -> float& { return s.trackOptions.lowScore; }, start);
        t->addFloat(
            "track-new", "Least score of a detection that starts a track", 0, 1,
            [](Settings& s) -> float& { return s.trackOptions.newTrackScore; }, start);
        t->addFloat(
            "track-iou", "Least overlap (IoU) of a detection with a track's predicted box", 0, 1,
            [](Settings& s) -> float& { return s.trackOptions.matchIou; }, start);
        t->addFloat(
            "track-low-iou", "Least overlap (IoU) of a weak detection with a followed track", 0, 1,
            [](Settings& s) -> float& { return s.trackOptions.lowMatchIou; }, start);
        t->addFloat(
            "track-new-iou", "Least overlap (IoU) of a detection with a track not yet confirmed", 0,
            1, [](Settings& s) -> float& { return s.trackOptions.newMatchIou; }, start);
        t->addDouble(
            "track-feature-weight",
            "Share of the feature distance in the matching cost (the rest is 1 - IoU)", 0, 1,
            [](Settings& s) -> double& { return s.trackOptions.featureWeight; }, start);
        t->addInt(
            "track-hits", "Frames in a row that confirm a new track", 1, 1000,
            [](Settings& s) -> int& { return s.trackOptions.minHits; }, start);
        t->addInt64(
            "track-timeout",
            "A track ends after this many frames without its vehicle (0: by "
            "track-timeout-seconds)",
            0, 1000000, [](Settings& s) -> long& { return s.trackOptions.maxLostFrames; }, start);
        t->addDouble(
            "track-timeout-seconds",
            "A track ends this many seconds after its vehicle was last seen (-1: 8 s, "
            "or no limit in seconds when track-timeout is given)",
            -1, 1e6, [](Settings& s) -> double& { return s.trackOptions.maxLostSeconds; }, start);
        t->addInt64(
            "track-weak-lost",
            "Weak detections also extend tracks missed for up to this many frames", 0, 1000,
            [](Settings& s) -> long& { return s.trackOptions.weakLostFrames; }, start);
        t->addDouble(
            "track-max-distance",
            "Feature distance beyond which a detection never joins a track (0 to 2)", 0, 2,
            [](Settings& s) -> double& { return s.trackOptions.maxFeatureDistance; }, start);
        t->addDouble(
            "track-reid-distance",
            "Feature distance within which a lost track takes a detection it no longer "
            "overlaps",
            0, 2, [](Settings& s) -> double& { return s.trackOptions.reidDistance; }, start);
        t->addInt(
            "device", "GPU the engines run on", 0, 1023,
            [](Settings& s) -> int& { return s.device; }, start);
        t->addString(
            "source",
            "The records' \"source\" (default: the stream's location as upstream "
            "answers a URI query, a file as its path)",
            [](Settings& s) -> std::string& { return s.source; }, now);
        // Read once per frame in transformIp, so a change takes effect with the next frame and
        // needs no restart.
        t->addEnum(
            "behind",
            "What to do with a frame when the analysis falls behind: a live source's "
            "frame that arrives more than max-lateness after its running time plus the "
            "pipeline's latency, or one older than a synchronised sink downstream now "
            "renders (its QoS events); pipelines that nobody holds to the clock never "
            "fall behind",
            behindType(), [](Settings& s) -> int& { return s.behind; }, now);
        t->addInt64(
            "max-lateness",
            "Nanoseconds a frame may be late before behind applies (-1: never late)", -1,
            G_MAXINT64, [](Settings& s) -> gint64& { return s.maxLateness; }, now);
        t->addBool(
            "post-messages",
            "Post each frame's record as an element message \"quarrow-analysis\" (and "
            "ended tracks as \"quarrow-track\")",
            [](Settings& s) -> bool& { return s.messages; }, now);
        return t;
    }();
    return table;
}

// Read-only counters that live outside the table. getProperty tests for these ids before it asks
// the table, so the ids of the table's properties have to stay below 1000.
enum { kLateFramesProperty = 1000, kAnalysedFramesProperty };

// Per-element state beside the GObject: settings under a mutex (set from any thread), the
// rest used by the streaming thread between start and stop.
struct State {
    // Guards settings, generation, latency, qosEarliest and the two counters, which property calls
    // or upstream events touch from other threads. It is not recursive, so a function that holds
    // it must not call postsMessages, recordSource or another helper that locks it.
    std::mutex mutex;
    Settings settings;
    unsigned generation = 0;  // counts changes of the settings that apply at start

    // The front ends, kept while the settings they were built with stay (across restarts).
    std::unique_ptr<cli::ImageTask> task;
    // The generation the task was built from. It is written when a build has succeeded, and
    // prepareTask keeps the task while it equals generation. For example, built at 3 and then one
    // start property set gives 4, so the next start rebuilds.
    unsigned taskGeneration = 0;
    // The score handed to cli::trackFrame with each frame. prepareTask works it out together with
    // the task, so both come from the same settings.
    float keepScore = 0.0f;
    // The options after resolveTrackTimeout, kept so that start can make a fresh tracker when
    // prepareTask reuses the task and returns early.
    TrackerOptions trackOptions;

    // Set together with wall when track is on, and both null otherwise. Code that has checked
    // tracker therefore uses wall without a check of its own.
    std::unique_ptr<VehicleTracker> tracker;
    std::unique_ptr<cli::TrackWallTimes> wall;
    BgrFrames frames;
    GstVideoInfo info;
    // True once setCaps has accepted a format. While it is false, info holds nothing usable,
    // transformIp refuses frames and a caps event has no earlier size to compare with.
    bool haveInfo = false;
    // Index of the next frame in the stream. It advances for late and failed frames too and goes
    // back to 0 at a new stream or a start, but not at a flush.
    long frameIndex = 0;
    // Whether source holds the answer for the current stream. Clearing it leaves the old text in
    // source, which stop may still use.
    bool sourceKnown = false;
    std::string source;
    GstClockTime latency = 0;
    int live = -1;  // whether upstream is live: -1 not asked yet
    // The earliest running time downstream still wants, from its QoS events (under mutex).
    GstClockTime qosEarliest = GST_CLOCK_TIME_NONE;
    guint64 late = 0;
    guint64 analysed = 0;
};

}  // namespace
}  // namespace gst
}  // namespace quarrow

// The parent struct must be the first member: GObject and the casts in this code treat a pointer
// to the element and a pointer to its GstBaseTransform as the same address. GObject allocates this
// memory without running C++ constructors, so the C++ members sit in a separate State, created in
// gst_quarrow_analyze_init and deleted in finalize.
struct GstQuarrowAnalyze {
    GstBaseTransform parent;
    quarrow::gst::State* state;
};
struct GstQuarrowAnalyzeClass {
    GstBaseTransformClass parent_class;
};

// Defines gst_quarrow_analyze_get_type and the gst_quarrow_analyze_parent_class pointer used for
// chaining up. It expects the class_init and init functions under exactly these names at global
// scope, which is why the namespaces are closed around it.
G_DEFINE_TYPE(GstQuarrowAnalyze, gst_quarrow_analyze, GST_TYPE_BASE_TRANSFORM)

namespace quarrow {
namespace gst {
namespace {

// Takes any pointer to the element, whether typed as GObject, GstElement or GstBaseTransform. The
// cast holds because these structs are nested at offset zero.
State& stateOf(gpointer element) {
    return *reinterpret_cast<GstQuarrowAnalyze*>(element)->state;
}

void setProperty(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
    State& s = stateOf(object);
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!properties()->set(s.settings, id, value)) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        return;
    }
    if (properties()->appliesAtStart(id)) {
        // Counts the call and not a difference in value, so setting a start property to the value
        // it already has also makes the next start rebuild the engines. A running task is left
        // alone.
        ++s.generation;
    }
}

// The counters are read under the mutex because the streaming thread raises them while
// applications poll.
void getProperty(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
    State& s = stateOf(object);
    std::lock_guard<std::mutex> lock(s.mutex);
    if (id == kLateFramesProperty) {
        g_value_set_uint64(value, s.late);
    } else if (id == kAnalysedFramesProperty) {
        g_value_set_uint64(value, s.analysed);
    } else if (!properties()->get(s.settings, id, value)) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

// The stream's location from upstream, a file as its path; "" when nobody answers.
std::string upstreamSource(GstBaseTransform* bt) {
    // The query stays owned by this function, so it is released below whether or not a peer
    // answered it.
    GstQuery* query = gst_query_new_uri();
    std::string source;
    if (gst_pad_peer_query(GST_BASE_TRANSFORM_SINK_PAD(bt), query)) {
        gchar* uri = nullptr;
        gst_query_parse_uri(query, &uri);
        if (uri != nullptr) {
            // Returns null for a URI that is not a local file, and the location then goes through
            // cli::redactUrl before it can enter a record. g_free accepts null, so both cases
            // share the clean-up.
            gchar* file = g_filename_from_uri(uri, nullptr, nullptr);
            source = file != nullptr ? file : cli::redactUrl(uri);
            g_free(file);
            g_free(uri);
        }
    }
    gst_query_unref(query);
    return source;
}

// Finds the source on the first record of a stream and keeps it, so upstream is queried at most
// once until newStream or start clears sourceKnown. The reference points into the State and
// changes with the next stream.
const std::string& recordSource(GstBaseTransform* bt, State& s) {
    if (!s.sourceKnown) {
        std::string given;
        {
            // The lock covers just the copy. The query upstream runs other elements' code, which
            // must not happen with the mutex held.
            std::lock_guard<std::mutex> lock(s.mutex);
            given = s.settings.source;
        }
        s.source = given.empty() ? upstreamSource(bt) : given;
        s.sourceKnown = true;
    }
    return s.source;
}

// Takes ownership of the structure: the message owns it from here on, so callers must not read or
// free it afterwards.
void postMessage(GstBaseTransform* bt, GstStructure* structure) {
    gst_element_post_message(GST_ELEMENT(bt), gst_message_new_element(GST_OBJECT(bt), structure));
}

// Copies the flag and lets the mutex go before anything is posted. A synchronous bus handler runs
// inside the post and may read this element's properties, which would deadlock if the lock were
// still held.
bool postsMessages(State& s) {
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.settings.messages;
}

// Ends every open track: each record is posted and all of them go downstream in one custom
// event, ahead of whatever the caller forwards next.
void endTracks(GstBaseTransform* bt, State& s) {
    if (!s.tracker) {
        return;
    }
    std::vector<TrackRecord> ended;
    // Closes the tracks inside the tracker and collects their records. The tracker object stays in
    // use for the frames that follow.
    s.tracker->finish(ended);
    if (ended.empty()) {
        s.wall->clear();
        return;
    }
    std::vector<json> records;
    const bool messages = postsMessages(s);
    for (const TrackRecord& r : ended) {
        records.push_back(cli::trackRecordToJson(r, recordSource(bt, s), s.wall->take(r)));
        if (messages) {
            postMessage(bt, trackStructure(records.back()));
        }
    }
    // Done after the loop, since take needs the wall times of each ended track while its record is
    // made.
    s.wall->clear();
    // An empty frame record is passed because no frame belongs to these tracks. Renaming the
    // structure and removing its json field leaves an event that carries the track records alone.
    GstStructure* carried = frameStructure(json::object(), records);
    gst_structure_set_name(carried, kEndedTracksEventName);
    gst_structure_remove_field(carried, "json");
    // Pushed straight from the source pad, so it leaves before the event that sinkEvent forwards
    // next. The event takes over the structure.
    gst_pad_push_event(GST_BASE_TRANSFORM_SRC_PAD(bt),
                       gst_event_new_custom(GST_EVENT_CUSTOM_DOWNSTREAM, carried));
}

// A new stream starts its frame count afresh.
void newStream(GstBaseTransform* bt, State& s) {
    // Has to come first: the ended tracks belong to the old stream, and their records need its
    // source before sourceKnown is cleared.
    endTracks(bt, s);
    s.frameIndex = 0;
    s.sourceKnown = false;
}

// Ends tracks at the points where the stream breaks and then chains up. The order matters in each
// case, because the base class forwards the event downstream and, for caps, also calls setCaps.
gboolean sinkEvent(GstBaseTransform* bt, GstEvent* event) {
    State& s = stateOf(bt);
    switch (GST_EVENT_TYPE(event)) {
        case GST_EVENT_STREAM_START:
            newStream(bt, s);
            break;
        case GST_EVENT_EOS:
            // Must go ahead of the EOS event, since a pad accepts no further serialized events
            // once EOS has passed through it.
            endTracks(bt, s);
            break;
        case GST_EVENT_FLUSH_STOP: {
            {
                std::lock_guard<std::mutex> lock(s.mutex);
                // An earliest time reported before the seek belongs to the old running time. Left
                // in place, it could make the first frames after the seek count as late.
                s.qosEarliest = GST_CLOCK_TIME_NONE;
            }
            // A seek: the tracks end, their records go out once downstream flows again.
            const gboolean ret =
                GST_BASE_TRANSFORM_CLASS(gst_quarrow_analyze_parent_class)->sink_event(bt, event);
            endTracks(bt, s);
            return ret;
        }
        case GST_EVENT_CAPS: {
            // Boxes of frames of another size cannot continue a track.
            GstCaps* caps = nullptr;
            // Lends the caps without a new reference, so they are not released here.
            gst_event_parse_caps(event, &caps);
            GstVideoInfo next;
            // Compared before chaining up, while s.info still describes the old frames; setCaps
            // overwrites it afterwards. A change from 1920x1080 to 1280x720 ends the tracks,
            // whereas a new pixel format or frame rate at the same size keeps them.
            if (s.haveInfo && gst_video_info_from_caps(&next, caps) &&
                (GST_VIDEO_INFO_WIDTH(&next) != GST_VIDEO_INFO_WIDTH(&s.info) ||
                 GST_VIDEO_INFO_HEIGHT(&next) != GST_VIDEO_INFO_HEIGHT(&s.info))) {
                endTracks(bt, s);
            }
            break;
        }
        default:
            break;
    }
    return GST_BASE_TRANSFORM_CLASS(gst_quarrow_analyze_parent_class)->sink_event(bt, event);
}

// Notes what downstream says about timing, for use in arrivesLate, and passes each event on so
// that upstream elements see it as well. These events come from other threads than the streaming
// one, hence the mutex.
gboolean srcEvent(GstBaseTransform* bt, GstEvent* event) {
    State& s = stateOf(bt);
    if (GST_EVENT_TYPE(event) == GST_EVENT_LATENCY) {
        GstClockTime latency = 0;
        gst_event_parse_latency(event, &latency);
        std::lock_guard<std::mutex> lock(s.mutex);
        // The latency of the whole pipeline, which it distributes to its elements with this event.
        // Until one arrives the value is 0, as set by start.
        s.latency = latency;
    } else if (GST_EVENT_TYPE(event) == GST_EVENT_QOS) {
        // A synchronised sink downstream rendered a frame late (diff > 0) or early.
        GstQOSType type;
        gdouble proportion = 1.0;
        GstClockTimeDiff diff = 0;
        GstClockTime timestamp = GST_CLOCK_TIME_NONE;
        gst_event_parse_qos(event, &type, &proportion, &diff, &timestamp);
        std::lock_guard<std::mutex> lock(s.mutex);
        // A frame of running time 2.000 s rendered 0.050 s late gives 2.050 s, the earliest time
        // still worth analysing. A report of a frame on time or early clears the limit, so
        // analysis resumes as soon as the sink has caught up.
        s.qosEarliest = GST_CLOCK_TIME_IS_VALID(timestamp) && diff > 0
                            ? timestamp + static_cast<GstClockTime>(diff)
                            : GST_CLOCK_TIME_NONE;
    }
    return GST_BASE_TRANSFORM_CLASS(gst_quarrow_analyze_parent_class)->src_event(bt, event);
}

gboolean setCaps(GstBaseTransform* bt, GstCaps* incaps, GstCaps*) {
    State& s = stateOf(bt);
    GstVideoInfo info;
    if (!gst_video_info_from_caps(&info, incaps)) {
        GST_ELEMENT_ERROR(bt, CORE, NEGOTIATION, ("quarrowanalyze: caps that are no raw video"),
                          (nullptr));
        return FALSE;
    }
    std::string error;
    if (!s.frames.configure(info, error)) {
        GST_ELEMENT_ERROR(bt, CORE, NEGOTIATION, ("quarrowanalyze: %s", error.c_str()), (nullptr));
        // Makes transformIp refuse frames, because the BGR conversion is not set up for this
        // format.
        s.haveInfo = false;
        return FALSE;
    }
    s.info = info;
    s.haveInfo = true;
    return TRUE;
}

// Builds the front ends for the current settings, unless those built last still fit.
bool prepareTask(GstBaseTransform* bt, State& s) {
    Settings settings;
    unsigned generation = 0;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // Settings and generation are copied under one lock so that they match. Engines are then
        // loaded without the lock, so property calls are not blocked meanwhile, and a change made
        // during the load has a higher generation and is picked up at the next start.
        settings = s.settings;
        generation = s.generation;
    }
    if (s.task && s.taskGeneration == generation) {
        return true;
    }
    // The old engines are released before new ones load, so both sets need not fit in memory at
    // once. If the build then fails, the null task makes the next start try again even with
    // unchanged settings.
    s.task.reset();
    if (settings.device != 0) {
        GST_ELEMENT_ERROR(bt, RESOURCE, SETTINGS,
                          ("quarrowanalyze: device %d: this build runs its engines on device 0 "
                           "only",
                           settings.device),
                          (nullptr));
        return false;
    }
    cli::AnalyzeEngines engines;
    engines.engineDir = settings.engineDir;
    engines.vehicle = settings.vehicleEngine;
    engines.color = settings.colorEngine;
    engines.type = settings.typeEngine;
    engines.plate = settings.plateEngine;
    engines.chars = settings.charEngine;
    engines.feature = settings.featureEngine;
    engines.noColor = !settings.color;
    engines.noType = !settings.type;
    engines.noPlates = !settings.plates;
    engines.noFeature = !settings.feature;
    cli::AnalyzeOptions options = settings.analyze;
    options.plate.onlyOne = !settings.allPlates;
    std::vector<std::string> stages;
    const std::vector<cli::MissingEngine> missing =
        cli::resolveAnalyzeEngines(engines, options, &stages);
    if (!missing.empty()) {
        std::string text;
        for (const cli::MissingEngine& m : missing) {
            // The tool's option names the property: "--vehicle-engine" -> vehicle-engine.
            text += (text.empty() ? "" : "; ") + std::string("no engine file '") + m.path + "' (" +
                    (m.option + 2) + ")";
        }
        GST_ELEMENT_ERROR(bt, RESOURCE, NOT_FOUND, ("quarrowanalyze: %s", text.c_str()),
                          ("engine-dir '%s'", settings.engineDir.c_str()));
        return false;
    }
    s.trackOptions = settings.trackOptions;
    cli::resolveTrackTimeout(s.trackOptions);
    // With tracking on, the score threshold and the tracker's options are settled together, and
    // this has to be done before the task is built from the same options.
    s.keepScore = settings.track ? cli::trackingThresholds(options.vehicles.score, s.trackOptions)
                                 : options.vehicles.score;
    std::string failure;
    try {
        s.task = cli::makeAnalyzeTask(options);
        for (const cli::EngineUse& e : s.task->engines()) {
            const std::string problem = cli::classCountProblem(e);
            if (!problem.empty()) {
                failure = problem + ": give the engine made for this task";
                break;
            }
        }
    } catch (const QuarrowError& e) {
        // This handler stands ahead of the general one so that the message can name the engine
        // file that failed.
        failure = std::string("cannot load the engine '") + e.path() + "': " + e.what();
    } catch (const std::exception& e) {
        failure = std::string("cannot load the engines: ") + e.what();
    }
    if (!failure.empty()) {
        // Also drops a task that loaded but holds an engine with the wrong class count, so
        // transformIp cannot run it.
        s.task.reset();
        GST_ELEMENT_ERROR(bt, RESOURCE, OPEN_READ, ("quarrowanalyze: %s", failure.c_str()),
                          (nullptr));
        return false;
    }
    std::string text;
    for (const std::string& st : stages) {
        text += (text.empty() ? "" : "; ") + st;
    }
    GST_INFO_OBJECT(bt, "stages: %s", text.c_str());
    // Reached after a complete build; a failed one returns earlier and leaves the old number
    // behind a null task.
    s.taskGeneration = generation;
    if (settings.track) {
        s.tracker = std::make_unique<VehicleTracker>(s.trackOptions);
        s.wall = std::make_unique<cli::TrackWallTimes>(s.trackOptions.minHits);
    } else {
        s.tracker.reset();
        s.wall.reset();
    }
    return true;
}

// Prepares a run: reuses or builds the front ends, then resets what belongs to a single stream.
// The mutex is taken after prepareTask, which locks it itself.
gboolean start(GstBaseTransform* bt) {
    State& s = stateOf(bt);
    if (!prepareTask(bt, s)) {
        return FALSE;
    }
    if (s.tracker) {
        // When the task is reused, the tracker is still the one of the last run. A new one keeps
        // old boxes and timings out of this run.
        s.tracker = std::make_unique<VehicleTracker>(s.trackOptions);
        s.wall = std::make_unique<cli::TrackWallTimes>(s.trackOptions.minHits);
    }
    s.frameIndex = 0;
    s.sourceKnown = false;
    s.haveInfo = false;
    // Asked again in each run, because the element may have been linked to another source in
    // between.
    s.live = -1;
    std::lock_guard<std::mutex> lock(s.mutex);
    s.latency = 0;
    s.qosEarliest = GST_CLOCK_TIME_NONE;
    return TRUE;
}

gboolean stop(GstBaseTransform* bt) {
    State& s = stateOf(bt);
    // Stopped before EOS: the open tracks' records still reach the bus.
    if (s.tracker && s.tracker->activeTracks() > 0 && postsMessages(s)) {
        std::vector<TrackRecord> ended;
        s.tracker->finish(ended);
        for (const TrackRecord& r : ended) {
            // Uses the source kept from the last frames and not recordSource, which could send a
            // query upstream during shutdown. Open tracks imply that a frame was analysed, so
            // source has been filled by then.
            postMessage(bt, trackStructure(cli::trackRecordToJson(r, s.source, s.wall->take(r))));
        }
    }
    return TRUE;
}

// True when the analysis is behind: a live source's frame arrives later than its running
// time plus the pipeline's latency, or a synchronised sink downstream reported (QoS) that
// it renders frames later than this one's. A pipeline that nobody holds to the clock (a
// file into a file) is never behind.
bool arrivesLate(GstBaseTransform* bt, State& s, GstBuffer* buffer, gint64 maxLateness) {
    // Without a timestamp there is no time to compare with the clock, so such a frame counts as on
    // time.
    if (maxLateness < 0 || !GST_BUFFER_PTS_IS_VALID(buffer)) {
        return false;
    }
    const GstClockTime running =
        gst_segment_to_running_time(&bt->segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
    // A timestamp outside the current segment has no running time, and the frame is then analysed
    // as usual.
    if (!GST_CLOCK_TIME_IS_VALID(running)) {
        return false;
    }
    // Negative values have returned above, so the cast to unsigned keeps the number. With a
    // running time of 1.000 s and the default 20 ms, the frame is allowed until 1.020 s.
    const GstClockTime allowed = running + static_cast<GstClockTime>(maxLateness);
    GstClockTime latency = 0, earliest = GST_CLOCK_TIME_NONE;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        latency = s.latency;
        earliest = s.qosEarliest;
    }
    // With an earliest time of 2.050 s and 20 ms of lateness, a frame at 2.020 s is allowed until
    // 2.040 s and is late. One at 2.030 s reaches exactly 2.050 s and is not. This test needs no
    // clock, so it also holds for sources that are not live.
    if (GST_CLOCK_TIME_IS_VALID(earliest) && allowed < earliest) {
        return true;
    }
    // Queried once per run, at the first frame that gets this far. If nobody answers, the source
    // counts as not live and the clock test stays off.
    if (s.live < 0) {
        GstQuery* query = gst_query_new_latency();
        gboolean live = FALSE;
        if (gst_pad_peer_query(GST_BASE_TRANSFORM_SINK_PAD(bt), query)) {
            gst_query_parse_latency(query, &live, nullptr, nullptr);
        }
        gst_query_unref(query);
        s.live = live ? 1 : 0;
    }
    // Returns a new reference, or null while the element has no clock; the reference is dropped
    // once the time is read.
    GstClock* clock = s.live == 1 ? gst_element_get_clock(GST_ELEMENT(bt)) : nullptr;
    if (clock == nullptr) {
        return false;
    }
    const GstClockTime now = gst_clock_get_time(clock);
    gst_object_unref(clock);
    const GstClockTime base = gst_element_get_base_time(GST_ELEMENT(bt));
    // The times are unsigned, so now > base keeps the difference from wrapping round to a huge
    // value. With 1.020 s allowed and 100 ms of latency, a frame is late when more than 1.120 s
    // have passed since the base time.
    return now > base && now - base > allowed + latency;
}

// Takes one frame through the lateness test, the engines, the tracker and the record, which then
// goes to the buffer and the bus. The pixels are mapped for reading only.
GstFlowReturn transformIp(GstBaseTransform* bt, GstBuffer* buffer) {
    State& s = stateOf(bt);
    if (!s.haveInfo || !s.task) {
        GST_ELEMENT_ERROR(bt, CORE, NEGOTIATION, ("quarrowanalyze: a frame before its caps"),
                          (nullptr));
        return GST_FLOW_NOT_NEGOTIATED;
    }
    // Counted before the lateness test, so an index gives the frame's place in the stream. If
    // frame 2 of 0 to 4 is late, the records carry 0, 1, 3 and 4.
    const long index = s.frameIndex++;
    int behind = kBehindWait;
    gint64 maxLateness = -1;
    bool messages = true;
    {
        // One copy of the live settings serves the whole frame, so a property set midway cannot
        // split its handling.
        std::lock_guard<std::mutex> lock(s.mutex);
        behind = s.settings.behind;
        maxLateness = s.settings.maxLateness;
        messages = s.settings.messages;
    }
    // With wait the test is not made at all, so upstream is not asked whether it is live.
    if (behind != kBehindWait && arrivesLate(bt, s, buffer, maxLateness)) {
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            ++s.late;
        }
        // The dropped code tells the base class to discard the buffer while upstream still sees
        // success. With skip the buffer goes on without the meta.
        return behind == kBehindDrop ? GST_BASE_TRANSFORM_FLOW_DROPPED : GST_FLOW_OK;
    }
    const std::string& source = recordSource(bt, s);

    GstVideoFrame frame;
    if (!gst_video_frame_map(&frame, &s.info, buffer, GST_MAP_READ)) {
        GST_ELEMENT_ERROR(bt, STREAM, FAILED,
                          ("quarrowanalyze: frame %ld cannot be read as its caps say", index),
                          (nullptr));
        return GST_FLOW_ERROR;
    }
    // Filled with one result per image of the batch, and the batch here is this single frame.
    std::vector<json> out;
    std::string failure;
    const auto started = Clock::now();
    try {
        // The image may point straight into the mapped frame, so the batch lives in this block and
        // is gone before the unmap below.
        std::vector<cv::Mat> batch{s.frames.bgr(frame)};
        s.task->run(batch, out);
    } catch (const cv::Exception& e) {
        failure = e.what();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // Covers the conversion to BGR and the engines, but not the tracking or the building of the
    // record.
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    // Stands after the handlers so that a failed frame is unmapped as well.
    gst_video_frame_unmap(&frame);
    if (!failure.empty()) {
        // As the tool does: this frame is skipped, the stream goes on.
        GST_ELEMENT_WARNING(bt, STREAM, FAILED,
                            ("quarrowanalyze: frame %ld failed: %s", index, failure.c_str()),
                            (nullptr));
        return GST_FLOW_OK;
    }

    cli::FrameInfo info;
    info.index = index;
    // Stays NaN when the buffer has no timestamp or one outside the segment, which marks the time
    // as unknown.
    info.time = std::numeric_limits<double>::quiet_NaN();
    if (GST_BUFFER_PTS_IS_VALID(buffer)) {
        // Stream time is the position in the media, so after a seek to 60 s the record says about
        // 60. The lateness test uses running time instead, since that is what the clock is
        // compared with.
        const GstClockTime t =
            gst_segment_to_stream_time(&bt->segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
        if (GST_CLOCK_TIME_IS_VALID(t)) {
            info.time = static_cast<double>(t) / GST_SECOND;
        }
    }
    json record = cli::recordHead(source, index, info.time, info.wallTime,
                                  GST_VIDEO_INFO_WIDTH(&s.info), GST_VIDEO_INFO_HEIGHT(&s.info));
    // Keeps three decimals, that is microseconds: 12.34567 becomes 12345.67, rounds to 12346 and
    // is stored as 12.346.
    record["timeMs"] = std::round(ms * 1000.0) / 1000.0;
    json result = out.empty() ? json() : std::move(out[0]);
    std::vector<json> endedRecords;
    if (s.tracker) {
        std::vector<TrackRecord> ended;
        try {
            // Works on result before it moves into the record. Late and failed frames have
            // returned earlier, so the tracker sees a gap in the index instead of an empty frame.
            cli::trackFrame(*s.tracker, *s.wall, s.keepScore, info, result, ended);
        } catch (const std::exception& e) {
            GST_ELEMENT_ERROR(bt, STREAM, FAILED, ("quarrowanalyze: tracking: %s", e.what()),
                              (nullptr));
            // Ends the stream, unlike a failed analysis, which costs one frame.
            return GST_FLOW_ERROR;
        }
        for (const TrackRecord& r : ended) {
            endedRecords.push_back(cli::trackRecordToJson(r, source, s.wall->take(r)));
        }
    }
    record[s.task->key()] = std::move(result);

    GstStructure* structure = frameStructure(record, endedRecords);
    // The structure is still owned here after this call: below it goes into the message or is
    // freed.
    attachAnalysis(buffer, structure);
    if (messages) {
        // Times of the frame, as elements that post per-buffer messages give them.
        const GstClockTime pts = GST_BUFFER_PTS(buffer);
        // An unknown time goes out as GST_CLOCK_TIME_NONE, the largest 64-bit value, so readers
        // have to test for it. The fields must be set before postMessage, which gives the
        // structure away.
        gst_structure_set(
            structure, "timestamp", G_TYPE_UINT64, static_cast<guint64>(pts), "stream-time",
            G_TYPE_UINT64,
            static_cast<guint64>(gst_segment_to_stream_time(&bt->segment, GST_FORMAT_TIME, pts)),
            "running-time", G_TYPE_UINT64,
            static_cast<guint64>(gst_segment_to_running_time(&bt->segment, GST_FORMAT_TIME, pts)),
            nullptr);
        postMessage(bt, structure);
        for (const json& r : endedRecords) {
            postMessage(bt, trackStructure(r));
        }
    } else {
        gst_structure_free(structure);
    }
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        ++s.analysed;
    }
    return GST_FLOW_OK;
}

GstStateChangeReturn changeState(GstElement* element, GstStateChange transition) {
    // The base class goes first on the way down, so that streaming has ended before the engines
    // are destroyed.
    const GstStateChangeReturn ret =
        GST_ELEMENT_CLASS(gst_quarrow_analyze_parent_class)->change_state(element, transition);
    // Going down to READY keeps the task, which lets the next start reuse it. Only NULL gives up
    // the engines, and start then loads them again.
    if (transition == GST_STATE_CHANGE_READY_TO_NULL) {
        // The front ends live until the pipeline is done with the element.
        State& s = stateOf(element);
        s.task.reset();
        s.tracker.reset();
        s.wall.reset();
    }
    return ret;
}

void finalize(GObject* object) {
    // Deleted before chaining up, because the parent's finalize ends the element's own part of the
    // object's life. The State's destructor releases a task or tracker that is still held.
    delete reinterpret_cast<GstQuarrowAnalyze*>(object)->state;
    G_OBJECT_CLASS(gst_quarrow_analyze_parent_class)->finalize(object);
}

}  // namespace
}  // namespace gst
}  // namespace quarrow

static void gst_quarrow_analyze_class_init(GstQuarrowAnalyzeClass* klass) {
    using namespace quarrow::gst;
    GObjectClass* object = G_OBJECT_CLASS(klass);
    object->set_property = setProperty;
    object->get_property = getProperty;
    object->finalize = finalize;
    // Comes after set_property and get_property are assigned, since GObject checks for them when a
    // property is installed.
    properties()->install(object);
    g_object_class_install_property(
        object, kLateFramesProperty,
        g_param_spec_uint64("late-frames", "late-frames",
                            "Frames passed on or dropped without analysis because they arrived "
                            "late (see behind)",
                            0, G_MAXUINT64, 0,
                            static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));
    g_object_class_install_property(
        object, kAnalysedFramesProperty,
        g_param_spec_uint64("analysed-frames", "analysed-frames", "Frames analysed since start", 0,
                            G_MAXUINT64, 0,
                            static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));

    GstElementClass* element = GST_ELEMENT_CLASS(klass);
    element->change_state = changeState;
    gst_element_class_set_static_metadata(
        element, "Quarrow vehicle analysis", "Filter/Analyzer/Video",
        "Finds vehicles and reads their plates, colour, type and feature in each frame (and "
        "follows them with track=true); attaches the frame's JSON record as "
        "QuarrowAnalysisMeta and posts it as element message \"quarrow-analysis\". Buffers pass "
        "unchanged",
        "libquarrow");
    // Both templates use the same caps, as an in-place element puts out the format it takes in.
    // Each template holds its own reference, so the local one is released after both are made.
    GstCaps* caps = gst_caps_from_string(GST_VIDEO_CAPS_MAKE(QUARROW_GST_FORMATS));
    gst_element_class_add_pad_template(
        element, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, caps));
    gst_element_class_add_pad_template(
        element, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, caps));
    gst_caps_unref(caps);

    GstBaseTransformClass* bt = GST_BASE_TRANSFORM_CLASS(klass);
    bt->start = start;
    bt->stop = stop;
    bt->set_caps = setCaps;
    bt->transform_ip = transformIp;
    bt->sink_event = sinkEvent;
    bt->src_event = srcEvent;
    // Input and output caps are equal here, and with TRUE the base class would switch to
    // passthrough. Buffers could then arrive shared and not writable, and no meta could be added
    // to them.
    bt->passthrough_on_same_caps = FALSE;
    bt->transform_ip_on_passthrough = FALSE;
    analysisMetaInfo();
}

static void gst_quarrow_analyze_init(GstQuarrowAnalyze* self) {
    // Pairs with the delete in finalize. Properties given at construction are set after this
    // function, so setProperty already finds the State.
    self->state = new quarrow::gst::State();
    // In place without passthrough makes the base class hand over a writable buffer, copying a
    // shared one if need be. The pixels stay as they are, but attaching the meta needs that right.
    gst_base_transform_set_in_place(GST_BASE_TRANSFORM(self), TRUE);
    gst_base_transform_set_passthrough(GST_BASE_TRANSFORM(self), FALSE);
}

namespace quarrow {
namespace gst {

// Gives other sources the element's type without exposing its structs. The first call registers
// the type.
GType analyzeElementType() {
    return gst_quarrow_analyze_get_type();
}

}  // namespace gst
}  // namespace quarrow
