// quarrowsink: the records of quarrowanalyze as JSON Lines in a file, as `quarrow analyze`
// writes them: one line per analysed frame, then the lines of the tracks that ended there;
// tracks that end between frames (at EOS) come in the custom event quarrowanalyze sends.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include <gst/base/gstbasesink.h>

#include "analysis_meta.h"
#include "elements.h"

namespace quarrow {
namespace gst {
namespace {

struct SinkState {
    std::mutex mutex;
    std::string location;
    bool append = false;
    std::FILE* file = nullptr;  // open between start and stop
    std::string path;           // the file open
};

enum { kLocationProperty = 1, kAppendProperty };

}  // namespace
}  // namespace gst
}  // namespace quarrow

struct GstQuarrowSink {
    GstBaseSink parent;
    quarrow::gst::SinkState* state;
};
struct GstQuarrowSinkClass {
    GstBaseSinkClass parent_class;
};

G_DEFINE_TYPE(GstQuarrowSink, gst_quarrow_sink, GST_TYPE_BASE_SINK)

namespace quarrow {
namespace gst {
namespace {

SinkState& sinkState(gpointer element) {
    return *reinterpret_cast<GstQuarrowSink*>(element)->state;
}

void setSinkProperty(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
    SinkState& s = sinkState(object);
    std::lock_guard<std::mutex> lock(s.mutex);
    if (id == kLocationProperty) {
        const gchar* text = g_value_get_string(value);
        s.location = text != nullptr ? text : "";
    } else if (id == kAppendProperty) {
        s.append = g_value_get_boolean(value);
    } else {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

void getSinkProperty(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
    SinkState& s = sinkState(object);
    std::lock_guard<std::mutex> lock(s.mutex);
    if (id == kLocationProperty) {
        g_value_set_string(value, s.location.c_str());
    } else if (id == kAppendProperty) {
        g_value_set_boolean(value, s.append ? TRUE : FALSE);
    } else {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

gboolean sinkStart(GstBaseSink* sink) {
    SinkState& s = sinkState(sink);
    std::string location;
    bool append = false;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        location = s.location;
        append = s.append;
    }
    if (location.empty()) {
        GST_ELEMENT_ERROR(sink, RESOURCE, NOT_FOUND, ("quarrowsink: no location given"), (nullptr));
        return FALSE;
    }
    s.file = std::fopen(location.c_str(), append ? "ab" : "wb");
    if (s.file == nullptr) {
        GST_ELEMENT_ERROR(
            sink, RESOURCE, OPEN_WRITE,
            ("quarrowsink: cannot write '%s': %s", location.c_str(), std::strerror(errno)),
            (nullptr));
        return FALSE;
    }
    s.path = location;
    return TRUE;
}

gboolean sinkStop(GstBaseSink* sink) {
    SinkState& s = sinkState(sink);
    if (s.file == nullptr) {
        return TRUE;
    }
    const bool failed = std::fclose(s.file) != 0;
    s.file = nullptr;
    if (failed) {
        GST_ELEMENT_ERROR(
            sink, RESOURCE, CLOSE,
            ("quarrowsink: cannot finish '%s': %s", s.path.c_str(), std::strerror(errno)),
            (nullptr));
        return FALSE;
    }
    return TRUE;
}

// Writes whole lines and hands them to the system, so a reader never sees half a record.
bool writeLines(GstBaseSink* sink, SinkState& s, const std::string& lines) {
    if (lines.empty()) {
        return true;
    }
    if (std::fwrite(lines.data(), 1, lines.size(), s.file) != lines.size() ||
        std::fflush(s.file) != 0) {
        GST_ELEMENT_ERROR(
            sink, RESOURCE, WRITE,
            ("quarrowsink: cannot write '%s': %s", s.path.c_str(), std::strerror(errno)),
            (nullptr));
        return false;
    }
    return true;
}

std::string stringField(const GstStructure* st, const char* name) {
    const gchar* text = gst_structure_get_string(st, name);
    return text != nullptr ? text : "";
}

GstFlowReturn render(GstBaseSink* sink, GstBuffer* buffer) {
    SinkState& s = sinkState(sink);
    const GstStructure* analysis = findAnalysis(buffer);
    if (analysis == nullptr) {
        return GST_FLOW_OK;  // a frame passed on without analysis
    }
    std::string lines = stringField(analysis, "json");
    if (!lines.empty()) {
        lines += "\n";
    }
    lines += stringField(analysis, "tracks-json");
    return writeLines(sink, s, lines) ? GST_FLOW_OK : GST_FLOW_ERROR;
}

gboolean sinkEvent(GstBaseSink* sink, GstEvent* event) {
    if (GST_EVENT_TYPE(event) == GST_EVENT_CUSTOM_DOWNSTREAM &&
        gst_event_has_name(event, kEndedTracksEventName)) {
        if (!writeLines(sink, sinkState(sink),
                        stringField(gst_event_get_structure(event), "tracks-json"))) {
            gst_event_unref(event);
            return FALSE;
        }
    }
    return GST_BASE_SINK_CLASS(gst_quarrow_sink_parent_class)->event(sink, event);
}

void finalizeSink(GObject* object) {
    delete reinterpret_cast<GstQuarrowSink*>(object)->state;
    G_OBJECT_CLASS(gst_quarrow_sink_parent_class)->finalize(object);
}

}  // namespace
}  // namespace gst
}  // namespace quarrow

static void gst_quarrow_sink_class_init(GstQuarrowSinkClass* klass) {
    using namespace quarrow::gst;
    GObjectClass* object = G_OBJECT_CLASS(klass);
    object->set_property = setSinkProperty;
    object->get_property = getSinkProperty;
    object->finalize = finalizeSink;
    const auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                                GST_PARAM_MUTABLE_READY);
    g_object_class_install_property(
        object, kLocationProperty,
        g_param_spec_string("location", "location",
                            "File the JSON Lines are written to (created, or replaced unless "
                            "append is set)",
                            "", flags));
    g_object_class_install_property(
        object, kAppendProperty,
        g_param_spec_boolean("append", "append",
                             "Add to the end of the file instead of replacing it", FALSE, flags));
    GstElementClass* element = GST_ELEMENT_CLASS(klass);
    gst_element_class_set_static_metadata(
        element, "Quarrow JSON Lines sink", "Sink/File",
        "Writes the records of quarrowanalyze (frames and ended tracks) as JSON Lines to a file",
        "libquarrow");
    GstCaps* caps = gst_caps_new_any();
    gst_element_class_add_pad_template(
        element, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, caps));
    gst_caps_unref(caps);
    GstBaseSinkClass* bs = GST_BASE_SINK_CLASS(klass);
    bs->start = sinkStart;
    bs->stop = sinkStop;
    bs->render = render;
    bs->event = sinkEvent;
    analysisMetaInfo();
}

static void gst_quarrow_sink_init(GstQuarrowSink* self) {
    self->state = new quarrow::gst::SinkState();
    // A file is written as fast as records come, never held back to the clock.
    gst_base_sink_set_sync(GST_BASE_SINK(self), FALSE);
}

namespace quarrow {
namespace gst {

GType sinkElementType() {
    return gst_quarrow_sink_get_type();
}

}  // namespace gst
}  // namespace quarrow
