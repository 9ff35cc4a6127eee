#include "support/engine_builders.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace quarrow {
namespace test {

namespace fs = std::filesystem;

nvinfer1::Dims makeDims(std::initializer_list<int> d) {
    if (d.size() > static_cast<size_t>(nvinfer1::Dims::MAX_DIMS)) {
        throw std::invalid_argument("makeDims: more than 8 dimensions");
    }
    nvinfer1::Dims dims{};
    dims.nbDims = static_cast<int32_t>(d.size());
    int i = 0;
    for (int v : d) {
        dims.d[i++] = v;
    }
    return dims;
}

cpu::BindingDesc inputBinding(const std::string& name, std::initializer_list<int> d) {
    cpu::BindingDesc b;
    b.name = name;
    b.isInput = true;
    b.dims = makeDims(d);
    return b;
}

cpu::BindingDesc outputBinding(const std::string& name, std::initializer_list<int> d) {
    cpu::BindingDesc b = inputBinding(name, d);
    b.isInput = false;
    return b;
}

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "quarrow-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("TempDir: mkdtemp failed for " + pattern);
    }
    m_path = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(m_path, ec);
}

std::string TempDir::file(const std::string& name) const {
    return m_path + "/" + name;
}

std::string writeEngine(const std::string& dir, const cpu::EngineDesc& desc) {
    static std::atomic<int> counter{0};
    // The pid keeps names apart when test processes share a folder.
    const std::string path =
        dir + "/engine-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".bin";
    cpu::writeEngineFile(path, desc);
    return path;
}

cpu::RecordedOutputs zeroOutputs(const std::vector<cpu::BindingDesc>& bindings) {
    cpu::RecordedOutputs set;
    for (const cpu::BindingDesc& b : bindings) {
        if (b.isInput) {
            continue;
        }
        size_t count = 0;
        std::string error;
        if (!cpu::elementCount(b.dims, count, error)) {
            throw std::invalid_argument("zeroOutputs: binding '" + b.name + "': " + error);
        }
        set.tensors.emplace_back(count, 0.0f);
    }
    return set;
}

cpu::RecordedOutputs zeroOutputs(const cpu::EngineDesc& desc) {
    cpu::RecordedOutputs set;
    for (const cpu::BindingDesc& b : desc.bindings) {
        if (!b.isInput) {
            set.tensors.emplace_back(cpu::fullCount(desc, b), 0.0f);
        }
    }
    return set;
}

std::string writeRecordedEngine(const std::string& dir,
                                const std::vector<cpu::BindingDesc>& bindings, int maxBatch,
                                const std::vector<cpu::RecordedOutputs>& sequence) {
    cpu::EngineDesc desc;
    desc.bindings = bindings;
    desc.maxBatchSize = maxBatch;
    desc.kind = cpu::ExecutorKind::kRecorded;
    desc.recorded =
        sequence.empty() ? std::vector<cpu::RecordedOutputs>{zeroOutputs(bindings)} : sequence;
    return writeEngine(dir, desc);
}

namespace {

cpu::EngineDesc recorded(std::vector<cpu::BindingDesc> bindings, int maxBatch, bool implicit) {
    cpu::EngineDesc desc;
    desc.bindings = std::move(bindings);
    desc.maxBatchSize = maxBatch;
    desc.implicitBatch = implicit;
    desc.kind = cpu::ExecutorKind::kRecorded;
    desc.recorded.push_back(zeroOutputs(desc.bindings));
    return desc;
}

}  // namespace

cpu::EngineDesc detectionEngine(int batch, int h, int w, int c, int n, int classes) {
    return recorded(
        {inputBinding("images", {batch, h, w, c}), outputBinding("scores", {batch, n, classes}),
         outputBinding("boxes", {batch, n, 1, 4})},
        batch, false);
}

cpu::EngineDesc classificationEngine(int batch, int h, int w, int c, int classes) {
    return recorded(
        {inputBinding("input", {batch, h, w, c}), outputBinding("output", {batch, classes})}, batch,
        false);
}

cpu::EngineDesc vehicleClassificationEngine(int c, int h, int w, int classes) {
    return recorded({inputBinding("input", {c, h, w}), outputBinding("output", {classes, 1, 1})}, 1,
                    true);
}

cpu::EngineDesc featureEngine(int batch, int c, int h, int w, int dim) {
    return recorded(
        {inputBinding("input", {batch, c, h, w}), outputBinding("output", {batch, dim})}, batch,
        false);
}

cpu::EngineDesc withBatchForm(cpu::EngineDesc desc, BatchForm form) {
    for (cpu::BindingDesc& b : desc.bindings) {
        nvinfer1::Dims& d = b.dims;
        if (form == BatchForm::kImplicit) {
            for (int i = 1; i < nvinfer1::Dims::MAX_DIMS; ++i) {
                d.d[i - 1] = d.d[i];
            }
            d.d[nvinfer1::Dims::MAX_DIMS - 1] = 0;
            --d.nbDims;
        } else if (form == BatchForm::kDynamic) {
            if (b.isInput) {
                b.profile[0] = b.profile[1] = b.profile[2] = d;
                b.profile[0].d[0] = 1;
            }
            d.d[0] = -1;
        }
    }
    desc.implicitBatch = form == BatchForm::kImplicit;
    return desc;
}

std::string onnxFixture(const std::string& name) {
    const fs::path path = fs::path(QUARROW_TEST_BINARY_DIR) / "fixtures" / (name + ".onnx");
    std::error_code ec;
    return fs::is_regular_file(path, ec) ? path.string() : std::string();
}

cpu::EngineDesc onnxEngine(const std::string& onnxPath, std::vector<cpu::BindingDesc> bindings,
                           int maxBatch, std::vector<std::string> outputNames, bool nhwcToNchw,
                           float scale, std::vector<float> mean) {
    std::ifstream f(onnxPath, std::ios::binary);
    if (!f) {
        throw std::runtime_error("onnxEngine: cannot open " + onnxPath);
    }
    cpu::EngineDesc desc;
    desc.bindings = std::move(bindings);
    desc.maxBatchSize = maxBatch;
    desc.kind = cpu::ExecutorKind::kOnnx;
    desc.onnx.model.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    desc.onnx.outputNames = std::move(outputNames);
    desc.onnx.nhwcToNchw = nhwcToNchw;
    desc.onnx.inputScale = scale;
    desc.onnx.inputMean = std::move(mean);
    return desc;
}

void RecordingLogger::log(Severity severity, const char* msg) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_messages.emplace_back(severity, msg ? msg : "");
}

std::vector<std::pair<nvinfer1::ILogger::Severity, std::string>> RecordingLogger::messages() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_messages;
}

size_t RecordingLogger::count(Severity severity) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t n = 0;
    for (const auto& m : m_messages) {
        n += m.first == severity ? 1 : 0;
    }
    return n;
}

void RecordingLogger::clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_messages.clear();
}

}  // namespace test
}  // namespace quarrow
