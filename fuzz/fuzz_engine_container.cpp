// The CPU engine container through the runtime: deserializeCudaEngine on arbitrary bytes,
// then every query and, for recorded engines of a sane size, one execution per batch size.
// ONNX payloads stop after the container parse: their model bytes go to OpenCV's ONNX
// importer, which is not built to withstand hostile files (engines are trusted artefacts).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <quarrow/platform/cpu/engine_file.h>
#include <quarrow/platform/platform.h>

namespace {

class SilentLogger : public nvinfer1::ILogger {
  public:
    void log(Severity, const char*) override {}
};

void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "fuzz_engine_container: %s\n", what);
        std::abort();
    }
}

constexpr size_t kMaxExecuteBytes = size_t(64) << 20;

void exercise(nvinfer1::ICudaEngine& engine, const quarrow::cpu::EngineDesc& desc) {
    const int count = engine.getNbBindings();
    check(count == static_cast<int>(desc.bindings.size()), "binding count differs");
    size_t totalBytes = 0;
    std::vector<size_t> elements(count);
    for (int i = -1; i <= count; ++i) {
        const nvinfer1::Dims d = engine.getBindingDimensions(i);
        engine.bindingIsInput(i);
        const char* name = engine.getBindingName(i);
        if (i < 0 || i == count) {
            check(d.nbDims == -1 && name == nullptr, "out-of-range binding answers");
            continue;
        }
        check(name != nullptr, "binding without a name");
        // Names may repeat or hold a NUL byte: the lookup finds some binding or none.
        const int found = engine.getBindingIndex(name);
        check(found >= -1 && found < count, "name lookup out of range");
        std::string error;
        check(quarrow::cpu::elementCount(quarrow::cpu::fullDims(desc, desc.bindings[i]),
                                         elements[i], error),
              "accepted dims do not count");
        elements[i] = quarrow::cpu::fullCount(desc, desc.bindings[i]);
        totalBytes += elements[i] * sizeof(float);
        engine.getProfileDimensions(i, 0, nvinfer1::OptProfileSelector::kMAX);
    }
    if (desc.kind != quarrow::cpu::ExecutorKind::kRecorded || totalBytes > kMaxExecuteBytes) {
        return;
    }
    nvinfer1::IExecutionContext* context = engine.createExecutionContext();
    check(context != nullptr, "no context for a recorded engine");
    std::vector<void*> buffers(count, nullptr);
    for (int i = 0; i < count; ++i) {
        cudaMalloc(&buffers[i], elements[i] * sizeof(float));
    }
    const int maxBatch = engine.getMaxBatchSize();
    check(maxBatch == (desc.implicitBatch ? desc.maxBatchSize : 1), "max batch size differs");
    for (int batch = 0; batch <= maxBatch + 1 && batch <= 4; ++batch) {
        const bool ok = context->execute(batch, buffers.data());
        check(!ok || (batch >= 1 && batch <= maxBatch), "execute accepted a bad batch");
    }
    // An explicit batch: every batch the profile allows (and one beyond) for the inputs.
    for (int batch = 0; !desc.implicitBatch && batch <= desc.maxBatchSize + 1 && batch <= 4;
         ++batch) {
        bool set = true;
        for (int i = 0; i < count; ++i) {
            const quarrow::cpu::BindingDesc& b = desc.bindings[i];
            if (b.isInput && b.dims.d[0] == -1) {
                nvinfer1::Dims d = quarrow::cpu::fullDims(desc, b);
                d.d[0] = batch;
                set = context->setBindingDimensions(i, d) && set;
            }
        }
        // A refused shape keeps the one set before; the run is refused or runs that.
        const bool ok = context->executeV2(buffers.data());
        check(!(ok && batch == 0 && !set), "executeV2 ran before any input shape was set");
    }
    context->destroy();
    for (void* buffer : buffers) {
        cudaFree(buffer);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static SilentLogger logger;
    static nvinfer1::IRuntime* runtime = nvinfer1::createInferRuntime(logger);

    quarrow::cpu::EngineDesc desc;
    std::string error;
    const bool parsed = quarrow::cpu::parseEngine(data, size, desc, error);
    if (parsed) {
        // What was accepted writes back to bytes that parse to the same description.
        const std::vector<uint8_t> again = quarrow::cpu::serializeEngine(desc);
        quarrow::cpu::EngineDesc reparsed;
        check(quarrow::cpu::parseEngine(again.data(), again.size(), reparsed, error),
              "re-serialized engine does not parse");
        check(quarrow::cpu::serializeEngine(reparsed) == again, "serialization is not stable");
        if (desc.kind == quarrow::cpu::ExecutorKind::kOnnx) {
            return 0;
        }
    } else {
        check(!error.empty(), "rejected without a reason");
    }

    nvinfer1::ICudaEngine* engine = runtime->deserializeCudaEngine(data, size, nullptr);
    check(parsed == (engine != nullptr), "runtime and parser disagree");
    if (engine) {
        exercise(*engine, desc);
        engine->destroy();
    }
    return 0;
}
