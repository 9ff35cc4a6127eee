#include "elements.h"

#include <mutex>

namespace quarrow {
namespace gst {

gboolean registerElements(GstPlugin* plugin) {
    return gst_element_register(plugin, "quarrowanalyze", GST_RANK_NONE, analyzeElementType()) &&
           gst_element_register(plugin, "quarrowoverlay", GST_RANK_NONE, overlayElementType()) &&
           gst_element_register(plugin, "quarrowsink", GST_RANK_NONE, sinkElementType());
}

void registerStaticPlugin() {
    static std::once_flag once;
    std::call_once(once, [] {
        gst_plugin_register_static(
            GST_VERSION_MAJOR, GST_VERSION_MINOR, "quarrow",
            "Road-vehicle analysis: vehicles, plates, colour, type, features and tracks",
            registerElements, QUARROW_GST_VERSION, "unknown", "gst-plugin-quarrow",
            "gst-plugin-quarrow", "libquarrow");
    });
}

}  // namespace gst
}  // namespace quarrow
