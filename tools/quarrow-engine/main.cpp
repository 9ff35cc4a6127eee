// quarrow-engine: writes and describes the CPU build's engine files.
//
//   pack    ONNX network + binding declarations + input adaptation -> ONNX engine
//   record  output tensors from a JSON description -> recorded engine
//   export-onnx  ONNX engine -> ONNX network with the engine's steps in the graph
//   info    bindings, max batch and executor of an engine file
//
// Exit status: 0 success, 1 failure (bad file, shape mismatch, I/O), 2 usage error.

#include <algorithm>
#include <cfloat>
#include <cmath>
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
#include <quarrow/platform/cpu/network_batch.h>

#include "../common/number_text.h"
#include "file_input.h"
#include "onnx_export.h"
#include "onnx_normalize.h"
#include "yolo_pack.h"

namespace {

using quarrow::cpu::BindingDesc;
using quarrow::cpu::EngineDesc;
using quarrow::cpu::ExecutorKind;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// Recorded values of all sets together, unless --max-values says otherwise.
constexpr uint64_t kDefaultMaxValues = uint64_t(1) << 26;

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
    bool noNormalize = false;
    bool explain = false;
    bool dynamicBatch = false;
    std::string normalizedOut;
};

std::string namesText(const std::vector<OnnxTensorInfo>& tensors) {
    std::string s;
    for (const OnnxTensorInfo& t : tensors) {
        s += (s.empty() ? "'" : ", '") + t.name + "'";
        if (t.hasShape) {
            std::vector<int> dims(t.dims.begin(), t.dims.end());
            std::string text;
            for (size_t i = 0; i < dims.size(); ++i) {
                text += (i ? "x" : "") + (dims[i] < 0 ? std::string("?") : std::to_string(dims[i]));
            }
            s += " (" + text + ")";
        }
    }
    return s.empty() ? "none" : s;
}

// The shape the engine feeds the network for `batch` items, in the network's layout.
std::vector<int64_t> fedShape(const BindingDesc& in, bool implicitBatch, bool nhwc) {
    std::vector<int64_t> item(in.dims.d + (implicitBatch ? 0 : 1), in.dims.d + in.dims.nbDims);
    std::vector<int64_t> shape{implicitBatch ? 1 : in.dims.d[0]};
    if (nhwc) {
        shape.insert(shape.end(), {item[2], item[0], item[1]});
    } else {
        shape.insert(shape.end(), item.begin(), item.end());
    }
    return shape;
}

bool fits(const std::vector<int64_t>& fed, const OnnxTensorInfo& net) {
    if (!net.hasShape) {
        return true;
    }
    if (net.dims.size() != fed.size()) {
        return false;
    }
    for (size_t i = 0; i < fed.size(); ++i) {
        if (net.dims[i] >= 0 && net.dims[i] != fed[i]) {
            return false;
        }
    }
    return true;
}

std::string shapeText64(const std::vector<int64_t>& shape) {
    std::string s;
    for (size_t i = 0; i < shape.size(); ++i) {
        s += (i ? "x" : "") + (shape[i] < 0 ? std::string("?") : std::to_string(shape[i]));
    }
    return s;
}

// The input binding against the network's input: name, rank and the fixed sizes.
void checkInput(const OnnxSignature& sig, const BindingDesc& in, const PackOptions& o, bool nhwc) {
    if (sig.inputs.size() != 1) {
        throw std::runtime_error("the network has " + std::to_string(sig.inputs.size()) +
                                 " inputs (" + namesText(sig.inputs) +
                                 "); an engine feeds exactly one");
    }
    const OnnxTensorInfo& net = sig.inputs[0];
    if (net.name != in.name) {
        throw UsageError("--input: the network's input is '" + net.name + "', not '" + in.name +
                         "'");
    }
    if (nhwc && in.dims.nbDims != (o.implicitBatch ? 3 : 4)) {
        throw UsageError("--input: ':nhwc' needs " +
                         std::string(o.implicitBatch ? "H x W x C" : "batch x H x W x C") +
                         " dims, not " + dimsText(in.dims));
    }
    const std::vector<int64_t> fed = fedShape(in, o.implicitBatch, nhwc);
    if (fits(fed, net)) {
        return;
    }
    std::string hint;
    if (!nhwc && in.dims.nbDims == (o.implicitBatch ? 3 : 4) &&
        fits(fedShape(in, o.implicitBatch, true), net)) {
        hint = "; the binding is NHWC: add ':nhwc' (" + o.input + ":nhwc) to feed it transposed";
    }
    throw UsageError("--input: network input '" + net.name + "' is " + shapeText64(net.dims) +
                     ", the binding feeds it " + shapeText64(fed) + hint);
}

// The detection front ends read an input binding batch x H x W x 3.
void checkDetectionInput(const BindingDesc& in, const std::string& decl) {
    const nvinfer1::Dims& d = in.dims;
    if (d.nbDims == 4 && d.d[3] == 3) {
        return;
    }
    std::string hint;
    if (d.nbDims == 4 && d.d[1] == 3) {
        hint = ": it reads as NCHW; declare " + in.name + ":" + std::to_string(d.d[0]) + "x" +
               std::to_string(d.d[2]) + "x" + std::to_string(d.d[3]) +
               "x3:nhwc and the engine transposes for the network";
    }
    throw UsageError("--input " + decl +
                     ": the detection front ends read an input binding batch x H x W x 3" + hint);
}

// A network output by name: a graph output, or a value inside the graph.
void checkOutputName(const OnnxSignature& sig, const std::string& name, const std::string& what) {
    for (const OnnxTensorInfo& t : sig.outputs) {
        if (t.name == name) {
            return;
        }
    }
    if (std::find(sig.values.begin(), sig.values.end(), name) != sig.values.end()) {
        return;
    }
    throw UsageError(what + ": the network has no output '" + name + "'; its outputs are " +
                     namesText(sig.outputs));
}

// The raw output --yolo reads without a name: the network's only output, else "output0".
std::string defaultYoloOutput(const OnnxSignature& sig) {
    if (sig.outputs.size() == 1) {
        return sig.outputs[0].name;
    }
    for (const OnnxTensorInfo& t : sig.outputs) {
        if (t.name == "output0") {
            return t.name;
        }
    }
    throw UsageError("--yolo: the network has " + std::to_string(sig.outputs.size()) +
                     " outputs (" + namesText(sig.outputs) +
                     "); name the raw one, e.g. --yolo rows=NAME");
}

void explainPasses(const std::vector<PassReport>& passes) {
    bool any = false;
    for (const PassReport& p : passes) {
        if (p.changes.empty()) {
            continue;
        }
        any = true;
        std::cout << "normalise: " << p.name << " (" << p.changes.size() << ")\n";
        for (size_t i = 0; i < p.changes.size(); ++i) {
            if (i == 8) {
                std::cout << "    ... " << p.changes.size() - i << " more\n";
                break;
            }
            std::cout << "    " << p.changes[i] << "\n";
        }
    }
    if (!any) {
        std::cout << "normalise: no pass changed the network\n";
    }
}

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
    if (!std::isfinite(o.scale)) {
        throw UsageError("--scale must be a finite number");
    }
    for (float m : o.mean) {
        if (!std::isfinite(m)) {
            throw UsageError("--mean: every entry must be a finite number");
        }
    }
    if (!o.yolo.empty() && !o.implicitBatch) {
        checkDetectionInput(in, o.input);
    }
    if (o.dynamicBatch && o.implicitBatch) {
        throw UsageError(
            "--dynamic-batch needs bindings with a batch dimension, not "
            "--implicit-batch");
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
    desc.onnx.model = readRegularFile(o.onnx, kMaxModelBytes);
    if (desc.onnx.model.empty()) {
        throw std::runtime_error("'" + o.onnx + "' is empty, not an ONNX model");
    }
    OnnxSignature sig;
    try {
        sig = readOnnxSignature(desc.onnx.model);
    } catch (const OnnxModelError& e) {
        throw std::runtime_error("'" + o.onnx + "': " + e.what());
    }
    checkInput(sig, in, o, desc.onnx.nhwcToNchw);
    for (size_t i = 0; i < desc.onnx.outputNames.size(); ++i) {
        checkOutputName(sig, desc.onnx.outputNames[i], "--output " + desc.bindings[i + 1].name);
    }
    std::string yoloArg = o.yolo;
    if (!o.yolo.empty()) {
        const size_t eq = o.yolo.find('=');
        if (eq == std::string::npos) {
            yoloArg += "=" + defaultYoloOutput(sig);
        } else if (eq + 1 < o.yolo.size()) {
            checkOutputName(sig, o.yolo.substr(eq + 1), "--yolo");
        }
    }

    if (!o.noNormalize) {
        // A network with a dynamic batch is rewritten for one item and run item by item
        // (OpenCV 4.6 misreads constants broadcast over a batch above 1); one with a fixed
        // batch keeps it.
        std::vector<int64_t> shape = fedShape(in, o.implicitBatch, desc.onnx.nhwcToNchw);
        const bool dynamicBatch = !o.implicitBatch && sig.inputs[0].hasShape &&
                                  !sig.inputs[0].dims.empty() && sig.inputs[0].dims[0] < 0;
        if (dynamicBatch) {
            shape[0] = 1;
        }
        NormalizeResult normalized;
        try {
            normalized = normalizeOnnx(desc.onnx.model, shape);
        } catch (const OnnxModelError& e) {
            throw std::runtime_error("'" + o.onnx + "' cannot be normalised: " + e.what() +
                                     " (--no-normalize packs it as it is)");
        }
        desc.onnx.model = std::move(normalized.model);
        if (o.explain) {
            explainPasses(normalized.passes);
        }
        // The rewritten network runs at the batch it was rewritten for only.
        if (!o.implicitBatch && desc.maxBatchSize > 1) {
            desc.onnx.sections.push_back(
                quarrow::cpu::encodeNetworkBatch(static_cast<int32_t>(shape[0])));
        }
        if (!o.normalizedOut.empty()) {
            std::ofstream f(o.normalizedOut, std::ios::binary);
            f.write(reinterpret_cast<const char*>(desc.onnx.model.data()),
                    static_cast<std::streamsize>(desc.onnx.model.size()));
            if (!f) {
                throw std::runtime_error("cannot write '" + o.normalizedOut + "'");
            }
        }
    } else if (o.explain) {
        std::cout << "normalise: off (--no-normalize)\n";
    }

    std::string decoding;
    if (!o.yolo.empty()) {
        // Its own trial runs check the raw output against the layout.
        decoding = addYoloDecode(desc, yoloArg, o.classes, "");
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
    if (o.dynamicBatch) {
        // Every binding's batch becomes -1; the input's optimisation profile runs from one
        // item to the declared batch.
        for (BindingDesc& b : desc.bindings) {
            if (b.isInput) {
                using Select = nvinfer1::OptProfileSelector;
                for (Select k : {Select::kMIN, Select::kOPT, Select::kMAX}) {
                    b.profile[static_cast<int>(k)] = b.dims;
                }
                b.profile[static_cast<int>(Select::kMIN)].d[0] = 1;
            }
            b.dims.d[0] = -1;
        }
        if (!quarrow::cpu::validateEngine(desc, error)) {
            throw UsageError(error);
        }
    }
    quarrow::cpu::writeEngineFile(o.out, desc);
    std::cout << "wrote " << o.out << ": onnx engine, "
              << (o.dynamicBatch ? "dynamic batch 1.." : "max batch ") << desc.maxBatchSize << ", "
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
Each set names every output binding and nothing else; a tensor is an array of exactly
the binding's element count (the product of its dims), or {"fill": v} for a constant.
Values are finite and within the 32-bit float range; sizes and maxBatchSize are integers
in 1..2147483647. All sets together hold at most --max-values values.)";

// Checked reads of the description's fields; every message names the field.
std::string jsonText(const nlohmann::json& v) {
    std::string t = v.dump();
    return t.size() > 40 ? t.substr(0, 37) + "..." : t;
}

int64_t intField(const nlohmann::json& v, const std::string& field, int64_t lo, int64_t hi) {
    bool ok = false;
    int64_t x = 0;
    if (v.is_number_unsigned()) {
        const uint64_t u = v.get<uint64_t>();
        ok = u <= static_cast<uint64_t>(hi);
        x = ok ? static_cast<int64_t>(u) : 0;
    } else if (v.is_number_integer()) {
        x = v.get<int64_t>();
        ok = true;
    }
    if (!ok || x < lo || x > hi) {
        throw std::runtime_error(field + ": " + jsonText(v) + " is not an integer in " +
                                 std::to_string(lo) + ".." + std::to_string(hi));
    }
    return x;
}

bool boolField(const nlohmann::json& obj, const std::string& key, const std::string& field) {
    if (!obj.contains(key)) {
        return false;
    }
    const nlohmann::json& v = obj.at(key);
    if (!v.is_boolean()) {
        throw std::runtime_error(field + ": " + jsonText(v) + " is not true or false");
    }
    return v.get<bool>();
}

float floatValue(const nlohmann::json& v, const std::string& field) {
    if (!v.is_number()) {
        throw std::runtime_error(field + ": " + jsonText(v) + " is not a number");
    }
    const double x = v.get<double>();
    if (!std::isfinite(x) || std::fabs(x) > static_cast<double>(FLT_MAX)) {
        throw std::runtime_error(field + ": " + jsonText(v) +
                                 " is not a finite 32-bit float value");
    }
    return static_cast<float>(x);
}

EngineDesc parseRecordJson(const nlohmann::json& j, uint64_t maxValues) {
    EngineDesc desc;
    desc.kind = ExecutorKind::kRecorded;
    if (!j.is_object() || !j.contains("bindings") || !j.contains("sequence")) {
        throw std::runtime_error("the description needs \"bindings\" and \"sequence\"");
    }
    desc.implicitBatch = boolField(j, "implicitBatch", "\"implicitBatch\"");
    const nlohmann::json& jbindings = j.at("bindings");
    if (!jbindings.is_array()) {
        throw std::runtime_error("\"bindings\" is not an array");
    }
    for (size_t k = 0; k < jbindings.size(); ++k) {
        const nlohmann::json& jb = jbindings[k];
        const std::string where = "bindings[" + std::to_string(k) + "]";
        if (!jb.is_object() || !jb.contains("name") || !jb.at("name").is_string()) {
            throw std::runtime_error(where + " needs a string \"name\"");
        }
        BindingDesc b;
        b.name = jb.at("name").get<std::string>();
        b.isInput = boolField(jb, "input", where + ".input");
        if (!jb.contains("dims") || !jb.at("dims").is_array()) {
            throw std::runtime_error("binding '" + b.name + "': \"dims\" is not an array");
        }
        const nlohmann::json& jd = jb.at("dims");
        if (jd.empty() || jd.size() > static_cast<size_t>(nvinfer1::Dims::MAX_DIMS)) {
            throw std::runtime_error("binding '" + b.name + "' needs 1 to 8 dims");
        }
        b.dims.nbDims = static_cast<int32_t>(jd.size());
        for (size_t i = 0; i < jd.size(); ++i) {
            b.dims.d[i] = static_cast<int32_t>(intField(
                jd[i], "binding '" + b.name + "' dims[" + std::to_string(i) + "]", 1, INT32_MAX));
        }
        desc.bindings.push_back(b);
    }
    if (desc.bindings.empty()) {
        throw std::runtime_error("no bindings");
    }
    desc.maxBatchSize = desc.implicitBatch ? 1 : desc.bindings[0].dims.d[0];
    if (j.contains("maxBatchSize")) {
        desc.maxBatchSize =
            static_cast<int32_t>(intField(j.at("maxBatchSize"), "\"maxBatchSize\"", 1, INT32_MAX));
    }
    const nlohmann::json& jseq = j.at("sequence");
    if (!jseq.is_array()) {
        throw std::runtime_error("\"sequence\": " + jsonText(jseq) +
                                 " is not an array of output sets");
    }
    // Every output binding's element count, and the total the sets would hold, before
    // anything is allocated.
    std::vector<size_t> counts;
    std::string outputs;
    uint64_t perSet = 0;
    for (const BindingDesc& b : desc.bindings) {
        size_t count = 0;
        std::string error;
        if (!quarrow::cpu::elementCount(b.dims, count, error)) {
            throw std::runtime_error("binding '" + b.name + "': " + error);
        }
        counts.push_back(count);
        if (!b.isInput) {
            perSet += count;
            outputs += (outputs.empty() ? "" : ", ") + b.name;
        }
    }
    if (perSet > 0 && jseq.size() > maxValues / perSet) {
        throw std::runtime_error("\"sequence\": " + std::to_string(jseq.size()) + " sets of " +
                                 std::to_string(perSet) + " values exceed the cap of " +
                                 std::to_string(maxValues) + " values (--max-values)");
    }
    for (size_t k = 0; k < jseq.size(); ++k) {
        const nlohmann::json& js = jseq[k];
        const std::string where = "sequence[" + std::to_string(k) + "]";
        if (!js.is_object()) {
            throw std::runtime_error(where + ": " + jsonText(js) +
                                     " is not an object of tensors by output binding name");
        }
        for (const auto& item : js.items()) {
            const auto found =
                std::find_if(desc.bindings.begin(), desc.bindings.end(),
                             [&](const BindingDesc& b) { return b.name == item.key(); });
            if (found == desc.bindings.end() || found->isInput) {
                throw std::runtime_error(where + ": '" + item.key() +
                                         "' is not an output binding (outputs: " + outputs + ")");
            }
        }
        quarrow::cpu::RecordedOutputs set;
        for (size_t i = 0; i < desc.bindings.size(); ++i) {
            const BindingDesc& b = desc.bindings[i];
            if (b.isInput) {
                continue;
            }
            const size_t count = counts[i];
            const std::string field = where + "." + b.name;
            if (!js.contains(b.name)) {
                throw std::runtime_error(where + " has no tensor for '" + b.name + "'");
            }
            const nlohmann::json& t = js.at(b.name);
            if (t.is_object()) {
                if (t.size() != 1 || !t.contains("fill")) {
                    throw std::runtime_error(field + ": an object tensor is {\"fill\": value}");
                }
                set.tensors.emplace_back(count, floatValue(t.at("fill"), field + ".fill"));
            } else if (t.is_array()) {
                if (t.size() != count) {
                    throw std::runtime_error("the tensor for '" + b.name + "' (" + field +
                                             ") holds " + std::to_string(t.size()) +
                                             " values, the binding " + std::to_string(count));
                }
                std::vector<float> values(count);
                for (size_t e = 0; e < count; ++e) {
                    values[e] = floatValue(t[e], field + "[" + std::to_string(e) + "]");
                }
                set.tensors.push_back(std::move(values));
            } else {
                throw std::runtime_error(field + ": " + jsonText(t) +
                                         " is neither an array of values nor {\"fill\": value}");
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

int runRecord(const std::string& jsonPath, const std::string& out, uint64_t maxValues) {
    const std::vector<uint8_t> bytes = readRegularFile(jsonPath, kMaxJsonBytes);
    EngineDesc desc;
    try {
        desc = parseRecordJson(nlohmann::json::parse(bytes.begin(), bytes.end()), maxValues);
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

// ---- export-onnx ----

int runExportOnnx(const std::string& path, const std::string& out) {
    const std::vector<uint8_t> bytes = readRegularFile(path, kMaxModelBytes);
    EngineDesc desc;
    std::string error;
    if (!quarrow::cpu::parseEngine(bytes.data(), bytes.size(), desc, error)) {
        throw std::runtime_error("'" + path + "': " + error);
    }
    std::vector<uint8_t> model;
    try {
        model = exportEngineOnnx(desc);
    } catch (const OnnxModelError& e) {
        throw std::runtime_error("'" + path + "': " + e.what());
    }
    // Written beside the target and renamed over it: a failed write leaves no torn file.
    const std::string temp = out + ".part";
    {
        std::ofstream f(temp, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(model.data()),
                static_cast<std::streamsize>(model.size()));
        f.close();
        if (!f) {
            std::remove(temp.c_str());
            throw std::runtime_error("cannot write '" + out + "'");
        }
    }
    if (std::rename(temp.c_str(), out.c_str()) != 0) {
        std::remove(temp.c_str());
        throw std::runtime_error("cannot write '" + out + "'");
    }
    std::cout << "wrote " << out << ": ONNX network (" << model.size() << " bytes), input '"
              << desc.bindings[0].name << "' " << dimsText(desc.bindings[0].dims) << ", outputs";
    for (const BindingDesc& b : desc.bindings) {
        if (!b.isInput) {
            std::cout << " '" << b.name << "' " << dimsText(b.dims);
        }
    }
    std::cout << "\n";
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
    const std::vector<uint8_t> bytes = readRegularFile(path, kMaxModelBytes);
    EngineDesc desc;
    std::string error;
    if (!quarrow::cpu::parseEngine(bytes.data(), bytes.size(), desc, error)) {
        throw std::runtime_error("'" + path + "': " + error);
    }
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
        if (b.isInput && b.dims.nbDims > 0 && b.dims.d[0] == -1) {
            using Select = nvinfer1::OptProfileSelector;
            std::cout << ", profile " << dimsText(b.profile[static_cast<int>(Select::kMIN)])
                      << " .. " << dimsText(b.profile[static_cast<int>(Select::kMAX)]);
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
    packCmd->add_option(
        "--yolo", pack.yolo,
        "rows[=network_output] or columns[=network_output] (default: the network's only "
        "output, else output0): "
        "decode a YOLO-style raw output into the scores and boxes bindings");
    packCmd
        ->add_option("--classes", pack.classes,
                     "with --yolo: the network classes to keep, in output order, e.g. 2,5,7")
        ->delimiter(',');
    packCmd
        ->add_option_function<std::string>(
            "--scale",
            [&pack](const std::string& text) {
                double value = 0.0;
                if (!quarrow::tools::parseNumberOrFraction(text, value) ||
                    !std::isfinite(static_cast<float>(value))) {
                    throw CLI::ValidationError(
                        "--scale",
                        "must be a finite number or a fraction such as 1/255, not '" + text + "'");
                }
                pack.scale = static_cast<float>(value);
            },
            "network input = (value - mean[c]) * scale (default 1); a fraction such as 1/255 "
            "is taken as its value")
        ->type_name("S");
    packCmd->add_option("--mean", pack.mean, "per-channel mean, e.g. --mean 104,117,123")
        ->delimiter(',');
    packCmd->add_flag("--implicit-batch", pack.implicitBatch,
                      "the dims carry no batch dimension (max batch 1), e.g. an input 3x224x224");
    packCmd->add_option("-o,--out", pack.out, "engine file to write")->required();
    packCmd->add_flag("--no-normalize", pack.noNormalize,
                      "hand the network to OpenCV as it is, without the graph rewrites");
    packCmd->add_flag("--dynamic-batch", pack.dynamicBatch,
                      "a dynamic batch: every binding's d[0] is -1 and the engine runs any "
                      "batch from 1 to d[0] of --input (its optimisation profile)");
    packCmd->add_flag("--explain", pack.explain,
                      "list the graph rewrites that changed the network");
    packCmd->add_option("--normalized-onnx", pack.normalizedOut,
                        "also write the rewritten network to this ONNX file");
    packCmd->footer(
        "The network is first rewritten into forms OpenCV 4.6 reads (static input shape,\n"
        "folded shape computations, Identity dropped, broadcast constants expanded, opset-13\n"
        "inputs back to attributes); --explain lists what changed, --no-normalize skips it.\n"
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
    uint64_t recordMaxValues = kDefaultMaxValues;
    recordCmd->add_option("--max-values", recordMaxValues,
                          "cap on the values all sets hold together (default 67108864, 256 MB)");
    recordCmd->footer(kRecordFormat);

    std::string exportPath, exportOut;
    CLI::App* exportCmd = app.add_subcommand(
        "export-onnx", "Write the ONNX network of an ONNX engine with its bindings built in");
    exportCmd->add_option("engine", exportPath, "engine file (ONNX executor)")->required();
    exportCmd->add_option("-o,--out", exportOut, "ONNX file to write")->required();
    exportCmd->footer(
        "The network's input and outputs are exactly the engine's bindings: the input\n"
        "adaptation ((value - mean) * scale, NHWC to NCHW) and the YOLO decode of\n"
        "'pack --yolo' are nodes of the graph, so a TensorRT engine built from the file\n"
        "(trtexec --onnx=MODEL.onnx --saveEngine=...) reads the same bindings.");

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
        if (exportCmd->parsed()) {
            return runExportOnnx(exportPath, exportOut);
        }
        if (recordCmd->parsed()) {
            return runRecord(recordJson, recordOut, recordMaxValues);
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
