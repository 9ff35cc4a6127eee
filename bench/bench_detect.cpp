// Detection input preparation for a 1920 x 1080 BGR frame on a 608 x 608 network, side by
// side: the literal step-by-step pipeline, a letterbox followed by cv::dnn::blobFromImage,
// the library's fused path, and a plain copy of the input bytes; then
// VehicleDetector::detect per call through a recorded engine (the library's own cost)
// and through a small real ONNX detector, beside that detector's bare forward pass.
// A summary line prints the ratios.

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include <quarrow/config.h>
#include <quarrow/models/detect_model.h>
#include <quarrow/models/vehicle_detector.h>

#include <support/literal_letterbox.h>

#if QUARROW_PLATFORM_CPU
#include <quarrow/platform/cpu/engine_file.h>
#endif

namespace fs = std::filesystem;

#include "bench_threads.h"
#include "run_times.h"

namespace {

constexpr int kNet = 608;
constexpr size_t kInputFloats = size_t(kNet) * kNet * 3;

// A 1080p frame with smooth structure and noise, fixed seed.
const cv::Mat& frame() {
    static const cv::Mat f = [] {
        cv::Mat m(1080, 1920, CV_8UC3);
        cv::RNG rng(1080);
        rng.fill(m, cv::RNG::UNIFORM, 0, 64);
        for (int y = 0; y < m.rows; ++y) {
            cv::Vec3b* row = m.ptr<cv::Vec3b>(y);
            for (int x = 0; x < m.cols; ++x) {
                row[x] += cv::Vec3b(uchar(x / 8), uchar(y / 6), uchar((x + y) / 16));
            }
        }
        return m;
    }();
    return f;
}

void BM_PreprocessLiteral(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<float> input;
        quarrow::test::literalLetterbox(frame(), kNet, kNet, 128, input);
        benchmark::DoNotOptimize(input.data());
    }
}
BENCHMARK(BM_PreprocessLiteral)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PreprocessBlobFromImage(benchmark::State& state) {
    const quarrow::Letterbox box = quarrow::letterboxGeometry(1920, 1080, kNet, kNet);
    cv::Mat canvas(kNet, kNet, CV_8UC3);
    cv::Mat blob;
    for (auto _ : state) {
        canvas.setTo(cv::Scalar::all(128));
        cv::Mat region = canvas(cv::Rect(box.wStart, box.hStart, box.width, box.height));
        cv::resize(frame(), region, region.size(), 0, 0, cv::INTER_LINEAR);
        cv::dnn::blobFromImage(canvas, blob, 1.0, cv::Size(), cv::Scalar(), true, false, CV_32F);
        benchmark::DoNotOptimize(blob.data);
    }
}
BENCHMARK(BM_PreprocessBlobFromImage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PreprocessFused(benchmark::State& state) {
    const quarrow::Letterbox box = quarrow::letterboxGeometry(1920, 1080, kNet, kNet);
    cv::Mat scratch;
    std::vector<float> input(kInputFloats);
    for (auto _ : state) {
        quarrow::letterboxToRgbFloat(frame(), box, 128, scratch, kNet, kNet, input.data());
        benchmark::DoNotOptimize(input.data());
    }
}
BENCHMARK(BM_PreprocessFused)->Unit(benchmark::kMillisecond)->UseRealTime();

// A video stream: same geometry and padding every frame, so the border stays written.
void BM_PreprocessFusedSteady(benchmark::State& state) {
    const quarrow::Letterbox box = quarrow::letterboxGeometry(1920, 1080, kNet, kNet);
    cv::Mat scratch;
    std::vector<float> input(kInputFloats);
    quarrow::letterboxToRgbFloat(frame(), box, 128, scratch, kNet, kNet, input.data());
    for (auto _ : state) {
        quarrow::letterboxToRgbFloat(frame(), box, 128, scratch, kNet, kNet, input.data(), true);
        benchmark::DoNotOptimize(input.data());
    }
}
BENCHMARK(BM_PreprocessFusedSteady)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MemcpyInput(benchmark::State& state) {
    std::vector<float> src(kInputFloats, 1.0f), dst(kInputFloats);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), kInputFloats * sizeof(float));
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_MemcpyInput)->Unit(benchmark::kMillisecond)->UseRealTime();

// The ONNX detector generated with the test fixtures, next to this build's tests.
std::string onnxDetectorPath() {
    if (const char* env = std::getenv("QUARROW_BENCH_DETECTOR")) {
        return env;
    }
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    const fs::path path = exe.parent_path().parent_path() / "tests/fixtures/bench_detector.onnx";
    return fs::is_regular_file(path, ec) ? path.string() : std::string();
}

#if QUARROW_PLATFORM_CPU

// Engine files live in a private temporary directory, removed at exit.
struct WorkDir {
    WorkDir() {
        std::string pattern = (fs::temp_directory_path() / "quarrow-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) {
            path = pattern;
        }
    }
    ~WorkDir() {
        std::error_code ec;
        if (!path.empty()) {
            fs::remove_all(path, ec);
        }
    }
    std::string path;
};

const std::string& workDir() {
    static const WorkDir dir;
    return dir.path;
}

nvinfer1::Dims dims(std::initializer_list<int> d) {
    nvinfer1::Dims out{};
    out.nbDims = static_cast<int>(d.size());
    int k = 0;
    for (int v : d) {
        out.d[k++] = v;
    }
    return out;
}

std::vector<quarrow::cpu::BindingDesc> detectBindings(int n) {
    return {{"images", true, dims({1, kNet, kNet, 3})},
            {"scores", false, dims({1, n, 3})},
            {"boxes", false, dims({1, n, 1, 4})}};
}

// A recorded engine the size of a YOLO head at 608 (3 x (76^2 + 38^2 + 19^2) candidates),
// with 20 scattered detections above 0.5.
std::string recordedEngine() {
    const int n = 3 * (76 * 76 + 38 * 38 + 19 * 19);
    quarrow::cpu::EngineDesc desc;
    desc.bindings = detectBindings(n);
    quarrow::cpu::RecordedOutputs out;
    out.tensors = {std::vector<float>(size_t(n) * 3, 0.01f), std::vector<float>(size_t(n) * 4)};
    cv::RNG rng(20);
    for (int i = 0; i < n; ++i) {
        const float x = rng.uniform(0.0f, 560.0f), y = rng.uniform(133.0f, 430.0f);
        float* b = &out.tensors[1][size_t(i) * 4];
        b[0] = x;
        b[1] = y;
        b[2] = x + rng.uniform(8.0f, 48.0f);
        b[3] = y + rng.uniform(8.0f, 48.0f);
    }
    for (int k = 0; k < 20; ++k) {
        out.tensors[0][size_t(k * 1000) * 3 + k % 3] = 0.6f + 0.01f * k;
    }
    desc.recorded = {out};
    const std::string path = workDir() + "/recorded.engine";
    quarrow::cpu::writeEngineFile(path, desc);
    return path;
}

std::string onnxEngine(const std::string& onnxPath) {
    quarrow::cpu::EngineDesc desc;
    desc.bindings = detectBindings(76 * 76);
    desc.kind = quarrow::cpu::ExecutorKind::kOnnx;
    std::ifstream f(onnxPath, std::ios::binary);
    desc.onnx.model.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    desc.onnx.outputNames = {"scores", "boxes"};
    const std::string path = workDir() + "/onnx.engine";
    quarrow::cpu::writeEngineFile(path, desc);
    return path;
}

void runDetect(benchmark::State& state, const std::string& enginePath) {
    quarrow::VehicleDetector detector(enginePath, 0.5f, 0.45f);
    std::vector<cv::Mat> images = {frame()};
    std::vector<std::vector<quarrow::ObjBox>> vehicles;
    detector.detect(images, vehicles);  // warm-up: first-call allocations
    for (auto _ : state) {
        detector.detect(images, vehicles);
        benchmark::DoNotOptimize(vehicles.data());
    }
    state.counters["boxes"] = vehicles.empty() ? 0 : double(vehicles[0].size());
}

void BM_DetectRecorded(benchmark::State& state) {
    runDetect(state, recordedEngine());
}
BENCHMARK(BM_DetectRecorded)->Unit(benchmark::kMillisecond)->UseRealTime();

// The CPU runtime's own share of the recorded run (copying the recorded outputs and
// keeping a copy of the input for the test hooks), which is not the library's work.
void BM_RecordedEngineRun(benchmark::State& state) {
    quarrow::CudaPredictor predictor;
    if (predictor.init(recordedEngine(), 0, false) != 0) {
        state.SkipWithError("cannot load the recorded engine");
        return;
    }
    int batch, c, h, w, n, classes, boxNum;
    predictor.getSizeYolo(batch, c, h, w, n, classes, boxNum);
    std::vector<void*> buffers(3, nullptr);
    cudaMalloc(&buffers[0], size_t(batch) * h * w * c * sizeof(float));
    cudaMalloc(&buffers[1], size_t(batch) * n * classes * sizeof(float));
    cudaMalloc(&buffers[2], size_t(batch) * n * boxNum * sizeof(float));
    for (auto _ : state) {
        predictor.infer(buffers, 1);
    }
    for (void* p : buffers) {
        cudaFree(p);
    }
}
BENCHMARK(BM_RecordedEngineRun)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DetectOnnx(benchmark::State& state) {
    const std::string onnx = onnxDetectorPath();
    if (onnx.empty()) {
        state.SkipWithError("bench_detector.onnx not generated (build the tests)");
        return;
    }
    runDetect(state, onnxEngine(onnx));
}
BENCHMARK(BM_DetectOnnx)->Unit(benchmark::kMillisecond)->UseRealTime();

#endif  // QUARROW_PLATFORM_CPU

// The network alone: OpenCV DNN forward on a ready input blob.
void BM_OnnxForward(benchmark::State& state) {
    const std::string onnx = onnxDetectorPath();
    if (onnx.empty()) {
        state.SkipWithError("bench_detector.onnx not generated (build the tests)");
        return;
    }
    cv::dnn::Net net = cv::dnn::readNetFromONNX(onnx);
    const int shape[] = {1, kNet, kNet, 3};
    cv::Mat blob(4, shape, CV_32F);
    cv::Mat scratch;
    quarrow::letterboxToRgbFloat(frame(), quarrow::letterboxGeometry(1920, 1080, kNet, kNet), 128,
                                 scratch, kNet, kNet, blob.ptr<float>());
    std::vector<cv::Mat> outs;
    const std::vector<std::string> names = {"scores", "boxes"};
    net.setInput(blob);
    net.forward(outs, names);
    for (auto _ : state) {
        net.setInput(blob);
        net.forward(outs, names);
        benchmark::DoNotOptimize(outs.data());
    }
}
BENCHMARK(BM_OnnxForward)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    quarrow_bench::setThreadsFromEnvironment();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    quarrow_bench::RunTimes reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const double literal = reporter.realTime("BM_PreprocessLiteral");
    const double blob = reporter.realTime("BM_PreprocessBlobFromImage");
    const double fused = reporter.realTime("BM_PreprocessFused");
    const double steady = reporter.realTime("BM_PreprocessFusedSteady");
    const double recorded = reporter.realTime("BM_DetectRecorded");
    const double engineRun = reporter.realTime("BM_RecordedEngineRun");
    const double forward = reporter.realTime("BM_OnnxForward");
    if (fused > 0 && blob > 0 && literal > 0) {
        std::printf(
            "summary: fused / (letterbox + blobFromImage) = %.2f (target <= 0.8), %.2f with "
            "the border kept; literal / fused = %.1f (target >= 8)\n",
            fused / blob, steady / blob, literal / fused);
    }
    if (recorded > 0 && forward > 0) {
        std::printf(
            "summary: detect through a recorded engine / detector forward = %.3f; "
            "without the CPU runtime's own run = %.3f (target <= 0.1)\n",
            recorded / forward, (recorded - engineRun) / forward);
    }
    return 0;
}
