#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include <quarrow/export.h>
#include <quarrow/platform/platform.h>

namespace quarrow {

// Layout of a network input: HWC interleaves the channels of each pixel, row by row;
// CHW is planar (all of channel 0, then channel 1, then channel 2).
enum NetworkInputType {
    HWC = 0,
    CHW = 1,
};

// Serialises the creation and destruction of runtime objects across all runners.
QUARROW_EXPORT extern std::mutex mtx;

// One binding of a loaded engine, as a run over the engine's full batch sees its buffer.
struct EngineBinding {
    std::string name;
    bool isInput = false;
    bool isFloat = false;  // 32-bit float
    // The buffer's shape at the full batch, batch first: an implicit-batch engine's max
    // batch is put in front of its dims, a dynamic batch (-1) becomes the profile's
    // largest. Any other -1 is a dynamic dimension the runner does not resolve.
    std::vector<int> dims;
};

// Loads one serialized engine on one GPU and runs synchronous batched inference over
// device buffers that the calling model owns. Statuses: 0 success, negative on failure.
//
// An explicit-batch engine runs its whole batch with executeV2 (a dynamic batch is first
// set to the batch of the call); an implicit-batch engine runs the call's batch with
// execute. The size queries read the dims of the full batch (see EngineBinding).
class QUARROW_EXPORT CudaPredictor {
  public:
    CudaPredictor();
    ~CudaPredictor();
    CudaPredictor(const CudaPredictor&) = delete;
    CudaPredictor& operator=(const CudaPredictor&) = delete;

    int init(std::string path, int deviceID, bool verbose);

    int getSizeYolo(int& batch, int& inputSizeC, int& inputSizeH, int& inputSizeW, int& outputNum,
                    int& classNum, int& boxNum);
    int getSize(int& batch, int& inputSizeC, int& inputSizeH, int& inputSizeW, int& outputDim1,
                int& outputDim2, int& outputDim3, NetworkInputType networkInputType);
    int getSizeVehicle(int& batch, int& inputSizeC, int& inputSizeH, int& inputSizeW,
                       int& outputDim1, int& outputDim2, int& outputDim3);

    // buffers: one device pointer per binding, input first; passed through unchanged.
    // batch: the images in the input buffer, 1 to the engine's full batch (-1 otherwise).
    int infer(std::vector<void*>& buffers, int batch);

    // The engine's bindings in binding order, for the models' checks; empty before a
    // successful init. Returns 0.
    int getBindings(std::vector<EngineBinding>& bindings) const;

  private:
    int loadModel(const std::string& path);
    int prepare();
    // Reads the bindings once the context exists; a dynamic batch is set to its largest.
    void describeBindings();
    // The dims the size queries read: batch first, as the full batch sees them.
    nvinfer1::Dims queryDims(int index) const;
    // Sets every dynamic-batch input to batch items.
    bool setBatch(int batch);

    nvinfer1::IRuntime* m_runtime;
    nvinfer1::ICudaEngine* m_engine;
    nvinfer1::IExecutionContext* m_context;
    cudaStream_t m_stream;

    std::vector<EngineBinding> m_bindings;
    // Per binding: the engine's own dims and the full-batch dims the size queries read.
    std::vector<nvinfer1::Dims> m_engineDims;
    std::vector<nvinfer1::Dims> m_fullDims;
    bool m_implicitBatch = false;
    bool m_dynamicBatch = false;
    // Items a run may hold: the implicit batch limit, d[0], or the profile's largest batch.
    int m_maxBatch = 0;
    // The batch the dynamic inputs are currently set to (0: not set).
    int m_setBatch = 0;
};

// Common base of the network models: input geometry, layout, optional mean image and the
// preprocessing every model applies to every image.
class QUARROW_EXPORT BaseModel {
  public:
    BaseModel(NetworkInputType inputType, std::string meanFile);
    virtual ~BaseModel();
    BaseModel(const BaseModel&) = delete;
    BaseModel& operator=(const BaseModel&) = delete;

    // Width first, then height.
    int getInputSize(int& inputW, int& inputH);
    // Appends one image's network input values to imageData; img is not modified.
    int imagePreprocess(cv::Mat& img, std::vector<float>& imageData);
    // Loads the mean image if one is configured and not yet loaded; true only when this
    // call loaded it.
    bool readMeanImageFile();

  protected:
    // Stretches a float image to size and writes it into data (replaced) in m_inputType.
    void imageResize(const cv::Mat& src, cv::Size size, std::vector<float>& data);

    // Filled by the derived model's constructor from its engine's binding shapes.
    int m_inputSizeH = 0;
    int m_inputSizeW = 0;
    int m_inputSizeC = 0;
    int m_batch = 0;
    NetworkInputType m_inputType;
    std::string m_MeanFile;
    // m_inputSizeH x m_inputSizeW x m_inputSizeC floats in file order; owned, array new.
    float* m_meanFileData;

  private:
    // Number of floats in m_meanFileData once loaded.
    std::size_t m_meanFileCount = 0;
};

}  // namespace quarrow
