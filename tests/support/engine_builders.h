#pragma once

// Builders for CPU engine files used across the tests: dims, temporary directories,
// recorded engines in the three model layouts and the generated ONNX fixtures.

#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <quarrow/platform/cpu/NvInfer.h>
#include <quarrow/platform/cpu/engine_file.h>

namespace quarrow {
namespace test {

// nbDims = the number of values; unused entries 0.
nvinfer1::Dims makeDims(std::initializer_list<int> d);

cpu::BindingDesc inputBinding(const std::string& name, std::initializer_list<int> d);
cpu::BindingDesc outputBinding(const std::string& name, std::initializer_list<int> d);

// A fresh directory under the system temp folder, removed with its contents on
// destruction.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    // path() + "/" + name
    std::string file(const std::string& name) const;

  private:
    std::string m_path;
};

// Writes an engine into dir under a fresh name and returns its path.
std::string writeEngine(const std::string& dir, const cpu::EngineDesc& desc);

// A recorded engine: call k of a context returns sequence[k % size]. An empty sequence
// records one set of zeros. Throws std::invalid_argument for inconsistent sizes.
std::string writeRecordedEngine(const std::string& dir,
                                const std::vector<cpu::BindingDesc>& bindings, int maxBatch,
                                const std::vector<cpu::RecordedOutputs>& sequence);

// One set of zero tensors sized for the output bindings of bindings.
cpu::RecordedOutputs zeroOutputs(const std::vector<cpu::BindingDesc>& bindings);
// The same for an engine in any batch form: each tensor holds its binding's full batch.
cpu::RecordedOutputs zeroOutputs(const cpu::EngineDesc& desc);

// Recorded engine descriptions in the layouts the models read (one set of zeros; replace
// desc.recorded to script outputs):
// detection: "images" batch x h x w x c, "scores" batch x n x classes, "boxes" batch x n x 1 x 4.
cpu::EngineDesc detectionEngine(int batch, int h, int w, int c, int n, int classes);
// classification with a batch dimension: "input" batch x h x w x c, "output" batch x classes.
cpu::EngineDesc classificationEngine(int batch, int h, int w, int c, int classes);
// the "vehicle" classification convention (implicit batch): "input" c x h x w,
// "output" classes x 1 x 1.
cpu::EngineDesc vehicleClassificationEngine(int c, int h, int w, int classes);
// feature: "input" batch x c x h x w, "output" batch x dim.
cpu::EngineDesc featureEngine(int batch, int c, int h, int w, int dim);

// How an engine carries its batch, as TensorRT reports it.
enum class BatchForm {
    kFixed,     // explicit batch: every d[0] is the batch
    kImplicit,  // no batch dimension in the dims; a max batch of its own
    kDynamic,   // explicit batch with every d[0] -1; profile 0 allows 1 .. max batch
};

// desc (explicit, fixed batch: every d[0] is desc.maxBatchSize) in another batch form.
// The recorded outputs stay as they are: they hold the full batch in every form.
cpu::EngineDesc withBatchForm(cpu::EngineDesc desc, BatchForm form);

// Path of a generated ONNX fixture (e.g. "tiny_detect"), or "" when the fixtures were not
// generated (no onnx module for the fixture Python). Use QUARROW_ONNX_FIXTURE to skip.
std::string onnxFixture(const std::string& name);

// An ONNX engine around a fixture file: the bindings, the network output names in output
// binding order, and the input adaptation.
cpu::EngineDesc onnxEngine(const std::string& onnxPath, std::vector<cpu::BindingDesc> bindings,
                           int maxBatch, std::vector<std::string> outputNames,
                           bool nhwcToNchw = false, float scale = 1.0f,
                           std::vector<float> mean = {});

// A logger that keeps every message; thread-safe.
class RecordingLogger : public nvinfer1::ILogger {
  public:
    void log(Severity severity, const char* msg) override;
    std::vector<std::pair<Severity, std::string>> messages() const;
    size_t count(Severity severity) const;
    void clear();

  private:
    mutable std::mutex m_mutex;
    std::vector<std::pair<Severity, std::string>> m_messages;
};

}  // namespace test
}  // namespace quarrow

// Declares `var` as the path of ONNX fixture `name`, or skips the test when it is missing.
#define QUARROW_ONNX_FIXTURE(var, name)                                               \
    const std::string var = ::quarrow::test::onnxFixture(name);                       \
    if (var.empty()) {                                                                \
        GTEST_SKIP() << "ONNX fixture '" << (name)                                    \
                     << "' was not generated: the fixture Python has no onnx module " \
                        "(install python3-onnx)";                                     \
    }
