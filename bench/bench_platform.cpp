// Costs of the CPU platform layer around a model's inference call: range-checked copies,
// a recorded execute of detection-sized outputs, and an ONNX execute.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <quarrow/platform/cpu/engine_file.h>
#include <quarrow/platform/platform.h>

namespace {

namespace cpu = quarrow::cpu;

class NullLogger : public nvinfer1::ILogger {
  public:
    void log(Severity, const char*) override {}
};

std::string sampleEngine(const std::string& name) {
    std::string here = __FILE__;
    return here.substr(0, here.rfind("/bench/")) + "/data/samples/engines/" + name;
}

// Device buffers for every binding; freed on destruction.
struct Buffers {
    explicit Buffers(const cpu::EngineDesc& desc) {
        for (const cpu::BindingDesc& b : desc.bindings) {
            size_t n = 0;
            std::string error;
            cpu::elementCount(b.dims, n, error);
            void* p = nullptr;
            cudaMalloc(&p, n * sizeof(float));
            ptrs.push_back(p);
        }
    }
    ~Buffers() {
        for (void* p : ptrs) {
            cudaFree(p);
        }
    }
    std::vector<void*> ptrs;
};

// desc serialised and deserialised into a runtime, an engine and one execution context;
// destroyed in reverse order.
struct LoadedEngine {
    explicit LoadedEngine(const cpu::EngineDesc& desc) : blob(cpu::serializeEngine(desc)) {
        runtime = nvinfer1::createInferRuntime(logger);
        engine = runtime->deserializeCudaEngine(blob.data(), blob.size(), nullptr);
        ctx = engine->createExecutionContext();
    }
    ~LoadedEngine() {
        ctx->destroy();
        engine->destroy();
        runtime->destroy();
    }
    LoadedEngine(const LoadedEngine&) = delete;
    LoadedEngine& operator=(const LoadedEngine&) = delete;

    std::vector<uint8_t> blob;
    NullLogger logger;
    nvinfer1::IRuntime* runtime = nullptr;
    nvinfer1::ICudaEngine* engine = nullptr;
    nvinfer1::IExecutionContext* ctx = nullptr;
};

// A 608 x 608 x 3 float upload with 64 other live allocations in the table.
void BM_UploadDetectionInput(benchmark::State& state) {
    std::vector<void*> others(64);
    for (void*& p : others) {
        cudaMalloc(&p, 4096);
    }
    const size_t n = 608 * 608 * 3;
    std::vector<float> host(n, 1.0f);
    void* dev = nullptr;
    cudaMalloc(&dev, n * sizeof(float));
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            cudaMemcpy(dev, host.data(), n * sizeof(float), cudaMemcpyHostToDevice));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n * 4));
    cudaFree(dev);
    for (void* p : others) {
        cudaFree(p);
    }
}
BENCHMARK(BM_UploadDetectionInput);

// Recorded execute of a YOLO-sized detection engine: 22743 candidates, 3 classes.
void BM_RecordedExecuteDetection(benchmark::State& state) {
    cpu::EngineDesc desc;
    nvinfer1::Dims in{4, {1, 608, 608, 3}}, scores{3, {1, 22743, 3}}, boxes{4, {1, 22743, 1, 4}};
    desc.bindings = {{"images", true, in}, {"scores", false, scores}, {"boxes", false, boxes}};
    desc.recorded = {{{std::vector<float>(22743 * 3, 0.5f), std::vector<float>(22743 * 4, 1.0f)}}};
    const LoadedEngine loaded(desc);
    Buffers buffers(desc);
    for (auto _ : state) {
        benchmark::DoNotOptimize(loaded.ctx->execute(1, buffers.ptrs.data()));
    }
}
BENCHMARK(BM_RecordedExecuteDetection);

// ONNX execute of the bundled tiny detection engine (executor overhead dominates).
void BM_OnnxExecuteTinyDetect(benchmark::State& state) {
    const cpu::EngineDesc desc = cpu::readEngineFile(sampleEngine("tiny_detect.engine"));
    const LoadedEngine loaded(desc);
    Buffers buffers(desc);
    for (auto _ : state) {
        if (!loaded.ctx->execute(1, buffers.ptrs.data())) {
            state.SkipWithError("execute failed");
            break;
        }
    }
}
BENCHMARK(BM_OnnxExecuteTinyDetect);

}  // namespace

BENCHMARK_MAIN();
