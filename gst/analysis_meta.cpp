#include "analysis_meta.h"

#include <limits>
#include <mutex>

#include <gst/video/video.h>

#include "json_records.h"

namespace quarrow {
namespace gst {

const char* const kAnalysisMetaName = "QuarrowAnalysisMeta";
const char* const kAnalysisStructName = "quarrow-analysis";
const char* const kTrackStructName = "quarrow-track";
const char* const kEndedTracksEventName = "quarrow-tracks";

namespace {

void copyFields(const GstStructure* from, GstStructure* to) {
    gst_structure_foreach(
        from,
        [](GQuark field, const GValue* value, gpointer target) -> gboolean {
            gst_structure_id_set_value(static_cast<GstStructure*>(target), field, value);
            return TRUE;
        },
        to);
}

// Boxes are pixels of the frame they were found in: the meta follows a buffer through
// copies (videoconvert, tee, queue) but not through scaling or cropping.
gboolean transformAnalysis(GstBuffer* transbuf, GstCustomMeta* meta, GstBuffer*, GQuark type,
                           gpointer, gpointer) {
    if (!GST_META_TRANSFORM_IS_COPY(type)) {
        return FALSE;
    }
    GstCustomMeta* copy = gst_buffer_add_custom_meta(transbuf, kAnalysisMetaName);
    if (copy == nullptr) {
        return FALSE;
    }
    GstStructure* to = gst_custom_meta_get_structure(copy);
    copyFields(gst_custom_meta_get_structure(meta), to);
    return TRUE;
}

}  // namespace

const GstMetaInfo* analysisMetaInfo() {
    static std::once_flag once;
    static const GstMetaInfo* info = nullptr;
    std::call_once(once, [] {
        // Registered by name: a second copy of the elements in one process (the plugin
        // and a statically registered one) shares the first registration.
        info = gst_meta_get_info(kAnalysisMetaName);
        if (info == nullptr) {
            static const gchar* tags[] = {GST_META_TAG_VIDEO_STR, nullptr};
            info = gst_meta_register_custom(kAnalysisMetaName, tags, transformAnalysis, nullptr,
                                            nullptr);
        }
    });
    return info;
}

void jsonToValue(const json& j, const char* key, GValue* v) {
    switch (j.type()) {
        case json::value_t::object: {
            g_value_init(v, GST_TYPE_STRUCTURE);
            GstStructure* s = gst_structure_new_empty(key);
            setJsonFields(s, j);
            gst_value_set_structure(v, s);
            gst_structure_free(s);
            return;
        }
        case json::value_t::array:
            g_value_init(v, GST_TYPE_ARRAY);
            for (const json& item : j) {
                GValue element = G_VALUE_INIT;
                if (item.is_null()) {
                    g_value_init(&element, G_TYPE_DOUBLE);
                    g_value_set_double(&element, std::numeric_limits<double>::quiet_NaN());
                } else {
                    jsonToValue(item, key, &element);
                }
                gst_value_array_append_and_take_value(v, &element);
            }
            return;
        case json::value_t::string:
            g_value_init(v, G_TYPE_STRING);
            g_value_set_string(v, j.get_ref<const std::string&>().c_str());
            return;
        case json::value_t::boolean:
            g_value_init(v, G_TYPE_BOOLEAN);
            g_value_set_boolean(v, j.get<bool>() ? TRUE : FALSE);
            return;
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: {
            const bool isSigned = j.type() == json::value_t::number_integer;
            const gint64 n = isSigned ? j.get<gint64>() : static_cast<gint64>(j.get<guint64>());
            const bool fits = isSigned || j.get<guint64>() <= static_cast<guint64>(G_MAXINT64);
            if (fits && n >= G_MININT && n <= G_MAXINT) {
                g_value_init(v, G_TYPE_INT);
                g_value_set_int(v, static_cast<gint>(n));
            } else if (fits) {
                g_value_init(v, G_TYPE_INT64);
                g_value_set_int64(v, n);
            } else {
                g_value_init(v, G_TYPE_UINT64);
                g_value_set_uint64(v, j.get<guint64>());
            }
            return;
        }
        case json::value_t::number_float:
            g_value_init(v, G_TYPE_DOUBLE);
            g_value_set_double(v, j.get<double>());
            return;
        default:  // null, binary, discarded: callers leave these out
            g_value_init(v, G_TYPE_DOUBLE);
            g_value_set_double(v, std::numeric_limits<double>::quiet_NaN());
            return;
    }
}

void setJsonFields(GstStructure* s, const json& j) {
    if (!j.is_object()) {
        return;
    }
    for (auto it = j.begin(); it != j.end(); ++it) {
        if (it->is_null()) {
            continue;
        }
        GValue v = G_VALUE_INIT;
        jsonToValue(*it, it.key().c_str(), &v);
        gst_structure_take_value(s, it.key().c_str(), &v);
    }
}

GstStructure* frameStructure(const json& record, const std::vector<json>& endedTracks) {
    GstStructure* s = gst_structure_new_empty(kAnalysisStructName);
    setJsonFields(s, record);
    GValue tracks = G_VALUE_INIT;
    jsonToValue(json(endedTracks), "tracks", &tracks);
    gst_structure_take_value(s, "tracks", &tracks);
    std::string lines;
    for (const json& t : endedTracks) {
        lines += cli::dumpLine(t) + "\n";
    }
    gst_structure_set(s, "json", G_TYPE_STRING, cli::dumpLine(record).c_str(), "tracks-json",
                      G_TYPE_STRING, lines.c_str(), nullptr);
    return s;
}

GstStructure* trackStructure(const json& trackRecord) {
    GstStructure* s = gst_structure_new_empty(kTrackStructName);
    setJsonFields(s, trackRecord);
    gst_structure_set(s, "json", G_TYPE_STRING, cli::dumpLine(trackRecord).c_str(), nullptr);
    return s;
}

void attachAnalysis(GstBuffer* buffer, const GstStructure* frame) {
    analysisMetaInfo();
    GstCustomMeta* meta = gst_buffer_add_custom_meta(buffer, kAnalysisMetaName);
    if (meta == nullptr) {
        return;
    }
    GstStructure* to = gst_custom_meta_get_structure(meta);
    copyFields(frame, to);
}

const GstStructure* findAnalysis(GstBuffer* buffer) {
    analysisMetaInfo();
    GstCustomMeta* meta = gst_buffer_get_custom_meta(buffer, kAnalysisMetaName);
    return meta != nullptr ? gst_custom_meta_get_structure(meta) : nullptr;
}

}  // namespace gst
}  // namespace quarrow
