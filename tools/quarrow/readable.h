#pragma once

// The human form of a run: one line per image, video frame or track, and a closing
// summary, for a person reading a terminal (the JSON Lines stay the form for programs).

#include <cstddef>
#include <set>
#include <string>

#include "json_records.h"

namespace quarrow {
namespace cli {

// A score as a whole percentage, cut and never rounded up (0.9986 is "99%"), as drawings
// show it; "" for a missing or non-finite score.
std::string percent(const json& score);

// The line of one record, without the newline:
//   scene_01.jpg  car blue van 皖QD3992B 93%  | truck yellow small_truck 辽KG199学 99%  (70 ms)
// frames of a video add "#frame" and the time; a track summary reads
//   street.avi  track 2  0–4.7 s  48 frames  car red sedan 苏E7C278
// Records of other shapes (compare's) are left to the caller (empty result).
std::string readableLine(const json& record);

// Counts what a run found, from the records it wrote.
class RunSummary {
  public:
    void add(const json& record);
    // "16 images, 40 vehicles, 40 plates (34 valid) in 12.3 s; annotated copies in out/demo/"
    // (frames of N inputs for videos and streams; tracks when there were any).
    std::string text(double seconds, const std::string& drawDir) const;
    size_t records() const { return m_records; }

  private:
    size_t m_records = 0;
    size_t m_vehicles = 0;
    size_t m_parts = 0;
    bool m_anyBoxes = false;
    size_t m_plates = 0;
    size_t m_valid = 0;
    size_t m_tracks = 0;
    bool m_anyFrame = false;  // a record of a video frame, camera or stream
    std::set<std::string> m_sources;
};

}  // namespace cli
}  // namespace quarrow
