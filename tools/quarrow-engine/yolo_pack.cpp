#include "yolo_pack.h"

#include <algorithm>

#include <quarrow/platform/cpu/yolo_decode.h>

using quarrow::cpu::BindingDesc;
using quarrow::cpu::EngineDesc;
using quarrow::cpu::YoloDecode;
using quarrow::cpu::YoloLayout;

namespace {

std::string shapeText(const std::vector<int>& shape) {
    std::string s;
    for (size_t i = 0; i < shape.size(); ++i) {
        s += (i ? "x" : "") + std::to_string(shape[i]);
    }
    return s;
}

nvinfer1::Dims dims(std::initializer_list<int> values) {
    nvinfer1::Dims d{};
    for (int v : values) {
        d.d[d.nbDims++] = v;
    }
    return d;
}

// The raw output's shape at batch, through a placeholder output binding.
std::vector<int> rawShape(const EngineDesc& desc, const std::string& name, int batch) {
    EngineDesc probe = desc;
    BindingDesc placeholder;
    placeholder.name = name;
    placeholder.dims = dims({desc.maxBatchSize, 1});
    probe.bindings.push_back(placeholder);
    probe.onnx.outputNames = {name};
    // Without a decode section, but with any other step (the network's own batch).
    auto& sections = probe.onnx.sections;
    sections.erase(std::remove_if(sections.begin(), sections.end(),
                                  [](const quarrow::cpu::PayloadSection& s) {
                                      return s.tag == quarrow::cpu::kYoloDecodeSection;
                                  }),
                   sections.end());
    std::vector<std::vector<int>> shapes;
    std::string error;
    if (!quarrow::cpu::probeOnnxOutputs(probe, batch, shapes, error)) {
        throw std::runtime_error("trial run at batch " + std::to_string(batch) +
                                 " failed: " + error);
    }
    return shapes.at(0);
}

}  // namespace

std::string addYoloDecode(EngineDesc& desc, const std::string& layoutArg,
                          const std::vector<uint32_t>& classes, const std::string& defaultOutput) {
    const size_t eq = layoutArg.find('=');
    const std::string layout = layoutArg.substr(0, eq);
    const std::string name = eq == std::string::npos ? defaultOutput : layoutArg.substr(eq + 1);
    if ((layout != "rows" && layout != "columns") || name.empty()) {
        throw YoloUsageError(
            "--yolo: expected rows[=network_output] or columns[=network_output], "
            "got '" +
            layoutArg + "'");
    }
    if (desc.implicitBatch) {
        throw YoloUsageError("--yolo needs an input binding with a batch dimension");
    }
    const bool rows = layout == "rows";
    const int batch = desc.maxBatchSize;
    const std::vector<int> raw = rawShape(desc, name, batch);
    const int first = rows ? 5 : 4;
    const int values = raw.size() == 3 ? raw[rows ? 2 : 1] : 0;
    if (raw.size() != 3 || raw[0] != batch || values <= first) {
        throw std::runtime_error("network output '" + name + "' has shape " + shapeText(raw) +
                                 " at batch " + std::to_string(batch) + "; --yolo " + layout +
                                 " expects batch x " +
                                 (rows ? "N x (5 + classes)" : "(4 + classes) x N"));
    }
    const int n = raw[rows ? 1 : 2];
    // Real detectors have far more candidates than classes; more classes than candidates
    // means the other layout (a 1 x 25200 x 85 output read as columns would give 85
    // candidates of 25196 classes).
    if (values - first > n) {
        throw std::runtime_error("network output '" + name + "' of shape " + shapeText(raw) +
                                 " read as " + layout + " gives " + std::to_string(n) +
                                 " candidates of " + std::to_string(values - first) +
                                 " classes; it reads as " + (rows ? "columns" : "rows") + " (" +
                                 std::to_string(rows ? raw[2] : raw[1]) +
                                 " candidates): use --yolo " + (rows ? "columns" : "rows"));
    }
    YoloDecode decode;
    decode.layout = rows ? YoloLayout::kRows : YoloLayout::kColumns;
    decode.classes = static_cast<uint32_t>(values - first);
    decode.selected = classes;
    for (uint32_t c : classes) {
        if (c >= decode.classes) {
            throw YoloUsageError("--classes: class " + std::to_string(c) +
                                 " is not below the network's " + std::to_string(decode.classes) +
                                 " classes");
        }
    }
    if (batch > 1) {
        std::vector<int> atOne = raw;
        atOne[0] = 1;
        const std::vector<int> one = rawShape(desc, name, 1);
        if (one != atOne) {
            throw std::runtime_error("network output '" + name + "' has shape " + shapeText(one) +
                                     " at batch 1, " + shapeText(raw) + " at batch " +
                                     std::to_string(batch));
        }
    }

    const int kept = static_cast<int>(decode.outputClasses());
    BindingDesc scores, boxes;
    scores.name = "scores";
    scores.dims = dims({batch, n, kept});
    boxes.name = "boxes";
    boxes.dims = dims({batch, n, 1, 4});
    desc.bindings.push_back(scores);
    desc.bindings.push_back(boxes);
    desc.onnx.outputNames = {name};
    desc.onnx.sections.push_back(quarrow::cpu::encodeYoloDecode(decode));

    std::string kept_text;
    for (size_t k = 0; k < classes.size(); ++k) {
        kept_text += (k ? "," : "") + std::to_string(classes[k]);
    }
    return "decoding '" + name + "' (" + layout + ", " + std::to_string(n) + " candidates, " +
           std::to_string(decode.classes) + " classes) into scores " + shapeText({batch, n, kept}) +
           " and boxes " + shapeText({batch, n, 1, 4}) +
           (classes.empty() ? ", all classes" : ", classes " + kept_text);
}
