// quarrow-engine: writes and describes the CPU build's engine files.
//
//   pack    ONNX network + binding declarations + input adaptation -> ONNX engine
//   record  output tensors from a JSON description -> recorded engine
//   info    bindings, max batch and executor of an engine file
//
// Exit status: 0 success, 1 failure (bad file, shape mismatch, I/O), 2 usage error.

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <quarrow/platform/cpu/NvInfer.h>
#include <quarrow/platform/cpu/engine_file.h>

#include "yolo_pack.h"

namespace {

using quarrow::cpu::BindingDesc;
using quarrow::cpu::EngineDesc;
using quarrow::cpu::ExecutorKind;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// A usage error found after CLI11's own parsing (a malformed declaration).
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string dimsText(const nvinfer1::Dims& d) {
    std::ostringstream os;
    for (int i = 0; i < d.nbDims; ++i) {
        os << (i ? "x" : "") << d.d[i];
    }
    return os.str();
}

std::string shapeText(const std::vector<int>& shape) {
    std::ostringstream os;
    for (size_t i = 0; i < shape.size(); ++i) {
        os << (i ? "x" : "") << shape[i];
    }
    return os.str();
}

// "1x608x608x3" -> dims; every entry a positive int, at most eight of them.
nvinfer1::Dims parseDims(const std::string& text, const std::string& context) {
    nvinfer1::Dims dims{};
    std::stringstream ss(text);
    std::string part;
    while (std::getline(ss, part, 'x')) {
        size_t used = 0;
        long v = 0;
        try {
            v = std::stol(part, &used);
        } catch (const std::exception&) {
            used = 0;
        }
        if (part.empty() || used != part.size() || v < 1 || v > INT32_MAX) {
            throw UsageError(context + ": '" + text +
                             "' is not a list of positive sizes like 1x3x224x224");
        }
        if (dims.nbDims == nvinfer1::Dims::MAX_DIMS) {
            throw UsageError(context + ": more than 8 dimensions in '" + text + "'");
        }
        dims.d[dims.nbDims++] = static_cast<int32_t>(v);
    }
    if (dims.nbDims == 0 || text.back() == 'x') {
        throw UsageError(context + ": '" + text +
                         "' is not a list of positive sizes like 1x3x224x224");
    }
    return dims;
}

// Same non-unit dimensions in the same order and the same element count; with a batch
// dimension, the network's first dimension must also be the batch.
bool shapesMatch(const std::vector<int>& net, const nvinfer1::Dims& binding, bool implicitBatch,
                 int batch) {
    std::vector<int> expected(binding.d, binding.d + binding.nbDims);
    if (!implicitBatch) {
        expected[0] = batch;
        if (net.empty() || net[0] != batch) {
            return false;
        }
    }
    const auto squeeze = [](const std::vector<int>& s) {
        std::vector<int> out;
        for (int v : s) {
            if (v != 1) {
                out.push_back(v);
            }
        }
        return out;
    };
    return squeeze(net) == squeeze(expected);
}

// ---- pack ----

struct PackOptions {
    std::string onnx;
    std::string input;
    std::vector<std::string> outputs;
    float scale = 1.0f;
    std::vector<float> mean;
    bool implicitBatch = false;
    std::string yolo;
    std::vector<uint32_t> classes;
    std::string out;
};

int runPack(const PackOptions& o) {
    EngineDesc desc;
    desc.kind = ExecutorKind::kOnnx;
    desc.implicitBatch = o.implicitBatch;

    // --input name:DIMS[:nhwc]
    BindingDesc in;
    in.isInput = true;
    {
        const size_t colon = o.input.find(':');
        if (colon == std::string::npos || colon == 0) {
            throw UsageError("--input: expected name:DIMS[:nhwc], got '" + o.input + "'");
        }
        in.name = o.input.substr(0, colon);
        std::string rest = o.input.substr(colon + 1);
        const size_t layout = rest.find(':');
        if (layout != std::string::npos) {
            const std::string tag = rest.substr(layout + 1);
            if (tag != "nhwc" && tag != "nchw") {
                throw UsageError("--input: layout must be nhwc or nchw, got '" + tag + "'");
            }
            desc.onnx.nhwcToNchw = tag == "nhwc";
            rest = rest.substr(0, layout);
        }
        in.dims = parseDims(rest, "--input");
    }
    desc.bindings.push_back(in);
    desc.maxBatchSize = o.implicitBatch ? 1 : in.dims.d[0];

    if (o.yolo.empty() && o.outputs.empty()) {
        throw UsageError("pack needs --output bindings, or --yolo for a YOLO-style raw output");
    }
    if (!o.yolo.empty() && !o.outputs.empty()) {
        throw UsageError("--yolo declares the output bindings itself; give no --output");
    }
    if (o.yolo.empty() && !o.classes.empty()) {
        throw UsageError("--classes selects classes of a --yolo output");
    }
    // --output binding[=network_output]:DIMS
    for (const std::string& decl : o.outputs) {
        const size_t colon = decl.rfind(':');
        if (colon == std::string::npos || colon == 0) {
            throw UsageError("--output: expected binding[=network_output]:DIMS, got '" + decl +
                             "'");
        }
        const std::string names = decl.substr(0, colon);
        BindingDesc b;
        const size_t eq = names.find('=');
        b.name = names.substr(0, eq);
        const std::string netName = eq == std::string::npos ? b.name : names.substr(eq + 1);
        if (b.name.empty() || netName.empty()) {
            throw UsageError("--output: empty name in '" + decl + "'");
        }
        b.dims = parseDims(decl.substr(colon + 1), "--output " + b.name);
        desc.bindings.push_back(b);
        desc.onnx.outputNames.push_back(netName);
    }
    desc.onnx.inputScale = o.scale;
    desc.onnx.inputMean = o.mean;
    desc.onnx.model = quarrow::cpu::readFileBytes(o.onnx);
    if (desc.onnx.model.empty()) {
        throw std::runtime_error("'" + o.onnx + "' is empty, not an ONNX model");
    }

    std::string decoding;
    if (!o.yolo.empty()) {
        // Its own trial runs check the raw output against the layout.
        decoding = addYoloDecode(desc, o.yolo, o.classes);
    }

    std::string error;
    if (!quarrow::cpu::validateEngine(desc, error)) {
        throw UsageError(error);
    }

    // Trial runs at the full batch and at batch 1: every declared output must match what
    // the network produces.
    std::vector<int> batches{desc.maxBatchSize};
    if (!decoding.empty()) {
        batches.clear();
    } else if (desc.maxBatchSize > 1) {
        batches.push_back(1);
    }
    for (int batch : batches) {
        std::vector<std::vector<int>> shapes;
        if (!quarrow::cpu::probeOnnxOutputs(desc, batch, shapes, error)) {
            throw std::runtime_error("trial run at batch " + std::to_string(batch) +
                                     " failed: " + error);
        }
        for (size_t i = 0; i < shapes.size(); ++i) {
            const BindingDesc& b = desc.bindings[i + 1];
            if (!shapesMatch(shapes[i], b.dims, desc.implicitBatch, batch)) {
                nvinfer1::Dims atBatch = b.dims;
                if (!desc.implicitBatch) {
                    atBatch.d[0] = batch;
                }
                throw std::runtime_error(
                    "output binding '" + b.name + "': network output '" + desc.onnx.outputNames[i] +
                    "' has shape " + shapeText(shapes[i]) + " at batch " + std::to_string(batch) +
                    ", the binding declares " + dimsText(atBatch));
            }
        }
    }
    quarrow::cpu::writeEngineFile(o.out, desc);
    std::cout << "wrote " << o.out << ": onnx engine, max batch " << desc.maxBatchSize << ", "
              << desc.bindings.size() << " bindings\n";
    if (!decoding.empty()) {
        std::cout << decoding << "\n";
    }
    return 0;
}

// ---- record ----

const char* const kRecordFormat = R"(JSON description for 'record':
  {
    "maxBatchSize": 2,          optional; default d[0] of the first binding, or 1
    "implicitBatch": false,     optional; true: dims carry no batch dimension
    "bindings": [               in binding order
      {"name": "images", "input": true, "dims": [2, 608, 608, 3]},
      {"name": "scores", "dims": [2, 100, 3]},
      {"name": "boxes",  "dims": [2, 100, 1, 4]}
    ],
    "sequence": [               execution call k of a context returns set k % count
      {"scores": [0.1, 0.9, ...], "boxes": {"fill": 0}},
      ...
    ]
  }
Each set names every output binding; a tensor is an array of exactly the binding's
element count (the product of its dims), or {"fill": v} for a constant.)";

EngineDesc parseRecordJson(const nlohmann::json& j) {
    EngineDesc desc;
    desc.kind = ExecutorKind::kRecorded;
    if (!j.is_object() || !j.contains("bindings") || !j.contains("sequence")) {
        throw std::runtime_error("the description needs \"bindings\" and \"sequence\"");
    }
    desc.implicitBatch = j.value("implicitBatch", false);
    for (const nlohmann::json& jb : j.at("bindings")) {
        BindingDesc b;
        b.name = jb.at("name").get<std::string>();
        b.isInput = jb.value("input", false);
        const nlohmann::json& jd = jb.at("dims");
        if (!jd.is_array()) {
            throw std::runtime_error("binding '" + b.name + "': \"dims\" is not an array");
        }
        std::vector<long> dims;
        for (const nlohmann::json& v : jd) {
            if (!v.is_number_integer()) {
                throw std::runtime_error("binding '" + b.name +
                                         "' has a dimension that is not an integer");
            }
            dims.push_back(v.get<long>());
        }
        if (dims.empty() || dims.size() > static_cast<size_t>(nvinfer1::Dims::MAX_DIMS)) {
            throw std::runtime_error("binding '" + b.name + "' needs 1 to 8 dims");
        }
        b.dims.nbDims = static_cast<int32_t>(dims.size());
        for (size_t i = 0; i < dims.size(); ++i) {
            if (dims[i] < 1 || dims[i] > INT32_MAX) {
                throw std::runtime_error("binding '" + b.name +
                                         "' has a dimension that is not a positive int");
            }
            b.dims.d[i] = static_cast<int32_t>(dims[i]);
        }
        desc.bindings.push_back(b);
    }
    if (desc.bindings.empty()) {
        throw std::runtime_error("no bindings");
    }
    desc.maxBatchSize =
        j.value("maxBatchSize", desc.implicitBatch ? 1 : desc.bindings[0].dims.d[0]);
    for (const nlohmann::json& js : j.at("sequence")) {
        quarrow::cpu::RecordedOutputs set;
        for (const BindingDesc& b : desc.bindings) {
            if (b.isInput) {
                continue;
            }
            size_t count = 0;
            std::string error;
            if (!quarrow::cpu::elementCount(b.dims, count, error)) {
                throw std::runtime_error("binding '" + b.name + "': " + error);
            }
            if (!js.contains(b.name)) {
                throw std::runtime_error("a sequence entry has no tensor for '" + b.name + "'");
            }
            const nlohmann::json& t = js.at(b.name);
            if (t.is_object() && t.contains("fill")) {
                set.tensors.emplace_back(count, t.at("fill").get<float>());
            } else {
                set.tensors.push_back(t.get<std::vector<float>>());
                if (set.tensors.back().size() != count) {
                    throw std::runtime_error("the tensor for '" + b.name + "' holds " +
                                             std::to_string(set.tensors.back().size()) +
                                             " values, the binding " + std::to_string(count));
                }
            }
        }
        desc.recorded.push_back(std::move(set));
    }
    std::string error;
    if (!quarrow::cpu::validateEngine(desc, error)) {
        throw std::runtime_error(error);
    }
    return desc;
}

int runRecord(const std::string& jsonPath, const std::string& out) {
    std::ifstream f(jsonPath);
    if (!f) {
        throw std::runtime_error("cannot open '" + jsonPath + "'");
    }
    EngineDesc desc;
    try {
        desc = parseRecordJson(nlohmann::json::parse(f));
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error("'" + jsonPath + "': " + e.what());
    } catch (const std::runtime_error& e) {
        throw std::runtime_error("'" + jsonPath + "': " + e.what());
    }
    quarrow::cpu::writeEngineFile(out, desc);
    std::cout << "wrote " << out << ": recorded engine, max batch " << desc.maxBatchSize << ", "
              << desc.bindings.size() << " bindings, " << desc.recorded.size() << " sets\n";
    return 0;
}

// ---- info ----

size_t countOutputs(const EngineDesc& desc) {
    size_t n = 0;
    for (const BindingDesc& b : desc.bindings) {
        n += b.isInput ? 0 : 1;
    }
    return n;
}

int runInfo(const std::string& path, bool tensors) {
    const EngineDesc desc = quarrow::cpu::readEngineFile(path);
    std::cout << "engine: " << path << "\n"
              << "format version: " << desc.formatVersion << "\n"
              << "max batch size: " << desc.maxBatchSize << "\n"
              << "implicit batch: " << (desc.implicitBatch ? "yes" : "no") << "\n";
    if (desc.kind == ExecutorKind::kOnnx) {
        const auto& o = desc.onnx;
        std::cout << "executor: onnx (model " << o.model.size() << " bytes, input "
                  << (o.nhwcToNchw ? "NHWC binding to NCHW network" : "as declared") << ", scale "
                  << o.inputScale << ", mean ";
        if (o.inputMean.empty()) {
            std::cout << "none";
        }
        for (size_t i = 0; i < o.inputMean.size(); ++i) {
            std::cout << (i ? "," : "") << o.inputMean[i];
        }
        std::cout << ", " << o.sections.size() << " extra sections)\n";
    } else {
        std::cout << "executor: recorded (" << desc.recorded.size() << " output sets)\n";
    }
    std::cout << "bindings:\n";
    size_t output = 0;
    for (size_t i = 0; i < desc.bindings.size(); ++i) {
        const BindingDesc& b = desc.bindings[i];
        std::cout << "  " << i << " " << (b.isInput ? "input " : "output") << " " << b.name << " "
                  << dimsText(b.dims) << " float32";
        if (!b.isInput && desc.kind == ExecutorKind::kOnnx) {
            // A decoded engine fills every output binding from its one network output.
            const bool decoded = desc.onnx.outputNames.size() < countOutputs(desc);
            std::cout << (decoded ? " <- decoded from network output '" : " <- network output '")
                      << desc.onnx.outputNames[decoded ? 0 : output] << "'";
        }
        output += b.isInput ? 0 : 1;
        std::cout << "\n";
    }
    if (tensors && desc.kind == ExecutorKind::kRecorded) {
        for (size_t k = 0; k < desc.recorded.size(); ++k) {
            size_t t = 0;
            for (const BindingDesc& b : desc.bindings) {
                if (b.isInput) {
                    continue;
                }
                std::cout << "set " << k << " " << b.name << ":";
                char buf[32];
                for (float v : desc.recorded[k].tensors[t]) {
                    std::snprintf(buf, sizeof(buf), " %.9g", static_cast<double>(v));
                    std::cout << buf;
                }
                std::cout << "\n";
                ++t;
            }
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Writes and describes quarrow CPU engine files.", "quarrow-engine"};
    app.require_subcommand(1);

    PackOptions pack;
    CLI::App* packCmd = app.add_subcommand(
        "pack", "Pack an ONNX network with its binding declarations into an engine");
    packCmd->add_option("--onnx", pack.onnx, "ONNX model file")->required();
    packCmd
        ->add_option("--input", pack.input,
                     "input binding name:DIMS[:nhwc], e.g. images:1x608x608x3:nhwc; d[0] is "
                     "the max batch size; ':nhwc' feeds an NHWC binding to an NCHW network")
        ->required();
    packCmd->add_option("--output", pack.outputs,
                        "output binding binding[=network_output]:DIMS in binding order, e.g. "
                        "scores=onnx_scores:1x22743x3 (repeatable)");
    packCmd->add_option("--yolo", pack.yolo,
                        "rows[=network_output] or columns[=network_output] (default output0): "
                        "decode a YOLO-style raw output into the scores and boxes bindings");
    packCmd
        ->add_option("--classes", pack.classes,
                     "with --yolo: the network classes to keep, in output order, e.g. 2,5,7")
        ->delimiter(',');
    packCmd->add_option("--scale", pack.scale,
                        "network input = (value - mean[c]) * scale (default 1)");
    packCmd->add_option("--mean", pack.mean, "per-channel mean, e.g. --mean 104,117,123")
        ->delimiter(',');
    packCmd->add_flag("--implicit-batch", pack.implicitBatch,
                      "the dims carry no batch dimension (max batch 1), e.g. an input 3x224x224");
    packCmd->add_option("-o,--out", pack.out, "engine file to write")->required();
    packCmd->footer(
        "A trial run checks every output binding against the shape the network produces.\n"
        "Examples:\n"
        "  detection:      --input images:1x608x608x3 --output scores:1x22743x3 "
        "--output boxes:1x22743x1x4\n"
        "  classification: --input input:4x224x224x3:nhwc --output probs=logits:4x10\n"
        "  feature:        --input input:1x3x256x128 --output feature=emb:1x512\n"
        "\n"
        "YOLO-style detectors (--yolo): the network's one raw output is decoded inside the\n"
        "engine into \"scores\" batch x N x K and \"boxes\" batch x N x 1 x 4 (x1, y1, x2, y2\n"
        "in input pixels), the layout the detection front ends read. 'rows' reads\n"
        "batch x N x (5 + C): centre x, centre y, width, height, objectness, C class scores,\n"
        "score = objectness x class score (YOLOv5 style); 'columns' reads batch x (4 + C) x N:\n"
        "centre and size, then the class scores (YOLOv8 style). N and C come from a trial\n"
        "run. An 80-class COCO model as the vehicle detector (car, bus, truck = classes\n"
        "2, 5, 7), taking the front end's RGB 0..255 input as the network's 0..1 NCHW:\n"
        "  quarrow-engine pack --onnx yolov5s.onnx --input images:1x640x640x3:nhwc \\\n"
        "      --scale 0.003921569 --yolo rows=output0 --classes 2,5,7 -o vehicles.engine");

    std::string recordJson, recordOut;
    CLI::App* recordCmd =
        app.add_subcommand("record", "Write a recorded engine from a JSON description");
    recordCmd->add_option("json", recordJson, "JSON description (see below)")->required();
    recordCmd->add_option("-o,--out", recordOut, "engine file to write")->required();
    recordCmd->footer(kRecordFormat);

    std::string infoPath;
    CLI::App* infoCmd = app.add_subcommand("info", "Describe an engine file");
    infoCmd->add_option("engine", infoPath, "engine file")->required();
    bool infoTensors = false;
    infoCmd->add_flag("--tensors", infoTensors, "also print the values of recorded output sets");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return kExitUsage;
    }

    try {
        if (packCmd->parsed()) {
            return runPack(pack);
        }
        if (recordCmd->parsed()) {
            return runRecord(recordJson, recordOut);
        }
        return runInfo(infoPath, infoTensors);
    } catch (const YoloUsageError& e) {
        std::cerr << "quarrow-engine: " << e.what() << "\n";
        return kExitUsage;
    } catch (const UsageError& e) {
        std::cerr << "quarrow-engine: " << e.what() << "\n";
        return kExitUsage;
    } catch (const std::exception& e) {
        std::cerr << "quarrow-engine: " << e.what() << "\n";
        return kExitFailure;
    }
}
