// VehicleDetector::detect against the loop a user writes by hand with OpenCV DNN on the
// same network (the demo vehicle engine's ONNX network): letterbox, cvtColor, convertTo,
// forward, best class per candidate, cv::dnn::NMSBoxes. Both take the same 1080p scene and
// find the same boxes (checked before timing). Measured with one OpenCV thread and with
// one per core, each pair run alternately in one process; the summary prints the ratio
// library / hand-written, median of 3 repetitions.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <quarrow/models/detect_model.h>
#include <quarrow/models/vehicle_detector.h>
#include <quarrow/platform/cpu/engine_file.h>

#include "run_times.h"

namespace {

const std::string kEngine = QUARROW_DEMO_DIR "/vehicle.engine";
const std::string kScene = QUARROW_DEMO_DIR "/scene_01.jpg";
constexpr float kScore = 0.4f;
constexpr float kIou = 0.45f;

// What a user writes: the network from the engine's ONNX bytes, fed and decoded by hand.
class HandWritten {
  public:
    HandWritten() {
        const quarrow::cpu::EngineDesc desc = quarrow::cpu::readEngineFile(kEngine);
        m_net = cv::dnn::readNetFromONNX(reinterpret_cast<const char*>(desc.onnx.model.data()),
                                         desc.onnx.model.size());
        const nvinfer1::Dims& in = desc.bindings[0].dims;  // 1 x H x W x 3
        m_h = in.d[1];
        m_w = in.d[2];
        m_outputs = desc.onnx.outputNames;  // scores, boxes
    }

    std::vector<cv::Rect> detect(const cv::Mat& bgr) {
        const quarrow::Letterbox box = quarrow::letterboxGeometry(bgr.cols, bgr.rows, m_w, m_h);
        cv::resize(bgr, m_resized, cv::Size(box.width, box.height));
        cv::copyMakeBorder(m_resized, m_padded, box.hStart, m_h - box.height - box.hStart,
                           box.wStart, m_w - box.width - box.wStart, cv::BORDER_CONSTANT,
                           cv::Scalar::all(128));
        cv::cvtColor(m_padded, m_rgb, cv::COLOR_BGR2RGB);
        m_rgb.convertTo(m_float, CV_32F);
        const int shape[] = {1, m_h, m_w, 3};  // the network takes NHWC
        m_net.setInput(cv::Mat(4, shape, CV_32F, m_float.ptr<float>()));
        m_net.forward(m_out, m_outputs);
        const cv::Mat& scores = m_out[0];  // 1 x N x C
        const cv::Mat& boxes = m_out[1];   // 1 x N x 1 x 4
        const int n = scores.size[1], c = scores.size[2];
        m_rects.clear();
        m_scores.clear();
        for (int i = 0; i < n; ++i) {
            const float* row = scores.ptr<float>() + size_t(i) * c;
            const float best = *std::max_element(row, row + c);
            if (!(best > kScore)) {
                continue;
            }
            const float* p = boxes.ptr<float>() + size_t(i) * 4;
            const int x1 = static_cast<int>((p[0] - box.wStart) / box.ratio);
            const int y1 = static_cast<int>((p[1] - box.hStart) / box.ratio);
            const int x2 = static_cast<int>((p[2] - box.wStart) / box.ratio);
            const int y2 = static_cast<int>((p[3] - box.hStart) / box.ratio);
            m_rects.emplace_back(x1, y1, x2 - x1, y2 - y1);
            m_scores.push_back(best);
        }
        cv::dnn::NMSBoxes(m_rects, m_scores, kScore, kIou, m_keep);
        std::vector<cv::Rect> out;
        for (int k : m_keep) {
            out.push_back(m_rects[k]);
        }
        return out;
    }

  private:
    cv::dnn::Net m_net;
    int m_h = 0, m_w = 0;
    std::vector<std::string> m_outputs;
    cv::Mat m_resized, m_padded, m_rgb, m_float;
    std::vector<cv::Mat> m_out;
    std::vector<cv::Rect> m_rects;
    std::vector<float> m_scores;
    std::vector<int> m_keep;
};

const cv::Mat& scene() {
    static const cv::Mat image = cv::imread(kScene);
    return image;
}

HandWritten& handWritten() {
    static HandWritten h;
    return h;
}

quarrow::VehicleDetector& detector() {
    static quarrow::VehicleDetector d(kEngine, kScore, kIou);
    return d;
}

std::vector<cv::Rect> libraryBoxes() {
    std::vector<cv::Mat> images{scene()};
    std::vector<std::vector<quarrow::ObjBox>> boxes;
    detector().detect(images, boxes);
    std::vector<cv::Rect> out;
    for (const quarrow::ObjBox& b : boxes.at(0)) {
        out.emplace_back(b.x, b.y, b.width, b.height);
    }
    return out;
}

void BM_Library(benchmark::State& state) {
    cv::setNumThreads(static_cast<int>(state.range(0)));
    std::vector<cv::Mat> images{scene()};
    std::vector<std::vector<quarrow::ObjBox>> boxes;
    for (auto _ : state) {
        detector().detect(images, boxes);
        benchmark::DoNotOptimize(boxes.data());
    }
}

void BM_HandWritten(benchmark::State& state) {
    cv::setNumThreads(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(handWritten().detect(scene()));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (scene().empty()) {
        std::fprintf(stderr, "cannot read %s\n", kScene.c_str());
        return 1;
    }
    // Both find the same boxes (the hand-written loop's are the library's, up to order).
    std::vector<cv::Rect> ours = libraryBoxes();
    std::vector<cv::Rect> theirs = handWritten().detect(scene());
    auto byCorner = [](const cv::Rect& a, const cv::Rect& b) {
        return std::tie(a.x, a.y, a.width, a.height) < std::tie(b.x, b.y, b.width, b.height);
    };
    std::sort(ours.begin(), ours.end(), byCorner);
    std::sort(theirs.begin(), theirs.end(), byCorner);
    std::printf("boxes: library %zu, hand-written %zu, %s\n", ours.size(), theirs.size(),
                ours == theirs ? "the same" : "DIFFERENT");

    const int cores = std::max(1, cv::getNumberOfCPUs());
    for (int threads : {1, cores}) {
        // Alternating, so that a change in the machine's load hits both alike.
        benchmark::RegisterBenchmark("library", BM_Library)
            ->Arg(threads)
            ->Repetitions(3)
            ->ReportAggregatesOnly(true)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark("hand_written", BM_HandWritten)
            ->Arg(threads)
            ->Repetitions(3)
            ->ReportAggregatesOnly(true)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    benchmark::Initialize(&argc, argv);
    quarrow_bench::RunTimes reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nVehicleDetector::detect / hand-written OpenCV DNN loop (median of 3):\n");
    for (int threads : {1, cores}) {
        const std::string t = "/" + std::to_string(threads) + "/repeats:3/real_time";
        auto a = reporter.times.find("library" + t);
        auto b = reporter.times.find("hand_written" + t);
        if (a != reporter.times.end() && b != reporter.times.end()) {
            std::printf("  %2d OpenCV thread%s: %.3f  (%.2f vs %.2f ms)  target <= 1.00\n", threads,
                        threads == 1 ? " " : "s", a->second / b->second, a->second, b->second);
        }
    }
    benchmark::Shutdown();
    return ours == theirs ? 0 : 1;
}
