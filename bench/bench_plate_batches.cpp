// The plate stage of the analysis chain with the demo plate and character engines at
// batch 1 (data/demo) and with their dynamic batch-4 variants (data/demo/batch4): per
// iteration, every one of the 16 demo scenes has its vehicle crops (the detected boxes
// grown as the chain grows them) read in one VehiclePlateDetector::detect call, and the
// whole chain (quarrow analyze's task) runs over the scenes. A summary prints the
// batch-4 / batch-1 time ratios. QUARROW_BENCH_THREADS=N sets OpenCV's threads.

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <quarrow/models/vehicle_plate_detector.h>
#include <tasks.h>

#include "bench_threads.h"
#include "run_times.h"

namespace {

const std::string kDemo = QUARROW_DEMO_DIR;

struct Scenes {
    std::vector<cv::Mat> frames;
    // Per frame, the crops the chain reads plates in.
    std::vector<std::vector<cv::Mat>> crops;
    bool ok = false;
};

const Scenes& scenes() {
    static const Scenes s = [] {
        Scenes out;
        for (int i = 1; i <= 16; ++i) {
            const std::string path =
                kDemo + "/scene_" + (i < 10 ? "0" : "") + std::to_string(i) + ".jpg";
            cv::Mat m = cv::imread(path, cv::IMREAD_COLOR);
            if (m.empty()) {
                std::fprintf(stderr, "cannot read %s\n", path.c_str());
                return out;
            }
            out.frames.push_back(m);
        }
        quarrow::cli::DetectOptions d;
        d.engine = kDemo + "/vehicle.engine";
        const std::unique_ptr<quarrow::cli::ImageTask> detect = quarrow::cli::makeDetectTask(d);
        const double margin = quarrow::cli::AnalyzeOptions().plateMargin;
        for (cv::Mat& frame : out.frames) {
            std::vector<cv::Mat> one{frame};
            std::vector<quarrow::cli::json> records;
            detect->run(one, records);
            std::vector<cv::Mat> crops;
            for (const quarrow::cli::json& v : records.at(0)) {
                const cv::Rect r = quarrow::cli::grownBox(v, margin, frame.size());
                if (r.area() > 0) {
                    crops.push_back(frame(r));
                }
            }
            out.crops.push_back(std::move(crops));
        }
        out.ok = true;
        return out;
    }();
    return s;
}

std::string engineDir(int batch) {
    return batch == 1 ? kDemo : kDemo + "/batch4";
}

void BM_PlateStage(benchmark::State& state) {
    const Scenes& s = scenes();
    if (!s.ok) {
        state.SkipWithError("demo scenes missing");
        return;
    }
    const std::string dir = engineDir(static_cast<int>(state.range(0)));
    quarrow::VehiclePlateDetector reader(dir + "/plate.engine", dir + "/char.engine", 0.4f, 0.3f,
                                         0.25f, 0.3f);
    std::vector<std::vector<quarrow::Plate>> plates;
    for (auto _ : state) {
        for (const std::vector<cv::Mat>& frameCrops : s.crops) {
            std::vector<cv::Mat> crops = frameCrops;
            reader.detect(crops, plates, false);
            benchmark::DoNotOptimize(plates.data());
        }
    }
}
BENCHMARK(BM_PlateStage)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AnalyzeChain(benchmark::State& state) {
    const Scenes& s = scenes();
    if (!s.ok) {
        state.SkipWithError("demo scenes missing");
        return;
    }
    const std::string dir = engineDir(static_cast<int>(state.range(0)));
    quarrow::cli::AnalyzeEngines engines;
    engines.engineDir = kDemo;
    engines.plate = dir + "/plate.engine";
    engines.chars = dir + "/char.engine";
    quarrow::cli::AnalyzeOptions o;
    if (!quarrow::cli::resolveAnalyzeEngines(engines, o).empty()) {
        state.SkipWithError("demo engines missing");
        return;
    }
    const std::unique_ptr<quarrow::cli::ImageTask> analyze = quarrow::cli::makeAnalyzeTask(o);
    std::vector<quarrow::cli::json> out;
    for (auto _ : state) {
        for (const cv::Mat& frame : s.frames) {
            std::vector<cv::Mat> one{frame};
            analyze->run(one, out);
            benchmark::DoNotOptimize(out.data());
        }
    }
}
BENCHMARK(BM_AnalyzeChain)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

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

    for (const char* name : {"BM_PlateStage", "BM_AnalyzeChain"}) {
        const double one = reporter.realTime(std::string(name) + "/1");
        const double four = reporter.realTime(std::string(name) + "/4");
        if (one > 0 && four > 0) {
            std::printf(
                "summary: %s, 16 scenes: batch 1 %.1f ms, batch 4 %.1f ms, "
                "batch 4 / batch 1 = %.2f\n",
                name, one, four, four / one);
        }
    }
    return 0;
}
