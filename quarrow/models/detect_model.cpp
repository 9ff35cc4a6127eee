#include <quarrow/models/detect_model.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <opencv2/imgproc.hpp>
#include <opencv2/imgproc/hal/hal.hpp>

#include <quarrow/models/detail/model_geometry.h>
#include <quarrow/models/quarrow_error.h>

namespace quarrow {

namespace {

// Values per candidate in the box output (x1, y1, x2, y2).
constexpr size_t kBoxLen = 4;

// Truncation toward zero as a plain cast, except where the cast is undefined: a value
// beyond int saturates and NaN maps to 0.
int truncToInt(float v) {
    if (std::isnan(v)) {
        return 0;
    }
    if (v >= 2147483648.0f) {
        return std::numeric_limits<int>::max();
    }
    if (v <= -2147483648.0f) {
        return std::numeric_limits<int>::min();
    }
    return static_cast<int>(v);
}

// Rows per strip of the colour and float conversion (about 58 KB at 608 columns).
constexpr int kStripRows = 32;
// Images of at least this many pixels convert on OpenCV's threads, in at most kStripes
// parts: a few cores saturate the memory writes, and waking more costs more than it saves.
constexpr size_t kParallelPixels = 128 * 1024;
constexpr double kStripes = 4;

bool mulSize(size_t a, size_t b, size_t& out) {
    return !__builtin_mul_overflow(a, b, &out);
}

// Converts rows [begin, end) of an 8-bit BGR image to float RGB in one pass over memory:
// a strip of rows is swapped into a small buffer that stays in cache, then widened to
// float straight into out (outStride floats per row). OpenCV's own kernels do both steps,
// vectorised for the running CPU.
void bgrToRgbRows(const cv::Mat& bgr, int begin, int end, float* out, size_t outStride) {
    const int cols = bgr.cols;
    const int rowValues = cols * 3;
    const int stripRows = std::min(end - begin, kStripRows);
    cv::AutoBuffer<uchar> strip(static_cast<size_t>(rowValues) * stripRows);
    for (int row = begin; row < end; row += stripRows) {
        const int rows = std::min(stripRows, end - row);
        cv::hal::cvtBGRtoBGR(bgr.ptr<uchar>(row), bgr.step, strip.data(), rowValues, cols, rows,
                             CV_8U, 3, 3, true);
        cv::Mat(rows, rowValues, CV_8U, strip.data())
            .convertTo(
                cv::Mat(rows, rowValues, CV_32F, out + row * outStride, outStride * sizeof(float)),
                CV_32F);
    }
}

// Large images convert on OpenCV's threads: the float write is memory-bound.
void bgrToRgbFloat(const cv::Mat& bgr, float* out, size_t outStride) {
    if (bgr.total() < kParallelPixels) {
        bgrToRgbRows(bgr, 0, bgr.rows, out, outStride);
        return;
    }
    const int parts = (bgr.rows + kStripRows - 1) / kStripRows;
    cv::parallel_for_(
        cv::Range(0, parts),
        [&](const cv::Range& r) {
            bgrToRgbRows(bgr, r.start * kStripRows, std::min(bgr.rows, r.end * kStripRows), out,
                         outStride);
        },
        kStripes);
}

// The best topClasses classes of one candidate's scores: the decoded best (index, scoreMax)
// first, then the other classes by descending score, equal scores by ascending class, NaN
// left out.
std::vector<ClassScore> rankClasses(const float* row, size_t classNum, int index, float scoreMax,
                                    int topClasses) {
    const size_t k = std::min(static_cast<size_t>(topClasses), classNum);
    std::vector<ClassScore> out;
    out.reserve(k);
    out.push_back({index, scoreMax});
    for (size_t j = 0; j < classNum && k > 1; ++j) {
        const float s = row[j];
        if (static_cast<int>(j) == index || std::isnan(s) ||
            (out.size() == k && !(s > out.back().score))) {
            continue;
        }
        if (out.size() == k) {
            out.pop_back();
        }
        // Insert after every entry with a score at least as high (those have lower classes).
        auto pos = out.begin() + 1;
        while (pos != out.end() && pos->score >= s) {
            ++pos;
        }
        out.insert(pos, {static_cast<int>(j), s});
    }
    return out;
}

}  // namespace

Letterbox letterboxGeometry(int cols, int rows, int canvasW, int canvasH) {
    Letterbox box;
    if (cols <= 0 || rows <= 0 || canvasW <= 0 || canvasH <= 0) {
        return box;
    }
    box.ratio = static_cast<float>(
        std::min(static_cast<double>(canvasW) / cols, static_cast<double>(canvasH) / rows));
    // A very thin image would scale to zero pixels, which the resize refuses.
    box.width = std::min(std::max(static_cast<int>(cols * box.ratio), 1), canvasW);
    box.height = std::min(std::max(static_cast<int>(rows * box.ratio), 1), canvasH);
    box.wStart = (canvasW - box.width) / 2;
    box.hStart = (canvasH - box.height) / 2;
    return box;
}

void letterboxToRgbFloat(const cv::Mat& bgr, const Letterbox& box, int paddingValue,
                         cv::Mat& scratch, int canvasW, int canvasH, float* out, bool borderReady) {
    CV_CheckTypeEQ(bgr.type(), CV_8UC3, "detection input must be 8-bit BGR");
    CV_Assert(box.width > 0 && box.height > 0 && box.wStart >= 0 && box.hStart >= 0 &&
              box.wStart + box.width <= canvasW && box.hStart + box.height <= canvasH);
    const size_t rowValues = static_cast<size_t>(canvasW) * 3;

    // The image region. An image of the scaled size is used as it is (the resize would
    // be a plain copy).
    const cv::Mat* scaled = &bgr;
    if (bgr.cols != box.width || bgr.rows != box.height) {
        cv::resize(bgr, scratch, cv::Size(box.width, box.height), 0, 0, cv::INTER_LINEAR);
        scaled = &scratch;
    }
    bgrToRgbFloat(*scaled, out + box.hStart * rowValues + size_t(box.wStart) * 3, rowValues);
    if (borderReady) {
        return;
    }

    // The border: whole rows above and below, then left and right of the region.
    const double pad = cv::saturate_cast<uchar>(paddingValue);
    const int rowFloats = canvasW * 3;
    const size_t rowBytes = rowValues * sizeof(float);
    const int bottom = box.hStart + box.height;
    const int left = box.wStart * 3;
    const int right = (box.wStart + box.width) * 3;
    cv::Mat(box.hStart, rowFloats, CV_32F, out, rowBytes).setTo(pad);
    cv::Mat(canvasH - bottom, rowFloats, CV_32F, out + bottom * rowValues, rowBytes).setTo(pad);
    float* regionRows = out + box.hStart * rowValues;
    cv::Mat(box.height, left, CV_32F, regionRows, rowBytes).setTo(pad);
    cv::Mat(box.height, rowFloats - right, CV_32F, regionRows + right, rowBytes).setTo(pad);
}

DetectModel::DeviceBuffer::~DeviceBuffer() {
    if (m_ptr != nullptr) {
        cudaFree(m_ptr);
    }
}

bool DetectModel::DeviceBuffer::allocate(size_t count) {
    size_t bytes = 0;
    if (m_ptr != nullptr || !mulSize(count, sizeof(float), bytes)) {
        return false;
    }
    return cudaMalloc((void**)&m_ptr, bytes) == cudaSuccess && m_ptr != nullptr;
}

DetectModel::DetectModel(const std::string& modelPath, float scoreThres, float iouThres)
    : BaseModel(HWC, "") {
    const int ret = m_predictor.init(modelPath, 0, false);
    if (ret != 0) {
        throw QuarrowError("ret == 0", ret, modelPath);
    }
    std::vector<EngineBinding> bindings;
    m_predictor.getBindings(bindings);
    checkBindingKinds(bindings, 3, modelPath);
    setSize();

    // The engine's shapes size every buffer and index below.
    if (m_batch <= 0) {
        throw QuarrowError("batch > 0", m_batch, modelPath);
    }
    if (m_inputSizeH <= 0 || m_inputSizeW <= 0) {
        throw QuarrowError("inputSizeH > 0 && inputSizeW > 0",
                           m_inputSizeH <= 0 ? m_inputSizeH : m_inputSizeW, modelPath);
    }
    if (m_inputSizeC != 3) {
        throw QuarrowError("inputSizeC == 3", m_inputSizeC, modelPath);
    }
    if (m_outputNum <= 0) {
        throw QuarrowError("outputNum > 0", m_outputNum, modelPath);
    }
    if (m_classNum <= 0) {
        throw QuarrowError("classNum > 0", m_classNum, modelPath);
    }
    // Candidates are read 4 values apart, so any other box width would misread them.
    if (m_boxNum != static_cast<int>(kBoxLen)) {
        throw QuarrowError("boxNum == 4", m_boxNum, modelPath);
    }
    size_t pixels = 0, perImage = 0, candidates = 0;
    if (!mulSize(size_t(m_inputSizeH), size_t(m_inputSizeW), pixels) ||
        !mulSize(pixels, size_t(m_inputSizeC), perImage) ||
        !mulSize(perImage, size_t(m_batch), m_inputCount) ||
        !mulSize(size_t(m_batch), size_t(m_outputNum), candidates) ||
        !mulSize(candidates, size_t(m_classNum), m_scoreCount) ||
        !mulSize(candidates, size_t(m_boxNum), m_boxCount)) {
        throw QuarrowError("buffer sizes fit in memory", -1, modelPath);
    }
    // What the engine writes must be exactly what is allocated below, over all its dims.
    checkBindingSizes(bindings,
                      {{m_batch, m_inputSizeH, m_inputSizeW, m_inputSizeC},
                       {m_batch, m_outputNum, m_classNum},
                       {m_batch, m_outputNum, m_boxNum}},
                      modelPath);

    m_score.resize(m_scoreCount);
    m_box.resize(m_boxCount);
    if (!platform::kDeviceMemoryIsHost) {
        m_imageData.resize(m_inputCount);
    }
    if (!m_scoreCuda.allocate(m_scoreCount) || !m_boxCuda.allocate(m_boxCount) ||
        !m_imageDataCuda.allocate(m_inputCount)) {
        throw QuarrowError("cudaMalloc(...) == cudaSuccess", -1, modelPath);
    }
    m_borders.assign(static_cast<size_t>(m_batch), SlotBorder());
    m_scoreThres = scoreThres;
    m_iouThres = iouThres;
}

DetectModel::~DetectModel() = default;

int DetectModel::setSize() {
    m_predictor.getSizeYolo(m_batch, m_inputSizeC, m_inputSizeH, m_inputSizeW, m_outputNum,
                            m_classNum, m_boxNum);
    return 0;
}

int DetectModel::predictPadding(std::vector<cv::Mat> imgs,
                                std::vector<std::vector<ObjBox>>& outBoxes, int paddingValue) {
    return run(imgs, outBoxes, paddingValue, 0, nullptr);
}

int DetectModel::predictPadding(std::vector<cv::Mat> imgs,
                                std::vector<std::vector<ObjBox>>& outBoxes, int paddingValue,
                                int topClasses,
                                std::vector<std::vector<std::vector<ClassScore>>>& classScores) {
    return run(imgs, outBoxes, paddingValue, std::max(topClasses, 1), &classScores);
}

int DetectModel::run(std::vector<cv::Mat>& imgs, std::vector<std::vector<ObjBox>>& outBoxes,
                     int paddingValue, int topClasses,
                     std::vector<std::vector<std::vector<ClassScore>>>* classScores) {
    std::vector<const cv::Mat*> images;
    images.reserve(imgs.size());
    for (const cv::Mat& img : imgs) {
        if (!img.empty()) {
            CV_CheckTypeEQ(img.type(), CV_8UC3, "detection input must be 8-bit BGR");
            images.push_back(&img);
        }
    }
    m_hStarts.clear();
    m_wStarts.clear();
    m_ratios.clear();
    if (images.empty()) {
        return 0;
    }

    outBoxes.clear();
    if (classScores != nullptr) {
        classScores->clear();
    }
    const size_t batch = static_cast<size_t>(m_batch);
    for (size_t first = 0; first < images.size(); first += batch) {
        const size_t count = std::min(batch, images.size() - first);
        fillInput(images, first, count, paddingValue);
        if (extractFeature(static_cast<int>(count)) != 0) {
            // A failed run leaves the previous outputs in the buffers: report nothing.
            outBoxes.resize(outBoxes.size() + count);
            if (classScores != nullptr) {
                classScores->resize(classScores->size() + count);
            }
            continue;
        }
        predict(first, static_cast<int>(count), outBoxes, topClasses, classScores);
    }
    // Slots without an image report nothing.
    if (outBoxes.size() < batch) {
        outBoxes.resize(batch);
        if (classScores != nullptr) {
            classScores->resize(batch);
        }
    }
    return 0;
}

void DetectModel::fillInput(const std::vector<const cv::Mat*>& images, size_t first, size_t count,
                            int paddingValue) {
    const size_t perImage = m_inputCount / static_cast<size_t>(m_batch);
    for (size_t k = 0; k < count; ++k) {
        const cv::Mat& img = *images[first + k];
        const Letterbox box = letterboxGeometry(img.cols, img.rows, m_inputSizeW, m_inputSizeH);
        m_ratioH = box.ratio;
        m_ratioW = box.ratio;
        m_ratios.push_back(box.ratio);
        m_wStarts.push_back(box.wStart);
        m_hStarts.push_back(box.hStart);
        // A slot keeps its border from an earlier image of the same geometry and padding
        // (the usual case for a video stream).
        SlotBorder& border = m_borders[k];
        const uchar pad = cv::saturate_cast<uchar>(paddingValue);
        const bool ready = border.ready && border.pad == pad && border.box.width == box.width &&
                           border.box.height == box.height && border.box.wStart == box.wStart &&
                           border.box.hStart == box.hStart;
        letterboxToRgbFloat(img, box, paddingValue, m_scaled, m_inputSizeW, m_inputSizeH,
                            inputSlots() + k * perImage, ready);
        border = {box, pad, true};
    }
}

int DetectModel::extractFeature(int count) {
    const size_t perImage = m_inputCount / static_cast<size_t>(m_batch);
    if (!platform::kDeviceMemoryIsHost) {
        cudaMemcpy(m_imageDataCuda.get(), m_imageData.data(),
                   static_cast<size_t>(count) * perImage * sizeof(float), cudaMemcpyHostToDevice);
    }
    std::vector<void*> bindings{m_imageDataCuda.get(), m_scoreCuda.get(), m_boxCuda.get()};
    return m_predictor.infer(bindings, count);
}

int DetectModel::predict(size_t first, int count, std::vector<std::vector<ObjBox>>& outBoxes,
                         int topClasses,
                         std::vector<std::vector<std::vector<ClassScore>>>* classScores) {
    cudaMemcpy(m_score.data(), m_scoreCuda.get(), m_scoreCount * sizeof(float),
               cudaMemcpyDeviceToHost);
    cudaMemcpy(m_box.data(), m_boxCuda.get(), m_boxCount * sizeof(float), cudaMemcpyDeviceToHost);

    const size_t outputNum = static_cast<size_t>(m_outputNum);
    const size_t classNum = static_cast<size_t>(m_classNum);
    const size_t boxNum = static_cast<size_t>(m_boxNum);
    std::vector<ObjBox> boxes;
    std::vector<float> scores;
    std::vector<std::vector<ClassScore>> ranked;
    for (size_t b = 0; b < static_cast<size_t>(count); ++b) {
        const float ratio = m_ratios[first + b];
        const int wStart = m_wStarts[first + b];
        const int hStart = m_hStarts[first + b];
        const float* slotScores = m_score.data() + outputNum * b * classNum;
        const float* slotBoxes = m_box.data() + outputNum * b * boxNum;
        boxes.clear();
        scores.clear();
        ranked.clear();
        for (size_t i = 0; i < outputNum; ++i) {
            const float* row = slotScores + i * classNum;
            int index = -1;
            float scoreMax = -1.0f;
            // Strictly greater: equal scores keep the lower class, NaN is never taken.
            for (size_t j = 0; j < classNum; ++j) {
                if (row[j] > scoreMax) {
                    scoreMax = row[j];
                    index = static_cast<int>(j);
                }
            }
            if (!(scoreMax > m_scoreThres)) {
                continue;
            }
            const float* p = slotBoxes + kBoxLen * i;
            const int x1 = truncToInt((p[0] - wStart) / ratio);
            const int y1 = truncToInt((p[1] - hStart) / ratio);
            const int x2 = truncToInt((p[2] - wStart) / ratio);
            const int y2 = truncToInt((p[3] - hStart) / ratio);
            ObjBox box;
            xyxy2objBox(x1, y1, x2, y2, box);
            box.score = scoreMax;
            box.class_ = index;
            if (classScores != nullptr) {
                // The candidate's position rides through suppression in gridCoords, which
                // detections otherwise leave empty.
                box.gridCoords.push_back({0, 0, static_cast<int>(ranked.size())});
                ranked.push_back(rankClasses(row, classNum, index, scoreMax, topClasses));
            }
            boxes.push_back(std::move(box));
            scores.push_back(scoreMax);
        }
        std::vector<ObjBox> outBox;
        nonMaximumSuppression(boxes, scores, m_iouThres, outBox);
        if (classScores != nullptr) {
            std::vector<std::vector<ClassScore>> kept;
            kept.reserve(outBox.size());
            for (ObjBox& box : outBox) {
                kept.push_back(std::move(ranked[static_cast<size_t>(box.gridCoords[0].i)]));
                box.gridCoords.clear();
            }
            classScores->push_back(std::move(kept));
        }
        outBoxes.push_back(std::move(outBox));
    }
    return 0;
}

}  // namespace quarrow
