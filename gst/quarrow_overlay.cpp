// quarrowoverlay: draws the analysis meta of each BGR frame onto it, as `quarrow analyze
// --draw` draws its records. Frames without meta pass unchanged.

#include <memory>
#include <mutex>
#include <string>

#include <gst/video/gstvideofilter.h>
#include <gst/video/video.h>
#include <opencv2/core.hpp>

#include "analysis_meta.h"
#include "annotate.h"
#include "elements.h"

namespace quarrow {
namespace gst {
namespace {

struct OverlayState {
    std::mutex mutex;
    std::string font;
    std::unique_ptr<cli::Annotator> annotator;  // made at start with the font then set
};

enum { kFontProperty = 1 };

}  // namespace
}  // namespace gst
}  // namespace quarrow

struct GstQuarrowOverlay {
    GstVideoFilter parent;
    quarrow::gst::OverlayState* state;
};
struct GstQuarrowOverlayClass {
    GstVideoFilterClass parent_class;
};

G_DEFINE_TYPE(GstQuarrowOverlay, gst_quarrow_overlay, GST_TYPE_VIDEO_FILTER)

namespace quarrow {
namespace gst {
namespace {

OverlayState& overlayState(gpointer element) {
    return *reinterpret_cast<GstQuarrowOverlay*>(element)->state;
}

void setOverlayProperty(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
    OverlayState& s = overlayState(object);
    if (id != kFontProperty) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        return;
    }
    std::lock_guard<std::mutex> lock(s.mutex);
    const gchar* text = g_value_get_string(value);
    s.font = text != nullptr ? text : "";
}

void getOverlayProperty(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
    OverlayState& s = overlayState(object);
    if (id != kFontProperty) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        return;
    }
    std::lock_guard<std::mutex> lock(s.mutex);
    g_value_set_string(value, s.font.c_str());
}

gboolean overlayStart(GstBaseTransform* bt) {
    OverlayState& s = overlayState(bt);
    std::string font;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        font = s.font;
    }
    s.annotator = std::make_unique<cli::Annotator>(font);
    if (!font.empty() && !s.annotator->hasUnicodeFont()) {
        GST_ELEMENT_ERROR(bt, RESOURCE, OPEN_READ,
                          ("quarrowoverlay: font '%s' cannot be loaded: give a TrueType or "
                           "OpenType file (.ttf, .otf, .ttc), or leave font empty to use an "
                           "installed CJK font",
                           font.c_str()),
                          (nullptr));
        s.annotator.reset();
        return FALSE;
    }
    return TRUE;
}

gboolean overlayStop(GstBaseTransform* bt) {
    overlayState(bt).annotator.reset();
    return TRUE;
}

GstFlowReturn drawFrame(GstVideoFilter* filter, GstVideoFrame* frame) {
    OverlayState& s = overlayState(filter);
    const GstStructure* analysis = findAnalysis(frame->buffer);
    const gchar* line = analysis != nullptr ? gst_structure_get_string(analysis, "json") : nullptr;
    if (line == nullptr || !s.annotator) {
        return GST_FLOW_OK;
    }
    const json record = json::parse(line, nullptr, false);
    if (record.is_discarded() || !record.is_object()) {
        GST_WARNING_OBJECT(filter, "analysis meta whose record is no JSON object");
        return GST_FLOW_OK;
    }
    cv::Mat canvas(GST_VIDEO_FRAME_HEIGHT(frame), GST_VIDEO_FRAME_WIDTH(frame), CV_8UC3,
                   GST_VIDEO_FRAME_PLANE_DATA(frame, 0),
                   static_cast<size_t>(GST_VIDEO_FRAME_PLANE_STRIDE(frame, 0)));
    s.annotator->annotate(canvas, record);
    return GST_FLOW_OK;
}

void finalizeOverlay(GObject* object) {
    delete reinterpret_cast<GstQuarrowOverlay*>(object)->state;
    G_OBJECT_CLASS(gst_quarrow_overlay_parent_class)->finalize(object);
}

}  // namespace
}  // namespace gst
}  // namespace quarrow

static void gst_quarrow_overlay_class_init(GstQuarrowOverlayClass* klass) {
    using namespace quarrow::gst;
    GObjectClass* object = G_OBJECT_CLASS(klass);
    object->set_property = setOverlayProperty;
    object->get_property = getOverlayProperty;
    object->finalize = finalizeOverlay;
    g_object_class_install_property(
        object, kFontProperty,
        g_param_spec_string("font", "font",
                            "Font for plate text with region characters (TrueType or OpenType; "
                            "default: an installed CJK font, else those characters show as '?')",
                            "",
                            static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                                     GST_PARAM_MUTABLE_READY)));
    GstElementClass* element = GST_ELEMENT_CLASS(klass);
    gst_element_class_set_static_metadata(
        element, "Quarrow analysis overlay", "Filter/Effect/Video",
        "Draws the vehicles, plates and captions of each frame's QuarrowAnalysisMeta onto the "
        "frame, as quarrow analyze --draw does",
        "libquarrow");
    GstCaps* caps = gst_caps_from_string(GST_VIDEO_CAPS_MAKE("BGR"));
    gst_element_class_add_pad_template(
        element, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, caps));
    gst_element_class_add_pad_template(
        element, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, caps));
    gst_caps_unref(caps);
    GstBaseTransformClass* bt = GST_BASE_TRANSFORM_CLASS(klass);
    bt->start = overlayStart;
    bt->stop = overlayStop;
    bt->passthrough_on_same_caps = FALSE;
    GST_VIDEO_FILTER_CLASS(klass)->transform_frame_ip = drawFrame;
    analysisMetaInfo();
}

static void gst_quarrow_overlay_init(GstQuarrowOverlay* self) {
    self->state = new quarrow::gst::OverlayState();
    gst_base_transform_set_in_place(GST_BASE_TRANSFORM(self), TRUE);
}

namespace quarrow {
namespace gst {

GType overlayElementType() {
    return gst_quarrow_overlay_get_type();
}

}  // namespace gst
}  // namespace quarrow
