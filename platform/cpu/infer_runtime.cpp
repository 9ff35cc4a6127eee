// CPU stand-ins for the TensorRT runtime, engine and execution context, and the
// recorded executor.

#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include <quarrow/platform/cpu/NvInfer.h>
#include <quarrow/platform/cpu/cpu_state.h>
#include <quarrow/platform/cpu/engine_file.h>
#include <quarrow/platform/cpu/executor.h>

namespace quarrow {
namespace cpu {
namespace detail {

size_t batchElements(const EngineDesc& desc, const BindingDesc& binding, int batch) {
    size_t count = 0;
    std::string unused;
    elementCount(binding.dims, count, unused);  // validated when the engine was parsed
    if (desc.implicitBatch) {
        return count;
    }
    return count / static_cast<size_t>(desc.maxBatchSize) * static_cast<size_t>(batch);
}

namespace {

using Severity = nvinfer1::ILogger::Severity;

void logError(nvinfer1::ILogger* logger, const std::string& message) {
    if (logger != nullptr) {
        logger->log(Severity::kERROR, message.c_str());
    }
}

// No exception crosses the runtime's interface (out of memory, OpenCV errors): it
// becomes one kERROR line and the call's failure value.
template <typename R, typename F>
R guarded(nvinfer1::ILogger* logger, const char* what, R failure, F&& body) {
    try {
        return body();
    } catch (const std::exception& e) {
        logError(logger, std::string(what) + ": " + e.what());
    } catch (...) {
        logError(logger, std::string(what) + ": unknown exception");
    }
    return failure;
}

class RecordedExecutor : public Executor {
  public:
    explicit RecordedExecutor(std::shared_ptr<const EngineDesc> desc) : m_desc(std::move(desc)) {}

    bool run(int /*batch*/, void** bindings, std::string& /*error*/) override {
        const RecordedOutputs& set = m_desc->recorded[m_calls % m_desc->recorded.size()];
        ++m_calls;
        size_t t = 0;
        for (size_t i = 0; i < m_desc->bindings.size(); ++i) {
            if (m_desc->bindings[i].isInput) {
                continue;
            }
            const std::vector<float>& tensor = set.tensors[t++];
            std::memcpy(bindings[i], tensor.data(), tensor.size() * sizeof(float));
        }
        return true;
    }

  private:
    std::shared_ptr<const EngineDesc> m_desc;
    size_t m_calls = 0;
};

class ExecutionContext : public nvinfer1::IExecutionContext {
  public:
    ExecutionContext(std::shared_ptr<const EngineDesc> desc, std::unique_ptr<Executor> executor,
                     nvinfer1::ILogger* logger)
        : m_desc(std::move(desc)), m_executor(std::move(executor)), m_logger(logger) {
        ++state().contexts;
    }

    bool execute(int32_t batchSize, void** bindings) override {
        ++state().executes;
        return guarded(m_logger, "execute", false, [&] { return run(batchSize, bindings); });
    }

    void destroy() override { delete this; }

  private:
    ~ExecutionContext() override { --state().contexts; }

    bool run(int32_t batchSize, void** bindings) {
        const EngineDesc& desc = *m_desc;
        if (batchSize < 1 || batchSize > desc.maxBatchSize) {
            logError(m_logger, "execute: batch size " + std::to_string(batchSize) +
                                   " is outside 1.." + std::to_string(desc.maxBatchSize));
            return false;
        }
        if (bindings == nullptr) {
            logError(m_logger, "execute: the bindings array is null");
            return false;
        }
        m_inputs.clear();
        for (size_t i = 0; i < desc.bindings.size(); ++i) {
            const BindingDesc& b = desc.bindings[i];
            size_t count = 0;
            std::string unused;
            elementCount(b.dims, count, unused);
            // The buffers are the caller's device allocations and must hold the full batch.
            if (!deviceRangeValid(bindings[i], count * sizeof(float))) {
                logError(m_logger, "execute: the buffer of binding " + std::to_string(i) + " ('" +
                                       b.name + "') is not a device allocation of at least " +
                                       std::to_string(count * sizeof(float)) + " bytes");
                return false;
            }
            if (b.isInput) {
                m_inputs.push_back({static_cast<const float*>(bindings[i]), count});
            }
        }
        recordExecute(batchSize, m_inputs);
        if (takeFault(state().failExecute)) {
            logError(m_logger, "execute: injected failure");
            return false;
        }
        std::string error;
        if (!m_executor->run(batchSize, bindings, error)) {
            logError(m_logger, "execute: " + error);
            return false;
        }
        return true;
    }

    std::shared_ptr<const EngineDesc> m_desc;
    std::unique_ptr<Executor> m_executor;
    nvinfer1::ILogger* m_logger;
    std::vector<InputSpan> m_inputs;
};

class CudaEngine : public nvinfer1::ICudaEngine {
  public:
    CudaEngine(std::shared_ptr<const EngineDesc> desc, nvinfer1::ILogger* logger)
        : m_desc(std::move(desc)), m_logger(logger) {
        ++state().engines;
    }

    int32_t getNbBindings() const override { return static_cast<int32_t>(m_desc->bindings.size()); }

    int32_t getBindingIndex(const char* name) const override {
        if (name == nullptr) {
            return -1;
        }
        for (size_t i = 0; i < m_desc->bindings.size(); ++i) {
            if (m_desc->bindings[i].name == name) {
                return static_cast<int32_t>(i);
            }
        }
        return -1;
    }

    const char* getBindingName(int32_t index) const override {
        return valid(index) ? m_desc->bindings[index].name.c_str() : nullptr;
    }

    nvinfer1::Dims getBindingDimensions(int32_t index) const override {
        if (!valid(index)) {
            nvinfer1::Dims none{};
            none.nbDims = -1;
            return none;
        }
        return m_desc->bindings[index].dims;
    }

    nvinfer1::DataType getBindingDataType(int32_t /*index*/) const override {
        return nvinfer1::DataType::kFLOAT;
    }

    bool bindingIsInput(int32_t index) const override {
        return valid(index) && m_desc->bindings[index].isInput;
    }

    int32_t getMaxBatchSize() const override { return m_desc->maxBatchSize; }

    bool hasImplicitBatchDimension() const override { return m_desc->implicitBatch; }

    nvinfer1::IExecutionContext* createExecutionContext() override {
        return guarded(m_logger, "createExecutionContext",
                       static_cast<nvinfer1::IExecutionContext*>(nullptr),
                       [&] { return createContext(); });
    }

    void destroy() override { delete this; }

  private:
    ~CudaEngine() override { --state().engines; }

    nvinfer1::IExecutionContext* createContext() {
        if (takeFault(state().failContext)) {
            logError(m_logger, "createExecutionContext: injected failure");
            return nullptr;
        }
        std::unique_ptr<Executor> executor;
        if (m_desc->kind == ExecutorKind::kRecorded) {
            executor = makeRecordedExecutor(m_desc);
        } else {
            std::string error;
            executor = makeOnnxExecutor(m_desc, error);
            if (!executor) {
                logError(m_logger, "createExecutionContext: " + error);
                return nullptr;
            }
        }
        return new ExecutionContext(m_desc, std::move(executor), m_logger);
    }

    bool valid(int32_t index) const {
        return index >= 0 && static_cast<size_t>(index) < m_desc->bindings.size();
    }

    std::shared_ptr<const EngineDesc> m_desc;
    nvinfer1::ILogger* m_logger;
};

class Runtime : public nvinfer1::IRuntime {
  public:
    explicit Runtime(nvinfer1::ILogger* logger) : m_logger(logger) { ++state().runtimes; }

    nvinfer1::ICudaEngine* deserializeCudaEngine(const void* blob, std::size_t size,
                                                 nvinfer1::IPluginFactory* /*factory*/) override {
        return guarded(m_logger, "deserializeCudaEngine",
                       static_cast<nvinfer1::ICudaEngine*>(nullptr),
                       [&] { return deserialize(blob, size); });
    }

    void destroy() override { delete this; }

  private:
    ~Runtime() override { --state().runtimes; }

    nvinfer1::ICudaEngine* deserialize(const void* blob, std::size_t size) {
        auto desc = std::make_shared<EngineDesc>();
        std::string error;
        if (!parseEngine(blob, size, *desc, error)) {
            logError(m_logger, "deserializeCudaEngine: " + error);
            return nullptr;
        }
        if (desc->kind == ExecutorKind::kOnnx) {
            // Load the network once now, so that a broken model fails here and not at the
            // first context.
            if (!makeOnnxExecutor(desc, error)) {
                logError(m_logger, "deserializeCudaEngine: " + error);
                return nullptr;
            }
        }
        return new CudaEngine(std::move(desc), m_logger);
    }

    nvinfer1::ILogger* m_logger;
};

}  // namespace

std::unique_ptr<Executor> makeRecordedExecutor(std::shared_ptr<const EngineDesc> desc) {
    return std::make_unique<RecordedExecutor>(std::move(desc));
}

}  // namespace detail
}  // namespace cpu
}  // namespace quarrow

void* nvinfer1::createInferRuntime_INTERNAL(void* logger, int32_t version) {
    using namespace quarrow::cpu::detail;
    auto* log = static_cast<nvinfer1::ILogger*>(logger);
    if (log == nullptr) {
        return nullptr;
    }
    if (version / 1000 != NV_TENSORRT_MAJOR) {
        logError(log, "createInferRuntime: version code " + std::to_string(version) +
                          " is not of major version " + std::to_string(NV_TENSORRT_MAJOR));
        return nullptr;
    }
    if (takeFault(state().failRuntime)) {
        logError(log, "createInferRuntime: injected failure");
        return nullptr;
    }
    return guarded(log, "createInferRuntime", static_cast<void*>(nullptr), [&] {
        return static_cast<void*>(static_cast<nvinfer1::IRuntime*>(new Runtime(log)));
    });
}
