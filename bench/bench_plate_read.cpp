// The plate path and the detection decode through recorded engines (the library's own
// cost, no network): VehicleDetector::detect on a 1080p frame with a YOLO-sized output,
// VehiclePlateDetector::detect reading two seven-character plates in it, the character
// model's decode alone, and, where the build has them, the same calls with ranked class
// scores, candidates and two-row reading. The default calls build against earlier
// versions of the library too, so that bench/compare_builds.sh can run this file's
// "before" and "after" binaries side by side.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include <quarrow/config.h>
#include <quarrow/models/detect_model.h>
#include <quarrow/models/vehicle_detector.h>
#include <quarrow/models/vehicle_plate_detector.h>

#if QUARROW_PLATFORM_CPU
#include <quarrow/platform/cpu/engine_file.h>

#if __has_include(<quarrow/models/plate_format.h>)
#define QUARROW_BENCH_PLATE_OPTIONS 1
#endif

namespace fs = std::filesystem;

namespace {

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

struct Found {
    float x1, y1, x2, y2;
    int cls;
    float score;
};

// A recorded detection engine on a w x h canvas with n candidates of `classes` classes:
// every score low (0.01, and a runner-up of 0.2 in class 1 so that rankings have work),
// every box small and scattered, and `found` written over the first candidates.
std::string engine(const char* name, int w, int h, int n, int classes,
                   const std::vector<Found>& found) {
    quarrow::cpu::EngineDesc desc;
    desc.bindings = {{"images", true, dims({1, h, w, 3})},
                     {"scores", false, dims({1, n, classes})},
                     {"boxes", false, dims({1, n, 1, 4})}};
    quarrow::cpu::RecordedOutputs out;
    out.tensors = {std::vector<float>(size_t(n) * classes, 0.01f),
                   std::vector<float>(size_t(n) * 4)};
    cv::RNG rng(n);
    for (int i = 0; i < n; ++i) {
        out.tensors[0][size_t(i) * classes + 1] = 0.2f;
        const float x = rng.uniform(0.0f, w * 0.9f), y = rng.uniform(0.0f, h * 0.9f);
        float* b = &out.tensors[1][size_t(i) * 4];
        b[0] = x;
        b[1] = y;
        b[2] = x + rng.uniform(2.0f, w * 0.08f);
        b[3] = y + rng.uniform(2.0f, h * 0.08f);
    }
    for (size_t k = 0; k < found.size(); ++k) {
        const Found& f = found[k];
        out.tensors[0][k * classes + f.cls] = f.score;
        float* b = &out.tensors[1][k * 4];
        b[0] = f.x1;
        b[1] = f.y1;
        b[2] = f.x2;
        b[3] = f.y2;
    }
    desc.recorded = {out};
    const std::string path = workDir() + "/" + name + ".engine";
    quarrow::cpu::writeEngineFile(path, desc);
    return path;
}

// A YOLO head at 608 (3 x (76^2 + 38^2 + 19^2) candidates), 20 vehicles.
const std::string& vehicleEngine() {
    static const std::string path = [] {
        std::vector<Found> found;
        for (int k = 0; k < 20; ++k) {
            const float x = 25.0f * k, y = 140.0f + 13 * k;
            found.push_back({x, y, x + 60, y + 40, k % 3, 0.6f + 0.01f * k});
        }
        return engine("vehicles", 608, 608, 3 * (76 * 76 + 38 * 38 + 19 * 19), 3, found);
    }();
    return path;
}

// Two plates (blue, yellow) in the 1080p frame on a 608 canvas.
const std::string& plateEngine() {
    static const std::string path =
        engine("plates", 608, 608, 3 * (76 * 76 + 38 * 38 + 19 * 19), 4,
               {{100, 300, 140, 312, 0, 0.9f}, {400, 250, 440, 262, 2, 0.8f}});
    return path;
}

// Seven characters in a row on a 192 x 64 canvas, YOLO-sized at that canvas.
const std::string& charEngine() {
    static const std::string path = [] {
        std::vector<Found> found;
        const int classes[] = {58, 10, 1, 2, 3, 4, 5};
        for (int k = 0; k < 7; ++k) {
            const float x = 12.0f + 24 * k;
            found.push_back({x, 16, x + 18, 48, classes[k], 0.7f + 0.02f * k});
        }
        return engine("chars", 192, 64, 3 * (24 * 8 + 12 * 4 + 6 * 2), 71, found);
    }();
    return path;
}

void BM_VehicleDetect(benchmark::State& state) {
    quarrow::VehicleDetector detector(vehicleEngine(), 0.5f, 0.45f);
    std::vector<cv::Mat> images = {frame()};
    std::vector<std::vector<quarrow::ObjBox>> vehicles;
    detector.detect(images, vehicles);  // warm-up: first-call allocations
    for (auto _ : state) {
        detector.detect(images, vehicles);
        benchmark::DoNotOptimize(vehicles.data());
    }
    state.counters["boxes"] = vehicles.empty() ? 0 : double(vehicles[0].size());
}
BENCHMARK(BM_VehicleDetect)->Unit(benchmark::kMillisecond)->UseRealTime();

template <class Reader>
void readPlates(benchmark::State& state, Reader& reader) {
    std::vector<cv::Mat> images = {frame()};
    std::vector<std::vector<quarrow::Plate>> plates;
    reader.detect(images, plates, false);
    for (auto _ : state) {
        reader.detect(images, plates, false);
        benchmark::DoNotOptimize(plates.data());
    }
    state.counters["plates"] = plates.empty() ? 0 : double(plates[0].size());
    state.counters["text bytes"] =
        plates.empty() || plates[0].empty() ? 0 : double(plates[0][0].text.size());
}

void BM_PlateRead(benchmark::State& state) {
    quarrow::VehiclePlateDetector reader(plateEngine(), charEngine(), 0.4f, 0.3f, 0.25f, 0.3f);
    readPlates(state, reader);
}
BENCHMARK(BM_PlateRead)->Unit(benchmark::kMillisecond)->UseRealTime();

// The character model alone on one plate crop: decode of 744 candidates x 71 classes.
quarrow::DetectModel& charModel() {
    static quarrow::DetectModel model(charEngine(), 0.25f, 0.3f);
    return model;
}

const cv::Mat& crop() {
    static const cv::Mat c = frame()(cv::Rect(180, 520, 110, 40));
    return c;
}

void BM_CharDecode(benchmark::State& state) {
    std::vector<std::vector<quarrow::ObjBox>> boxes;
    for (auto _ : state) {
        charModel().predictPadding({crop()}, boxes, 128);
        benchmark::DoNotOptimize(boxes.data());
    }
}
BENCHMARK(BM_CharDecode)->Unit(benchmark::kMicrosecond)->UseRealTime();

#if QUARROW_BENCH_PLATE_OPTIONS
void BM_CharDecodeRanked(benchmark::State& state) {
    std::vector<std::vector<quarrow::ObjBox>> boxes;
    std::vector<std::vector<std::vector<quarrow::ClassScore>>> ranked;
    for (auto _ : state) {
        charModel().predictPadding({crop()}, boxes, 128, 3, ranked);
        benchmark::DoNotOptimize(ranked.data());
    }
}
BENCHMARK(BM_CharDecodeRanked)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PlateReadCandidatesTwoRows(benchmark::State& state) {
    quarrow::PlateReadOptions options;
    options.twoRows = true;
    options.candidates = 5;
    quarrow::VehiclePlateDetector reader(plateEngine(), charEngine(), 0.4f, 0.3f, 0.25f, 0.3f,
                                         options);
    readPlates(state, reader);
}
BENCHMARK(BM_PlateReadCandidatesTwoRows)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

}  // namespace

#endif  // QUARROW_PLATFORM_CPU

// OpenCV runs on one thread here: the comparison is of the library's own work, and a
// shared machine's load would otherwise decide how many cores the conversions get.
int main(int argc, char** argv) {
    cv::setNumThreads(1);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
