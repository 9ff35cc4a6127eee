#pragma once

// An ONNX engine step that turns the raw output of a YOLO-style detector into the two
// outputs of the detection layout: scores batch x N x K and boxes batch x N x 1 x 4
// (x1, y1, x2, y2 in pixels of the network input). Stored as a required payload section
// of the ONNX executor, so a reader that does not know it refuses the engine. Not
// installed.
//
// Section bytes, little-endian u32 each: version (kYoloDecodeVersion), layout, class
// count C of the raw output, selected count K' (0: all C classes, in order), then K' class
// indices, each below C. Output class k is raw class selected[k].

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <quarrow/export.h>
#include <quarrow/platform/cpu/engine_file.h>

namespace quarrow {
namespace cpu {

constexpr uint32_t kYoloDecodeSection = 1;
constexpr uint32_t kYoloDecodeVersion = 1;
constexpr uint32_t kMaxYoloClasses = 1u << 16;

enum class YoloLayout : uint32_t {
    // batch x N x (5 + C): centre x, centre y, width, height, objectness, C class scores;
    // score = objectness x class score (YOLOv5 and its kin).
    kRows = 0,
    // batch x (4 + C) x N: centre x, centre y, width, height, C class scores, one column per
    // candidate; score = class score (YOLOv8 and its kin).
    kColumns = 1,
};

struct YoloDecode {
    YoloLayout layout = YoloLayout::kRows;
    uint32_t classes = 0;
    std::vector<uint32_t> selected;

    // K: the number of classes in the scores output.
    size_t outputClasses() const { return selected.empty() ? classes : selected.size(); }
    // Values per candidate in the raw output.
    size_t rawValues() const { return (layout == YoloLayout::kRows ? 5 : 4) + size_t(classes); }
};

// Throws std::invalid_argument for a decode that parseYoloDecode would refuse.
QUARROW_EXPORT PayloadSection encodeYoloDecode(const YoloDecode& decode);
QUARROW_EXPORT bool parseYoloDecode(const PayloadSection& section, YoloDecode& decode,
                                    std::string& error);

// Finds the decode section of an ONNX engine (at most one) and checks it against the
// bindings: explicit batch, exactly two output bindings, the first batch x N x K (scores),
// the second batch x N x 1 x 4 (boxes). found is false when there is none.
QUARROW_EXPORT bool findYoloDecode(const EngineDesc& desc, YoloDecode& decode, bool& found,
                                   std::string& error);

// Decodes batch items of raw (shape rawShape, batch first) into scores (batch x n x K) and
// boxes (batch x n x 4). False with a reason when the shape does not fit the decode and n.
QUARROW_EXPORT bool runYoloDecode(const YoloDecode& decode, const float* raw,
                                  const std::vector<int>& rawShape, int batch, size_t n,
                                  float* scores, float* boxes, std::string& error);

}  // namespace cpu
}  // namespace quarrow
