/*
 * Stores the settings for decoding raw YOLO output in a payload section and applies them after the
 * network has run. The encoder and the parser share one validity check, so they accept the same
 * settings. The lookup parses the section and also confirms that the engine's two output bindings
 * can hold the result, which the decoding loop then relies on when it writes scores and corner
 * boxes. Only the raw output's shape is checked at run time.
 */
#include <quarrow/platform/cpu/yolo_decode.h>

#include <stdexcept>

#include <quarrow/platform/cpu/byte_order.h>

namespace quarrow {
namespace cpu {

namespace {

// Tests the settings on their own, without an engine. Repeated classes in the selection are
// allowed, and an empty selection passes.
bool check(const YoloDecode& d, std::string& error) {
    if (d.layout != YoloLayout::kRows && d.layout != YoloLayout::kColumns) {
        error = "unknown YOLO output layout " + std::to_string(uint32_t(d.layout));
        return false;
    }
    if (d.classes < 1 || d.classes > kMaxYoloClasses) {
        error = "YOLO class count " + std::to_string(d.classes) + " is outside 1.." +
                std::to_string(kMaxYoloClasses);
        return false;
    }
    if (d.selected.size() > kMaxYoloClasses) {
        error = "more than " + std::to_string(kMaxYoloClasses) + " selected YOLO classes";
        return false;
    }
    for (uint32_t c : d.selected) {
        if (c >= d.classes) {
            error = "selected YOLO class " + std::to_string(c) + " is not below the class count " +
                    std::to_string(d.classes);
            return false;
        }
    }
    return true;
}

std::string dimsText(const nvinfer1::Dims& d) {
    std::string s;
    // The second bound keeps the loop inside the array even when nbDims is too large, as this text
    // also describes dimensions that were just rejected.
    for (int i = 0; i < d.nbDims && i < nvinfer1::Dims::MAX_DIMS; ++i) {
        s += (i ? "x" : "") + std::to_string(d.d[i]);
    }
    return s;
}

}  // namespace

// Throws std::invalid_argument for bad settings, unlike the parser, which reports through its
// error string. The bytes are a 16-byte header and then 4 per selected class, so three classes
// take 28.
PayloadSection encodeYoloDecode(const YoloDecode& decode) {
    std::string error;
    if (!check(decode, error)) {
        throw std::invalid_argument(error);
    }
    PayloadSection s;
    s.tag = kYoloDecodeSection;
    s.required = true;
    putU32(s.bytes, kYoloDecodeVersion);
    putU32(s.bytes, static_cast<uint32_t>(decode.layout));
    putU32(s.bytes, decode.classes);
    putU32(s.bytes, static_cast<uint32_t>(decode.selected.size()));
    for (uint32_t c : decode.selected) {
        putU32(s.bytes, c);
    }
    return s;
}

bool parseYoloDecode(const PayloadSection& section, YoloDecode& decode, std::string& error) {
    const std::vector<uint8_t>& b = section.bytes;
    if (section.tag != kYoloDecodeSection) {
        error = "not a YOLO decode section";
        return false;
    }
    if (b.size() < 16) {
        error = "YOLO decode section of " + std::to_string(b.size()) + " bytes is truncated";
        return false;
    }
    const uint32_t version = getU32(&b[0]);
    if (version != kYoloDecodeVersion) {
        error = "YOLO decode section version " + std::to_string(version) + " is not supported";
        return false;
    }
    YoloDecode d;
    // The cast takes any number; an unknown layout is caught by check below.
    d.layout = static_cast<YoloLayout>(getU32(&b[4]));
    d.classes = getU32(&b[8]);
    // Two selected classes need exactly 24 bytes. At 26 the division still yields 2, so the
    // remainder test is what refuses the stray bytes.
    const uint32_t count = getU32(&b[12]);
    // The count is checked against the bytes before anything is sized by it.
    if (count > kMaxYoloClasses || (b.size() - 16) / 4 != count || (b.size() - 16) % 4 != 0) {
        error = "YOLO decode section of " + std::to_string(b.size()) + " bytes does not hold " +
                std::to_string(count) + " selected classes";
        return false;
    }
    d.selected.resize(count);
    for (uint32_t k = 0; k < count; ++k) {
        d.selected[k] = getU32(&b[16 + 4 * size_t(k)]);
    }
    if (!check(d, error)) {
        return false;
    }
    // Assigned only after every check, so a failed parse leaves the caller's settings as they
    // were.
    decode = std::move(d);
    return true;
}

// An engine without the section is a success with found false; false is returned only for a
// section that cannot be used.
bool findYoloDecode(const EngineDesc& desc, YoloDecode& decode, bool& found, std::string& error) {
    found = false;
    const PayloadSection* section = nullptr;
    for (const PayloadSection& s : desc.onnx.sections) {
        if (s.tag != kYoloDecodeSection) {
            continue;
        }
        if (section != nullptr) {
            error = "the ONNX engine has more than one YOLO decode section";
            return false;
        }
        section = &s;
    }
    if (section == nullptr) {
        return true;
    }
    YoloDecode d;
    if (!parseYoloDecode(*section, d, error)) {
        return false;
    }
    if (desc.implicitBatch) {
        error = "YOLO decoding needs bindings with a batch dimension";
        return false;
    }
    // Binding order carries meaning: the first output is taken as scores and the second as boxes,
    // whatever their names.
    std::vector<const BindingDesc*> outputs;
    for (const BindingDesc& b : desc.bindings) {
        if (!b.isInput) {
            outputs.push_back(&b);
        }
    }
    if (outputs.size() != 2) {
        error = "YOLO decoding fills two output bindings (scores, boxes), not " +
                std::to_string(outputs.size());
        return false;
    }
    const nvinfer1::Dims& s = outputs[0]->dims;
    const nvinfer1::Dims& x = outputs[1]->dims;
    const bool scoresFit = s.nbDims == 3 && size_t(s.d[2]) == d.outputClasses();
    // Both bindings must have the same N, because one candidate index addresses both when
    // decoding. The batch dimension is not compared here.
    const bool boxesFit = x.nbDims == 4 && x.d[1] == s.d[1] && x.d[2] == 1 && x.d[3] == 4;
    if (!scoresFit || !boxesFit) {
        error = "YOLO decoding with " + std::to_string(d.outputClasses()) +
                " classes fills scores batch x N x " + std::to_string(d.outputClasses()) +
                " and boxes batch x N x 1 x 4, not '" + outputs[0]->name + "' " + dimsText(s) +
                " and '" + outputs[1]->name + "' " + dimsText(x);
        return false;
    }
    decode = std::move(d);
    found = true;
    return true;
}

// Converts batch * n candidates, with no thresholding or suppression of overlaps. The caller
// provides room for k scores and 4 box values per candidate.
bool runYoloDecode(const YoloDecode& d, const float* raw, const std::vector<int>& rawShape,
                   int batch, size_t n, float* scores, float* boxes, std::string& error) {
    const size_t values = d.rawValues();
    const bool rows = d.layout == YoloLayout::kRows;
    // The loops below index raw by n and values alone, so a shape that differs would make them
    // read the wrong floats or run past the end.
    const bool fits = rawShape.size() == 3 && rawShape[0] == batch &&
                      size_t(rawShape[1]) == (rows ? n : values) &&
                      size_t(rawShape[2]) == (rows ? values : n);
    if (!fits) {
        std::string shape;
        for (size_t i = 0; i < rawShape.size(); ++i) {
            shape += (i ? "x" : "") + std::to_string(rawShape[i]);
        }
        error = "the raw YOLO output of shape " + shape + " is not " + std::to_string(batch) +
                (rows ? " x " + std::to_string(n) + " x " + std::to_string(values)
                      : " x " + std::to_string(values) + " x " + std::to_string(n));
        return false;
    }
    const size_t k = d.outputClasses();
    for (size_t b = 0; b < size_t(batch); ++b) {
        // An item holds n * values floats in either layout, so the step between items is the same.
        const float* item = raw + b * n * values;
        for (size_t i = 0; i < n; ++i) {
            // Value r of candidate i.
            auto at = [&](size_t r) { return rows ? item[i * values + r] : item[r * n + i]; };
            // With n = 3 and values = 6, value 4 of candidate 1 is at 1 * 6 + 4 = 10 by rows and
            // at 4 * 3 + 1 = 13 by columns.
            const float cx = at(0), cy = at(1), w = at(2), h = at(3);
            float* box = boxes + (b * n + i) * 4;
            // Turns centre and size into corners: centre (50, 40) with size 20 by 10 becomes 40,
            // 35, 60, 45.
            box[0] = cx - w / 2;
            box[1] = cy - h / 2;
            box[2] = cx + w / 2;
            box[3] = cy + h / 2;
            // The row layout has an objectness value at index 4, so its classes start at 5; the
            // column layout has none and starts them at 4.
            const size_t first = rows ? 5 : 4;
            const float objectness = rows ? at(4) : 1.0f;
            float* score = scores + (b * n + i) * k;
            for (size_t j = 0; j < k; ++j) {
                // Scores follow the order of the selection: with classes 2 and 0 selected, score 0
                // is class 2 and score 1 is class 0. An empty selection keeps the network's order.
                const size_t cls = d.selected.empty() ? j : d.selected[j];
                score[j] = rows ? objectness * at(first + cls) : at(first + cls);
            }
        }
    }
    return true;
}

}  // namespace cpu
}  // namespace quarrow
