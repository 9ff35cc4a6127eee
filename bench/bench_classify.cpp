// Classification and feature preprocessing of a 200 x 150 crop into a 224 x 224 network
// input, side by side: the literal step-by-step pipeline, cv::dnn::blobFromImage on the
// padded canvas, the fused path and a plain copy of the input bytes; then each front end
// per call through a recorded engine. A summary of literal / fused ratios follows the
// table.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include <quarrow/config.h>
#include <quarrow/models/detail/fused_preprocessor.h>
#include <quarrow/models/vehicle_color_classifier.h>
#include <quarrow/models/vehicle_feature_encoder.h>
#include <quarrow/models/vehicle_type_classifier.h>
#include <quarrow/platform/platform.h>

#include "support/literal_preprocess.h"

#if QUARROW_PLATFORM_CPU
#include <unistd.h>

#include <quarrow/platform/cpu/engine_file.h>
#endif

namespace {

using quarrow::FusedPreprocessor;
namespace qt = quarrow::test;

constexpr int kNet = 224;
constexpr size_t kInputCount = static_cast<size_t>(kNet) * kNet * 3;

const cv::Mat& crop() {
    static const cv::Mat img = [] {
        cv::Mat m(150, 200, CV_8UC3);
        cv::RNG rng(7);
        rng.fill(m, cv::RNG::UNIFORM, 0, 256);
        return m;
    }();
    return img;
}

// A device input buffer like the models' own, allocated once.
struct DeviceInput {
    DeviceInput() { cudaMalloc((void**)&ptr, kInputCount * sizeof(float)); }
    ~DeviceInput() { cudaFree(ptr); }
    float* ptr = nullptr;
};

// Arguments: layout (0 classification HWC with BGR to RGB, 1 feature CHW), padding (0/1).
void args(benchmark::internal::Benchmark* b) {
    b->ArgNames({"planar", "pad"});
    for (int planar : {0, 1}) {
        for (int pad : {0, 1}) {
            b->Args({planar, pad});
        }
    }
}

quarrow::NetworkInputType layoutOf(const benchmark::State& state) {
    return state.range(0) != 0 ? quarrow::CHW : quarrow::HWC;
}

// As the models did it step by step: a fresh canvas, colour conversion, float image,
// resized image and value vectors per call, the batch vector, then the upload.
void BM_Literal(benchmark::State& state) {
    const quarrow::NetworkInputType layout = layoutOf(state);
    const bool pad = state.range(1) != 0;
    DeviceInput device;
    for (auto _ : state) {
        const cv::Mat src = pad ? qt::literalCanvas(crop(), 114) : crop();
        std::vector<float> imageData;
        const std::vector<float> data =
            qt::literalInput(src, layout == quarrow::HWC, layout, kNet, kNet);
        imageData.insert(imageData.end(), data.begin(), data.end());
        cudaMemcpy(device.ptr, imageData.data(), imageData.size() * sizeof(float),
                   cudaMemcpyHostToDevice);
        benchmark::DoNotOptimize(device.ptr);
    }
}
BENCHMARK(BM_Literal)->Apply(args)->Unit(benchmark::kMicrosecond);

// OpenCV's own blob maker on the padded canvas (8-bit resize first, planar output): a
// speed reference only, its values differ.
void BM_BlobFromImage(benchmark::State& state) {
    const bool swapRB = layoutOf(state) == quarrow::HWC;
    const bool pad = state.range(1) != 0;
    DeviceInput device;
    for (auto _ : state) {
        const cv::Mat src = pad ? qt::literalCanvas(crop(), 114) : crop();
        cv::Mat blob = cv::dnn::blobFromImage(src, 1.0, cv::Size(kNet, kNet), cv::Scalar(), swapRB,
                                              false, CV_32F);
        cudaMemcpy(device.ptr, blob.ptr<float>(), kInputCount * sizeof(float),
                   cudaMemcpyHostToDevice);
        benchmark::DoNotOptimize(device.ptr);
    }
}
BENCHMARK(BM_BlobFromImage)->Apply(args)->Unit(benchmark::kMicrosecond);

// The models' path: scratch kept, the padding read in place, values written into the
// kept host input.
void BM_Fused(benchmark::State& state) {
    const quarrow::NetworkInputType layout = layoutOf(state);
    const bool pad = state.range(1) != 0;
    FusedPreprocessor fused(kNet, kNet, layout, layout == quarrow::HWC);
    std::vector<float> host(kInputCount);
    DeviceInput device;
    for (auto _ : state) {
        if (pad) {
            fused.packPadded(crop(), 114, host.data());
        } else {
            fused.pack(crop(), host.data());
        }
        cudaMemcpy(device.ptr, host.data(), kInputCount * sizeof(float), cudaMemcpyHostToDevice);
        benchmark::DoNotOptimize(device.ptr);
    }
}
BENCHMARK(BM_Fused)->Apply(args)->Unit(benchmark::kMicrosecond);

// The floor: uploading the input bytes alone.
void BM_UploadOnly(benchmark::State& state) {
    std::vector<float> host(kInputCount, 1.0f);
    DeviceInput device;
    for (auto _ : state) {
        cudaMemcpy(device.ptr, host.data(), kInputCount * sizeof(float), cudaMemcpyHostToDevice);
        benchmark::DoNotOptimize(device.ptr);
    }
}
BENCHMARK(BM_UploadOnly)->Unit(benchmark::kMicrosecond);

#if QUARROW_PLATFORM_CPU
namespace cpu = quarrow::cpu;

nvinfer1::Dims dims(std::initializer_list<int> d) {
    nvinfer1::Dims out{};
    out.nbDims = static_cast<int32_t>(d.size());
    int i = 0;
    for (int v : d) {
        out.d[i++] = v;
    }
    return out;
}

// A recorded engine file in the temp folder, removed at exit of the benchmark.
class RecordedEngine {
  public:
    RecordedEngine(std::initializer_list<int> input, std::initializer_list<int> output,
                   int outputCount) {
        cpu::EngineDesc desc;
        desc.maxBatchSize = 1;
        desc.kind = cpu::ExecutorKind::kRecorded;
        cpu::BindingDesc in;
        in.name = "input";
        in.isInput = true;
        in.dims = dims(input);
        cpu::BindingDesc out;
        out.name = "output";
        out.dims = dims(output);
        desc.bindings = {in, out};
        cpu::RecordedOutputs set;
        set.tensors.emplace_back(static_cast<size_t>(outputCount), 0.5f);
        set.tensors[0][1] = 2.0f;
        desc.recorded = {set};
        m_path = "/tmp/quarrow-bench-" + std::to_string(getpid()) + "-" +
                 std::to_string(s_counter++) + ".engine";
        cpu::writeEngineFile(m_path, desc);
    }
    ~RecordedEngine() { std::remove(m_path.c_str()); }
    const std::string& path() const { return m_path; }

  private:
    static int s_counter;
    std::string m_path;
};
int RecordedEngine::s_counter = 0;

void BM_VehicleColorClassifier(benchmark::State& state) {
    RecordedEngine engine({1, kNet, kNet, 3}, {1, 7}, 7);
    quarrow::VehicleColorClassifier classifier(engine.path());
    std::vector<cv::Mat> imgs = {crop()};
    std::vector<quarrow::ObjCls> out;
    for (auto _ : state) {
        classifier.classify(imgs, out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_VehicleColorClassifier)->Unit(benchmark::kMicrosecond);

void BM_VehicleTypeClassifier(benchmark::State& state) {
    RecordedEngine engine({1, kNet, kNet, 3}, {1, 9}, 9);
    quarrow::VehicleTypeClassifier classifier(engine.path());
    std::vector<cv::Mat> imgs = {crop()};
    std::vector<quarrow::ObjCls> out;
    for (auto _ : state) {
        classifier.classify(imgs, out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_VehicleTypeClassifier)->Unit(benchmark::kMicrosecond);

void BM_VehicleFeatureEncoder(benchmark::State& state) {
    RecordedEngine engine({1, 3, kNet, kNet}, {1, 256}, 256);
    quarrow::VehicleFeatureEncoder encoder(engine.path());
    std::vector<cv::Mat> imgs = {crop()};
    std::vector<std::vector<float>> out;
    for (auto _ : state) {
        encoder.encode(imgs, out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_VehicleFeatureEncoder)->Unit(benchmark::kMicrosecond);
#endif

// Console output plus the times of every benchmark for the summary: the median when run
// with --benchmark_repetitions, else the single run. Wall time is the latency a caller
// sees (cv::resize in the literal pipeline may use OpenCV's worker threads); CPU time of
// the calling thread is steadier on a shared machine.
class SummaryReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const std::string name = run.run_name.str();
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (median || (run.run_type == Run::RT_Iteration && m_median.count(name) == 0)) {
                m_times[name] = {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
            }
            if (median) {
                m_median.insert(name);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void printSummary() const {
        std::printf("\nliteral / fused (same input, same upload), wall and CPU time:\n");
        for (const char* planar : {"0", "1"}) {
            for (const char* pad : {"0", "1"}) {
                const std::string suffix = std::string("/planar:") + planar + "/pad:" + pad;
                const auto literal = m_times.find("BM_Literal" + suffix);
                const auto fused = m_times.find("BM_Fused" + suffix);
                if (literal == m_times.end() || fused == m_times.end() || fused->second.wall <= 0 ||
                    fused->second.cpu <= 0) {
                    continue;
                }
                std::printf(
                    "  %-12s %-9s wall %7.1f / %6.1f us = %5.2fx   cpu %7.1f / %6.1f us = %5.2fx\n",
                    planar[0] == '1' ? "feature CHW" : "class HWC",
                    pad[0] == '1' ? "padded" : "unpadded", literal->second.wall, fused->second.wall,
                    literal->second.wall / fused->second.wall, literal->second.cpu,
                    fused->second.cpu, literal->second.cpu / fused->second.cpu);
            }
        }
    }

  private:
    struct Times {
        double wall = 0;
        double cpu = 0;
    };
    std::map<std::string, Times> m_times;
    std::set<std::string> m_median;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printSummary();
    benchmark::Shutdown();
    return 0;
}
