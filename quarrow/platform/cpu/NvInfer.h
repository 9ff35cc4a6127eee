#pragma once

// CPU stand-in for the subset of the TensorRT 7.2 C++ API that the engine runner uses.
// Same names and signatures, so the runner and the models compile unchanged against the
// real runtime. Objects are created by the library and released with destroy(); their
// destructors are not public, as in the real API.
//
// Batch semantics are those of the real runtime. An implicit-batch engine's bindings have
// no batch dimension; it runs with execute(batch) for 1 <= batch <= getMaxBatchSize(). An
// explicit-batch engine carries the batch in d[0], reports getMaxBatchSize() == 1, and
// runs with executeV2 over its whole d[0] (execute(1) does the same; a larger batch is
// refused). A d[0] of -1 is a dynamic batch: the context's input shape is set within the
// optimisation profile before a run.

#include <cstddef>
#include <cstdint>

#include <quarrow/export.h>

#define NV_TENSORRT_MAJOR 7
#define NV_TENSORRT_MINOR 2
#define NV_TENSORRT_PATCH 1
#define NV_TENSORRT_BUILD 0
#define NV_TENSORRT_VERSION \
    ((NV_TENSORRT_MAJOR * 1000) + (NV_TENSORRT_MINOR * 100) + NV_TENSORRT_PATCH)

namespace nvinfer1 {

class Dims {
  public:
    static const int32_t MAX_DIMS = 8;
    int32_t nbDims;
    int32_t d[MAX_DIMS];
};

enum class DataType : int32_t {
    kFLOAT = 0,
    kHALF = 1,
    kINT8 = 2,
    kINT32 = 3,
    kBOOL = 4,
};

class ILogger {
  public:
    enum class Severity : int32_t {
        kINTERNAL_ERROR = 0,
        kERROR = 1,
        kWARNING = 2,
        kINFO = 3,
        kVERBOSE = 4,
    };

    virtual void log(Severity severity, const char* msg) = 0;
    virtual ~ILogger() {}
};

enum class OptProfileSelector : int32_t {
    kMIN = 0,
    kOPT = 1,
    kMAX = 2,
};

class IPluginFactory;

class IExecutionContext {
  public:
    // Implicit batch: runs the first batchSize items synchronously; bindings holds one
    // buffer per binding. Explicit batch: batchSize must be 1 and the whole d[0] runs.
    // Returns false, after one kERROR line, when the batch or a buffer is unusable.
    virtual bool execute(int32_t batchSize, void** bindings) = 0;
    // Explicit batch only: runs the shapes as they are (every input dimension must be
    // specified). False, after one kERROR line, otherwise.
    virtual bool executeV2(void** bindings) = 0;
    // Inputs of an explicit-batch engine: fixed entries must match, dynamic ones (-1) lie
    // within optimisation profile 0. False, after one kERROR line, otherwise.
    virtual bool setBindingDimensions(int32_t bindingIndex, Dims dimensions) = 0;
    // The shapes of this context: inputs as set, outputs resolved from them (-1 where an
    // input dimension they follow is still open). Out of range: nbDims -1.
    virtual Dims getBindingDimensions(int32_t bindingIndex) const = 0;
    virtual bool allInputDimensionsSpecified() const = 0;
    virtual void destroy() = 0;

  protected:
    virtual ~IExecutionContext() {}
};

class ICudaEngine {
  public:
    virtual int32_t getNbBindings() const = 0;
    // -1 when no binding has that name.
    virtual int32_t getBindingIndex(const char* name) const = 0;
    // Null for an index out of range.
    virtual const char* getBindingName(int32_t bindingIndex) const = 0;
    // An index out of range yields nbDims -1 and all d entries 0.
    virtual Dims getBindingDimensions(int32_t bindingIndex) const = 0;
    virtual DataType getBindingDataType(int32_t bindingIndex) const = 0;
    virtual bool bindingIsInput(int32_t bindingIndex) const = 0;
    // The implicit batch limit; 1 for an explicit-batch engine.
    virtual int32_t getMaxBatchSize() const = 0;
    // True when the binding dims carry no batch dimension.
    virtual bool hasImplicitBatchDimension() const = 0;
    virtual int32_t getNbOptimizationProfiles() const = 0;
    // An input's shape limits in a profile (its dims where they are fixed); nbDims -1 for
    // an output, an index out of range or another profile than 0.
    virtual Dims getProfileDimensions(int32_t bindingIndex, int32_t profileIndex,
                                      OptProfileSelector select) const = 0;
    virtual IExecutionContext* createExecutionContext() = 0;
    virtual void destroy() = 0;

  protected:
    virtual ~ICudaEngine() {}
};

class IRuntime {
  public:
    // Returns null, after one kERROR line through the runtime's logger, for a bad blob.
    virtual ICudaEngine* deserializeCudaEngine(const void* blob, std::size_t size,
                                               IPluginFactory* pluginFactory) = 0;
    virtual void destroy() = 0;

  protected:
    virtual ~IRuntime() {}
};

// The logger must stay valid until every object created from the runtime is released.
// Returns null for a null logger or a version code of another major version.
QUARROW_EXPORT void* createInferRuntime_INTERNAL(void* logger, int32_t version);

inline IRuntime* createInferRuntime(ILogger& logger) {
    return static_cast<IRuntime*>(createInferRuntime_INTERNAL(&logger, NV_TENSORRT_VERSION));
}

}  // namespace nvinfer1
