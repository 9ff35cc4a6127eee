// The cost of the lock every front-end call takes, uncontended, beside the cheapest
// front-end call there is: a colour classifier on a tiny recorded engine and a small
// crop. A summary line prints the share of the call the lock takes (median of 3).

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include <quarrow/config.h>
#include <quarrow/models/vehicle_color_classifier.h>

#if QUARROW_PLATFORM_CPU
#include <quarrow/platform/cpu/engine_file.h>
#endif

namespace {

void BM_UncontendedLock(benchmark::State& state) {
    std::mutex m;
    for (auto _ : state) {
        std::lock_guard<std::mutex> lock(m);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_UncontendedLock)->Repetitions(3)->ReportAggregatesOnly(true);

#if QUARROW_PLATFORM_CPU
nvinfer1::Dims dims(std::initializer_list<int> d) {
    nvinfer1::Dims out{};
    out.nbDims = static_cast<int>(d.size());
    int i = 0;
    for (int v : d) {
        out.d[i++] = v;
    }
    return out;
}

// A 16 x 16 colour engine whose answer is recorded.
std::string recordedColorEngine() {
    quarrow::cpu::EngineDesc desc;
    desc.bindings = {{"input", true, dims({1, 16, 16, 3})}, {"output", false, dims({1, 7})}};
    desc.recorded = {{{{0.1f, 0.1f, 0.1f, 0.1f, 0.5f, 0.05f, 0.05f}}}};
    const std::string path = "/tmp/quarrow_bench_lock_" + std::to_string(getpid()) + ".engine";
    quarrow::cpu::writeEngineFile(path, desc);
    return path;
}

void BM_ColorClassifyCall(benchmark::State& state) {
    const std::string path = recordedColorEngine();
    quarrow::VehicleColorClassifier classifier(path);
    std::remove(path.c_str());
    cv::Mat crop(24, 32, CV_8UC3);
    cv::randu(crop, 0, 256);
    std::vector<cv::Mat> images{crop};
    std::vector<quarrow::ObjCls> out;
    classifier.classify(images, out);
    for (auto _ : state) {
        classifier.classify(images, out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_ColorClassifyCall)->Repetitions(3)->ReportAggregatesOnly(true);
#endif

class MedianReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                medians[run.run_name.function_name] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> medians;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const double lock = reporter.medians["BM_UncontendedLock"];
    const double call = reporter.medians["BM_ColorClassifyCall"];
    if (lock > 0 && call > 0) {
        std::printf(
            "summary: uncontended lock / cheapest front-end call = %.5f (%.1f ns of %.0f ns)\n",
            lock / call, lock, call);
    }
    return 0;
}
