#pragma once

// The analysis of a frame carried on its buffer and on the bus. The buffer carries a
// GstCustomMeta named "QuarrowAnalysisMeta" whose structure "quarrow-analysis" holds the
// frame's JSON record field by field (the record's names: "source", "frame", "width",
// "vehicles" with "plates", "color", "type", "feature", "track", ...; objects as
// structures, arrays as GstValueArray, null fields left out), "tracks" (the records of the
// tracks that ended on this frame) and the record as one JSON line under "json" (the ended
// tracks' lines under "tracks-json", newline-separated). Element messages carry the same
// structure, so an application reads either without C.

#include <string>
#include <vector>

#include <gst/gst.h>
#include <nlohmann/json.hpp>

namespace quarrow {
namespace gst {

using json = nlohmann::ordered_json;

extern const char* const kAnalysisMetaName;      // "QuarrowAnalysisMeta"
extern const char* const kAnalysisStructName;    // "quarrow-analysis": meta and frame messages
extern const char* const kTrackStructName;       // "quarrow-track": one ended track's message
extern const char* const kEndedTracksEventName;  // "quarrow-tracks": tracks ended between frames

// Registers the meta once per process (safe to call again); the info, never null.
const GstMetaInfo* analysisMetaInfo();

// The JSON value as a GValue: objects become structures named after their key, arrays
// GstValueArray (a null entry becomes NaN), integers gint (gint64 past its range), other
// numbers gdouble, strings and booleans themselves. v is initialised here.
void jsonToValue(const json& j, const char* key, GValue* v);
// The fields of object j set on s (null fields left out).
void setJsonFields(GstStructure* s, const json& j);

// The structure of a frame: its record's fields, the ended tracks and the JSON lines.
// Caller owns the result.
GstStructure* frameStructure(const json& record, const std::vector<json>& endedTracks);
// One ended track's structure: its record's fields and "json".
GstStructure* trackStructure(const json& trackRecord);

// Attaches the frame's structure (copied) to buffer, which must be writable.
void attachAnalysis(GstBuffer* buffer, const GstStructure* frame);
// The analysis structure of buffer, or null; owned by the buffer.
const GstStructure* findAnalysis(GstBuffer* buffer);

}  // namespace gst
}  // namespace quarrow
