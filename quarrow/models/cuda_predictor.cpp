// The engine runner. The runtime calls that differ between API generations are in
// quarrow/platform/runtime_calls.h; this file names none of them directly.

#include <quarrow/models/base_model.h>

#include <algorithm>
#include <fstream>

#include <quarrow/models/logging.h>
#include <quarrow/platform/runtime_calls.h>

namespace quarrow {

namespace {

// Output extents that read as 0 or less (absent trailing dimensions) count as 1.
int clampExtent(int value) {
    return value <= 0 ? 1 : value;
}

// What the runtime returns for an index it does not know.
nvinfer1::Dims invalidDims() {
    nvinfer1::Dims d{};
    d.nbDims = -1;
    return d;
}

int usedDims(const nvinfer1::Dims& d) {
    return std::min(std::max(d.nbDims, 0), static_cast<int>(nvinfer1::Dims::MAX_DIMS));
}

}  // namespace

CudaPredictor::CudaPredictor()
    : m_runtime(nullptr), m_engine(nullptr), m_context(nullptr), m_stream(nullptr) {}

CudaPredictor::~CudaPredictor() {
    // The stream is released outside the lock; the runtime objects under it, context
    // first, runtime last.
    if (m_stream) {
        cudaStreamDestroy(m_stream);
    }
    std::lock_guard<std::mutex> lock(mtx);
    if (m_context) {
        platform::release(m_context);
    }
    if (m_engine) {
        platform::release(m_engine);
    }
    if (m_runtime) {
        platform::release(m_runtime);
    }
}

int CudaPredictor::init(std::string path, int deviceID, bool verbose) {
    (void)verbose;  // accepted for callers' sake; it changes nothing
    int countGpus = 0;
    cudaGetDeviceCount(&countGpus);  // a failing call leaves 0
    if (deviceID > countGpus - 1) {
        return -1;
    }

    std::lock_guard<std::mutex> lock(mtx);
    cudaSetDevice(deviceID);
    // The sink outlives every runtime: it is created here once and kept until exit.
    Logger& logger = getLogger();
    // Engines that use the standard plug-ins find them registered before they load.
    platform::registerPlugins(logger);
    m_runtime = nvinfer1::createInferRuntime(logger);
    if (!m_runtime) {
        return -2;
    }
    const int ret = loadModel(path);
    if (ret != 0) {
        return ret;
    }
    return prepare();
}

int CudaPredictor::loadModel(const std::string& path) {
    std::ifstream file(path, std::ios::in | std::ios::binary);
    if (!file.is_open()) {
        return -3;
    }
    // The seek position gives the size, but bytes are read in chunks up to it or to the
    // end of the stream, whichever comes first: a directory opens and reports a huge end
    // position while holding no bytes. A stream whose end is unknown or zero (a pipe,
    // /dev/zero) gives no bytes at all.
    std::vector<char> buffer;
    if (file.good()) {
        file.seekg(0, std::ios::end);
        const std::streamoff end = file.tellg();
        file.seekg(0, std::ios::beg);
        const std::size_t size = end > 0 ? static_cast<std::size_t>(end) : 0;
        constexpr std::size_t kChunk = std::size_t(1) << 20;
        std::size_t used = 0;
        while (used < size && file) {
            const std::size_t want = std::min(kChunk, size - used);
            buffer.resize(used + want);
            file.read(buffer.data() + used, static_cast<std::streamsize>(want));
            used += static_cast<std::size_t>(file.gcount());
        }
        buffer.resize(used);
        file.close();
    }
    // The engine keeps no reference to the bytes; the buffer goes when we return.
    m_engine = platform::deserializeEngine(*m_runtime, buffer.data(), buffer.size());
    if (!m_engine) {
        return -5;
    }
    return 0;
}

int CudaPredictor::prepare() {
    m_context = m_engine->createExecutionContext();
    if (!m_context) {
        return -7;
    }
    if (cudaStreamCreate(&m_stream) != cudaSuccess) {
        m_stream = nullptr;  // nothing to release later
        return -8;
    }
    describeBindings();
    return 0;
}

void CudaPredictor::describeBindings() {
    const int count = std::max(platform::bindingCount(*m_engine), 0);
    m_implicitBatch = platform::implicitBatch(*m_engine);
    m_bindings.assign(static_cast<size_t>(count), EngineBinding());
    m_engineDims.assign(static_cast<size_t>(count), invalidDims());
    int firstInput = -1;
    for (int i = 0; i < count; ++i) {
        EngineBinding& b = m_bindings[i];
        const char* name = platform::bindingName(*m_engine, i);
        b.name = name != nullptr ? name : "";
        b.isInput = platform::isInput(*m_engine, i);
        b.isFloat = platform::isFloat(*m_engine, i);
        m_engineDims[i] = platform::engineDims(*m_engine, i);
        if (b.isInput && firstInput < 0) {
            firstInput = i;
        }
    }
    const bool firstHasBatch = firstInput >= 0 && m_engineDims[firstInput].nbDims >= 1;
    m_dynamicBatch = !m_implicitBatch && firstHasBatch && m_engineDims[firstInput].d[0] == -1;
    if (m_implicitBatch) {
        m_maxBatch = platform::implicitMaxBatch(*m_engine);
    } else if (m_dynamicBatch) {
        m_maxBatch = platform::profileMax(*m_engine, firstInput).d[0];
    } else {
        m_maxBatch = firstHasBatch ? m_engineDims[firstInput].d[0] : 0;
    }
    // Outputs of a dynamic batch take their shapes from the inputs: read them at the
    // largest batch, which is what the models allocate for.
    const bool resolved = m_dynamicBatch && m_maxBatch > 0 && setBatch(m_maxBatch);

    m_fullDims.assign(static_cast<size_t>(count), invalidDims());
    for (int i = 0; i < count; ++i) {
        const nvinfer1::Dims& engine = m_engineDims[i];
        nvinfer1::Dims full = engine;
        if (m_implicitBatch) {
            // Batch first; an eighth dimension has no room left and drops out.
            full.nbDims = std::min(engine.nbDims + 1, static_cast<int>(nvinfer1::Dims::MAX_DIMS));
            full.d[0] = m_maxBatch;
            for (int j = 1; j < nvinfer1::Dims::MAX_DIMS; ++j) {
                full.d[j] = engine.d[j - 1];
            }
        } else if (resolved) {
            full = platform::contextDims(*m_context, *m_engine, i);
        } else if (m_dynamicBatch && engine.nbDims >= 1 && engine.d[0] == -1) {
            full.d[0] = m_maxBatch;
        }
        m_fullDims[i] = full;

        // The shape the models check: batch first, and -1 kept where the engine has a
        // dynamic dimension other than the batch.
        std::vector<int>& dims = m_bindings[i].dims;
        dims.clear();
        if (m_implicitBatch) {
            dims.push_back(m_maxBatch);
            dims.insert(dims.end(), engine.d, engine.d + usedDims(engine));
            continue;
        }
        for (int j = 0; j < usedDims(engine); ++j) {
            const bool open = engine.d[j] == -1 && (j > 0 || !m_dynamicBatch);
            dims.push_back(open ? -1 : (j < full.nbDims ? full.d[j] : -1));
        }
    }
}

bool CudaPredictor::setBatch(int batch) {
    for (size_t i = 0; i < m_bindings.size(); ++i) {
        const nvinfer1::Dims& engine = m_engineDims[i];
        if (!m_bindings[i].isInput || engine.nbDims < 1 || engine.d[0] != -1) {
            continue;
        }
        nvinfer1::Dims dims = engine;
        dims.d[0] = batch;
        // Other open dimensions (which the models refuse) take the profile's largest, so
        // that the output shapes can still be read.
        if (std::find(engine.d + 1, engine.d + usedDims(engine), -1) !=
            engine.d + usedDims(engine)) {
            const nvinfer1::Dims largest = platform::profileMax(*m_engine, static_cast<int>(i));
            for (int j = 1; j < usedDims(engine) && j < largest.nbDims; ++j) {
                if (engine.d[j] == -1) {
                    dims.d[j] = largest.d[j];
                }
            }
        }
        if (!platform::setInputDims(*m_context, *m_engine, static_cast<int>(i), dims)) {
            m_setBatch = 0;
            return false;
        }
    }
    m_setBatch = batch;
    return true;
}

nvinfer1::Dims CudaPredictor::queryDims(int index) const {
    if (index < 0 || static_cast<size_t>(index) >= m_fullDims.size()) {
        nvinfer1::Dims none{};
        none.nbDims = -1;
        return none;
    }
    return m_fullDims[index];
}

int CudaPredictor::getSizeYolo(int& batch, int& inputSizeC, int& inputSizeH, int& inputSizeW,
                               int& outputNum, int& classNum, int& boxNum) {
    const nvinfer1::Dims d0 = queryDims(0);
    const nvinfer1::Dims d1 = queryDims(1);
    const nvinfer1::Dims d2 = queryDims(2);
    batch = d0.d[0];
    inputSizeH = d0.d[1];
    inputSizeW = d0.d[2];
    inputSizeC = d0.d[3];
    outputNum = d1.d[1];
    classNum = d1.d[2];
    boxNum = d2.d[3];
    return 0;
}

int CudaPredictor::getSize(int& batch, int& inputSizeC, int& inputSizeH, int& inputSizeW,
                           int& outputDim1, int& outputDim2, int& outputDim3,
                           NetworkInputType networkInputType) {
    const nvinfer1::Dims d0 = queryDims(0);
    const nvinfer1::Dims d1 = queryDims(1);
    batch = d0.d[0];
    if (networkInputType == HWC) {
        inputSizeH = d0.d[1];
        inputSizeW = d0.d[2];
        inputSizeC = d0.d[3];
    } else {
        inputSizeC = d0.d[1];
        inputSizeH = d0.d[2];
        inputSizeW = d0.d[3];
    }
    outputDim1 = d1.d[1];
    outputDim2 = clampExtent(d1.d[2]);
    outputDim3 = clampExtent(d1.d[3]);
    return 0;
}

int CudaPredictor::getSizeVehicle(int& batch, int& inputSizeC, int& inputSizeH, int& inputSizeW,
                                  int& outputDim1, int& outputDim2, int& outputDim3) {
    // This layout has no batch dimension: an implicit-batch engine's own dims, one item of
    // its batch limit; any other engine is read as one item.
    const bool implicit = m_implicitBatch;
    const nvinfer1::Dims none = queryDims(-1);
    const nvinfer1::Dims d0 = implicit && !m_engineDims.empty() ? m_engineDims[0] : queryDims(0);
    const nvinfer1::Dims d1 = implicit && m_engineDims.size() > 1 ? m_engineDims[1]
                              : implicit                          ? none
                                                                  : queryDims(1);
    batch = implicit ? m_maxBatch : 1;
    inputSizeC = d0.d[0];
    inputSizeH = d0.d[1];
    inputSizeW = d0.d[2];
    outputDim1 = d1.d[0];
    outputDim2 = clampExtent(d1.d[1]);
    outputDim3 = clampExtent(d1.d[2]);
    return 0;
}

int CudaPredictor::getBindings(std::vector<EngineBinding>& bindings) const {
    bindings = m_bindings;
    return 0;
}

int CudaPredictor::infer(std::vector<void*>& buffers, int batch) {
    // The runtime reads one pointer per binding: a shorter list would be read past its end.
    if (buffers.size() != m_bindings.size()) {
        return -1;
    }
    if (!m_implicitBatch) {
        // executeV2 runs the engine's shapes whatever the batch; one the engine cannot
        // hold is refused here, as execute refuses it for an implicit batch.
        if (batch < 1 || batch > m_maxBatch) {
            return -1;
        }
        if (m_dynamicBatch && batch != m_setBatch && !setBatch(batch)) {
            return -1;
        }
    }
    if (!platform::execute(*m_context, m_implicitBatch, batch, buffers.data())) {
        return -1;
    }
    if (cudaStreamSynchronize(m_stream) != cudaSuccess) {
        return -2;
    }
    return 0;
}

}  // namespace quarrow
