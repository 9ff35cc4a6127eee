// The gst-plugin-quarrow plugin: libgstquarrow.so, found through GST_PLUGIN_PATH or
// installed in GStreamer's plugin directory.

#include "elements.h"

namespace {

gboolean pluginInit(GstPlugin* plugin) {
    return quarrow::gst::registerElements(plugin);
}

}  // namespace

#define PACKAGE "gst-plugin-quarrow"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, quarrow,
                  "Road-vehicle analysis: vehicles, plates, colour, type, features and tracks",
                  pluginInit, QUARROW_GST_VERSION, "unknown", "gst-plugin-quarrow", "libquarrow")
