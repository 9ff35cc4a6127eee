#pragma once

// The plugin's elements: quarrowanalyze (the analysis of each frame as buffer meta and bus
// messages), quarrowoverlay (the meta drawn onto the frame) and quarrowsink (the records as
// JSON Lines in a file).

#include <gst/gst.h>

namespace quarrow {
namespace gst {

GType analyzeElementType();
GType overlayElementType();
GType sinkElementType();

// Registers the three elements with plugin (null: for this process only, as a static
// plugin does).
gboolean registerElements(GstPlugin* plugin);
// Registers the elements as a static plugin of this process (tests, applications that
// link the elements in); safe to call more than once.
void registerStaticPlugin();

}  // namespace gst
}  // namespace quarrow
