// The Python module's cost, side by side in one run: VehicleDetector::detect on a demo
// scene at 1920 x 1080 called from C++ and through the quarrow module (an embedded
// interpreter running the module of the build tree), apart and alternating call by call; handing
// that frame to the library when it is C-contiguous (no copy) and when it is in Fortran order (one
// copy); and Python threads with their own detectors, one against two, with one OpenCV thread each
// so that any gain comes from the GIL being released. Summary lines print the ratios.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <pybind11/embed.h>
#include <pybind11/numpy.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <quarrow/models/vehicle_detector.h>

namespace py = pybind11;

#include "bench_threads.h"
#include "run_times.h"

namespace {

const char* const kEngine = QUARROW_DEMO_DIR "/vehicle.engine";

const cv::Mat& scene() {
    static const cv::Mat frame = [] {
        const cv::Mat image = cv::imread(QUARROW_DEMO_DIR "/scene_01.jpg");
        if (image.empty()) {
            std::fprintf(stderr, "cannot read the demo scene\n");
            std::exit(1);
        }
        cv::Mat big;
        cv::resize(image, big, cv::Size(1920, 1080));
        return big;
    }();
    return frame;
}

// The scene as a C-contiguous numpy array (its own copy of the pixels).
py::array sceneArray() {
    const cv::Mat& s = scene();
    py::array_t<uint8_t> a({s.rows, s.cols, 3});
    std::memcpy(a.mutable_data(), s.data, s.total() * s.elemSize());
    return std::move(a);
}

void BM_DetectCpp(benchmark::State& state) {
    quarrow::VehicleDetector detector(kEngine, 0.4f, 0.45f);
    std::vector<cv::Mat> images{scene()};
    std::vector<std::vector<quarrow::ObjBox>> boxes;
    for (auto _ : state) {
        detector.detect(images, boxes);
        benchmark::DoNotOptimize(boxes.data());
    }
    state.counters["boxes"] = static_cast<double>(boxes.at(0).size());
}
BENCHMARK(BM_DetectCpp)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DetectPython(benchmark::State& state) {
    py::module_ quarrow = py::module_::import("quarrow");
    py::object detect = quarrow.attr("VehicleDetector")(kEngine).attr("detect");
    py::array frame = sceneArray();
    py::object boxes;
    for (auto _ : state) {
        boxes = detect(frame);
        benchmark::DoNotOptimize(boxes.ptr());
    }
    state.counters["boxes"] = static_cast<double>(py::len(boxes));
}
BENCHMARK(BM_DetectPython)->Unit(benchmark::kMillisecond)->UseRealTime();

// The two calls alternating, each timed on its own, so that drift of a loaded machine
// falls on both alike: the ratio of the summed times is the overhead figure. One OpenCV
// thread, so that the work of a call stays on this thread and the scheduling of a pool
// on a busy machine does not swamp the difference.
void BM_DetectAlternating(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const int saved = cv::getNumThreads();
    cv::setNumThreads(1);
    quarrow::VehicleDetector detector(kEngine, 0.4f, 0.45f);
    std::vector<cv::Mat> images{scene()};
    std::vector<std::vector<quarrow::ObjBox>> boxes;
    py::object detect =
        py::module_::import("quarrow").attr("VehicleDetector")(kEngine).attr("detect");
    py::array frame = sceneArray();
    double cppSeconds = 0;
    double pySeconds = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        detector.detect(images, boxes);
        const auto t1 = Clock::now();
        py::object result = detect(frame);
        const auto t2 = Clock::now();
        benchmark::DoNotOptimize(result.ptr());
        cppSeconds += std::chrono::duration<double>(t1 - t0).count();
        pySeconds += std::chrono::duration<double>(t2 - t1).count();
    }
    state.counters["python_over_cpp"] = pySeconds / cppSeconds;
    cv::setNumThreads(saved);
}
BENCHMARK(BM_DetectAlternating)->Unit(benchmark::kMillisecond)->UseRealTime();

// Handing a 1080p frame to the library: the address the library gets (the array's own
// for a C-contiguous array), against an array whose layout needs one copy.
void BM_HandOverContiguous(benchmark::State& state) {
    py::object address = py::module_::import("quarrow._quarrow").attr("_image_address");
    py::array frame = sceneArray();
    const auto own = reinterpret_cast<uintptr_t>(frame.data());
    uintptr_t got = 0;
    for (auto _ : state) {
        got = address(frame).cast<uintptr_t>();
    }
    state.counters["same_buffer"] = got == own ? 1 : 0;
}
BENCHMARK(BM_HandOverContiguous)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_HandOverFortranOrder(benchmark::State& state) {
    py::object address = py::module_::import("quarrow._quarrow").attr("_image_address");
    py::array frame = py::module_::import("numpy").attr("asfortranarray")(sceneArray());
    const auto own = reinterpret_cast<uintptr_t>(frame.data());
    uintptr_t got = 0;
    for (auto _ : state) {
        got = address(frame).cast<uintptr_t>();
    }
    state.counters["same_buffer"] = got == own ? 1 : 0;
}
BENCHMARK(BM_HandOverFortranOrder)->Unit(benchmark::kMicrosecond)->UseRealTime();

// range(0) Python threads, each with its own detector, 4 calls each per iteration.
void BM_PythonThreads(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    const int saved = cv::getNumThreads();
    cv::setNumThreads(1);
    py::dict scope;
    py::exec(R"(
import threading
def run(detectors, frame, calls):
    def work(d):
        for _ in range(calls):
            d.detect(frame)
    ts = [threading.Thread(target=work, args=(d,)) for d in detectors]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
)",
             scope);
    py::module_ quarrow = py::module_::import("quarrow");
    py::list detectors;
    for (int i = 0; i < threads; ++i) {
        detectors.append(quarrow.attr("VehicleDetector")(kEngine));
    }
    py::array frame = sceneArray();
    py::object run = scope["run"];
    constexpr int kCalls = 4;
    for (auto _ : state) {
        run(detectors, frame, kCalls);
    }
    state.SetItemsProcessed(state.iterations() * threads * kCalls);
    cv::setNumThreads(saved);
}
BENCHMARK(BM_PythonThreads)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same with C++ threads: what the library itself gains from a second thread here.
void BM_CppThreads(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    const int saved = cv::getNumThreads();
    cv::setNumThreads(1);
    std::vector<std::unique_ptr<quarrow::VehicleDetector>> detectors;
    for (int i = 0; i < threads; ++i) {
        detectors.push_back(std::make_unique<quarrow::VehicleDetector>(kEngine, 0.4f, 0.45f));
    }
    constexpr int kCalls = 4;
    py::gil_scoped_release nogil;  // nothing here runs Python
    for (auto _ : state) {
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) {
            pool.emplace_back([&, t] {
                std::vector<cv::Mat> images{scene()};
                std::vector<std::vector<quarrow::ObjBox>> boxes;
                for (int c = 0; c < kCalls; ++c) {
                    detectors[t]->detect(images, boxes);
                }
            });
        }
        for (std::thread& th : pool) {
            th.join();
        }
    }
    state.SetItemsProcessed(state.iterations() * threads * kCalls);
    cv::setNumThreads(saved);
}
BENCHMARK(BM_CppThreads)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    quarrow_bench::setThreadsFromEnvironment();
    py::scoped_interpreter interpreter;
    py::module_::import("sys").attr("path").attr("insert")(0, QUARROW_PYTHON_DIR);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    quarrow_bench::RunTimes reporter;
    {
        // The benchmarks run Python threads: this thread holds the GIL only while it
        // runs Python itself.
        benchmark::RunSpecifiedBenchmarks(&reporter);
    }
    benchmark::Shutdown();

    auto counter = [&](const std::string& name, const char* c) {
        const auto it = reporter.counters.find(name + "/real_time");
        if (it == reporter.counters.end()) {
            return 0.0;
        }
        const auto counter = it->second.find(c);
        return counter == it->second.end() ? 0.0 : counter->second.value;
    };
    auto rate = [&](const std::string& name) { return counter(name, "items_per_second"); };
    const double ratio = counter("BM_DetectAlternating", "python_over_cpp");
    if (ratio > 0) {
        std::printf(
            "summary: Python / C++ detect, alternating calls = %.4f (overhead %.2f %%, target "
            "< 5 %%)\n",
            ratio, 100.0 * (ratio - 1.0));
    }
    const double contiguous = reporter.realTime("BM_HandOverContiguous");
    const double copied = reporter.realTime("BM_HandOverFortranOrder");
    if (contiguous > 0 && copied > 0) {
        std::printf(
            "summary: 1080p hand-over C-contiguous %.2f us (no copy), Fortran order %.0f us "
            "(one copy): %.0fx\n",
            contiguous, copied, copied / contiguous);
    }
    const double one = rate("BM_PythonThreads/1");
    const double two = rate("BM_PythonThreads/2");
    if (one > 0 && two > 0) {
        std::printf("summary: two Python threads / one, calls per second = %.2f (ideal 2)\n",
                    two / one);
    }
    const double cppOne = rate("BM_CppThreads/1");
    const double cppTwo = rate("BM_CppThreads/2");
    if (cppOne > 0 && cppTwo > 0) {
        std::printf(
            "summary: two C++ threads / one, calls per second = %.2f (the library's own "
            "scaling, for comparison)\n",
            cppTwo / cppOne);
    }
    return 0;
}
