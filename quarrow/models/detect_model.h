#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include <quarrow/export.h>
#include <quarrow/models/base_model.h>
#include <quarrow/util/algorithm_util.h>

namespace quarrow {

// Where one image lands on the network canvas: the aspect-preserving scale, the scaled
// size and the top-left offset of the scaled image.
struct Letterbox {
    float ratio = 0.0f;
    int width = 0;
    int height = 0;
    int wStart = 0;
    int hStart = 0;
};

// Letterbox geometry of a cols x rows image on a canvasW x canvasH canvas. The ratio is
// taken in double and stored as float; the scaled size is the float product truncated
// toward zero, kept between 1 and the canvas size; the image is centred (offsets
// truncated toward zero).
QUARROW_EXPORT Letterbox letterboxGeometry(int cols, int rows, int canvasW, int canvasH);

// Letterboxes an 8-bit BGR image and writes the network input: canvasH x canvasW x 3
// floats, RGB, interleaved, values 0 to 255, bit-identical to resizing into a fresh image,
// copying it onto a canvas filled with paddingValue (saturated to 0..255) on all three
// channels, converting BGR to RGB, then to float and flattening row by row. scratch is
// kept by the caller for the scaled image (reallocated only when the scaled size
// changes). With borderReady, out already holds the border of this box in this padding
// (written by an earlier call) and only the image region is written.
QUARROW_EXPORT void letterboxToRgbFloat(const cv::Mat& bgr, const Letterbox& box, int paddingValue,
                                        cv::Mat& scratch, int canvasW, int canvasH, float* out,
                                        bool borderReady = false);

// One class of a detection and its score, as the engine gave it.
struct ClassScore {
    int class_ = 0;
    float score = 0.0f;
};

// Runs an object-detection engine: binding 0 the input (batch x H x W x 3 floats, RGB
// 0..255), binding 1 the scores (batch x candidates x classes), binding 2 the boxes
// (4 values per candidate: x1, y1, x2, y2 in canvas pixels). One model serves one thread
// at a time.
class QUARROW_EXPORT DetectModel : public BaseModel {
  public:
    // Loads the engine at modelPath on GPU 0 and allocates every buffer for its full
    // batch. Throws QuarrowError when the engine cannot be loaded ("ret == 0") or its
    // binding shapes are unusable.
    DetectModel(const std::string& modelPath, float scoreThres, float iouThres);
    ~DetectModel() override;

    // Detects objects in imgs (8-bit 3-channel BGR, any size; empty ones are skipped).
    // outBoxes gets one list per non-empty image in order, then empty lists up to the
    // engine's batch; boxes are in source-image pixels, highest score first, label empty.
    // More images than the batch run in successive batches; the images of a batch whose
    // engine run fails get empty lists. With no non-empty image outBoxes is left as it
    // was. Returns 0.
    int predictPadding(std::vector<cv::Mat> imgs, std::vector<std::vector<ObjBox>>& outBoxes,
                       int paddingValue);
    // The same detections, and classScores gets one entry per box of outBoxes (same lists,
    // same order): its best topClasses classes (at most the engine's class count), highest
    // score first; equal scores keep the lower class, NaN is never taken, so the first
    // entry is the box's own class_ and score. topClasses below 1 counts as 1.
    // classScores is replaced whenever outBoxes is.
    int predictPadding(std::vector<cv::Mat> imgs, std::vector<std::vector<ObjBox>>& outBoxes,
                       int paddingValue, int topClasses,
                       std::vector<std::vector<std::vector<ClassScore>>>& classScores);

    // The number of classes the engine scores, read from its score binding.
    int classCount() const { return m_classNum; }

  private:
    // Device memory released on destruction; not copyable.
    class DeviceBuffer {
      public:
        DeviceBuffer() = default;
        ~DeviceBuffer();
        DeviceBuffer(const DeviceBuffer&) = delete;
        DeviceBuffer& operator=(const DeviceBuffer&) = delete;
        // Allocates count floats; false when the runtime refuses.
        bool allocate(size_t count);
        float* get() const { return m_ptr; }

      private:
        float* m_ptr = nullptr;
    };

    int setSize();
    // Letterboxes images[first .. first + count) into input slots 0 .. count - 1.
    void fillInput(const std::vector<const cv::Mat*>& images, size_t first, size_t count,
                   int paddingValue);
    // Where the input slots are filled: the input binding itself where device memory is
    // host memory, else the host buffer that extractFeature uploads.
    float* inputSlots() {
        return platform::kDeviceMemoryIsHost ? m_imageDataCuda.get() : m_imageData.data();
    }
    // Uploads count slots and runs the engine; returns the runner's status.
    int extractFeature(int count);
    // Decodes count slots whose letterbox entries start at first; appends one list each,
    // and to classScores (when given) the best topClasses classes of each box.
    int predict(size_t first, int count, std::vector<std::vector<ObjBox>>& outBoxes, int topClasses,
                std::vector<std::vector<std::vector<ClassScore>>>* classScores);
    // Both predictPadding calls; classScores is null for the plain one.
    int run(std::vector<cv::Mat>& imgs, std::vector<std::vector<ObjBox>>& outBoxes,
            int paddingValue, int topClasses,
            std::vector<std::vector<std::vector<ClassScore>>>* classScores);

    // Declared first so that it is destroyed last, after the buffers, as on teardown of
    // the real runtime: buffers, then stream, context, engine and runtime.
    CudaPredictor m_predictor;
    int m_outputNum = 0;
    int m_classNum = 0;
    int m_boxNum = 0;
    float m_scoreThres = 0.0f;
    float m_iouThres = 0.0f;
    // Scale of the last letterboxed image; each image's own scale is in m_ratios.
    float m_ratioH = 0.0f;
    float m_ratioW = 0.0f;
    // Per non-empty image of the current call, in order.
    std::vector<int> m_hStarts;
    std::vector<int> m_wStarts;
    std::vector<float> m_ratios;

    // Element counts for the engine's full batch.
    size_t m_inputCount = 0;
    size_t m_scoreCount = 0;
    size_t m_boxCount = 0;
    DeviceBuffer m_scoreCuda;
    DeviceBuffer m_boxCuda;
    DeviceBuffer m_imageDataCuda;
    std::vector<float> m_score;
    std::vector<float> m_box;
    // What the border of each input slot holds, so that it is written only when it changes.
    struct SlotBorder {
        Letterbox box;
        uchar pad = 0;
        bool ready = false;
    };

    // Host input for the full batch and the scaled image, kept between calls.
    std::vector<float> m_imageData;
    cv::Mat m_scaled;
    std::vector<SlotBorder> m_borders;
};

}  // namespace quarrow
