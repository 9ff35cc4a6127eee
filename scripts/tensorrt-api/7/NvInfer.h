#pragma once
// Compile-only declarations shaped like the TensorRT 7.2 runtime API (see ../README.md).

#include <cstddef>
#include <cstdint>

#include "NvInferVersion.h"

#define NV_TENSORRT_VERSION \
    ((NV_TENSORRT_MAJOR * 1000) + (NV_TENSORRT_MINOR * 100) + NV_TENSORRT_PATCH)

namespace nvinfer1 {

enum class DimensionType : int32_t { kSPATIAL = 0, kCHANNEL = 1, kINDEX = 2, kSEQUENCE = 3 };

class Dims {
  public:
    static const int32_t MAX_DIMS = 8;
    int32_t nbDims;
    int32_t d[MAX_DIMS];
    [[deprecated("the dimension types are not used")]] DimensionType type[MAX_DIMS];
};

// Inline constructors that touch the deprecated member: a header that is not a system
// include fails a -Werror build here.
class Dims2 : public Dims {
  public:
    Dims2() {
        nbDims = 2;
        d[0] = d[1] = 0;
        type[0] = type[1] = DimensionType::kSPATIAL;
    }
};

enum class DataType : int32_t { kFLOAT = 0, kHALF = 1, kINT8 = 2, kINT32 = 3, kBOOL = 4 };
enum class OptProfileSelector : int32_t { kMIN = 0, kOPT = 1, kMAX = 2 };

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

class IPluginFactory;

class IExecutionContext {
  public:
    virtual bool execute(int batchSize, void** bindings) noexcept = 0;
    virtual bool executeV2(void** bindings) noexcept = 0;
    virtual bool setBindingDimensions(int bindingIndex, Dims dimensions) noexcept = 0;
    virtual Dims getBindingDimensions(int bindingIndex) const noexcept = 0;
    virtual bool allInputDimensionsSpecified() const noexcept = 0;
    virtual void destroy() noexcept = 0;

  protected:
    virtual ~IExecutionContext() noexcept {}
};

class ICudaEngine {
  public:
    virtual int getNbBindings() const noexcept = 0;
    virtual const char* getBindingName(int bindingIndex) const noexcept = 0;
    virtual Dims getBindingDimensions(int bindingIndex) const noexcept = 0;
    virtual DataType getBindingDataType(int bindingIndex) const noexcept = 0;
    virtual bool bindingIsInput(int bindingIndex) const noexcept = 0;
    virtual int getMaxBatchSize() const noexcept = 0;
    virtual bool hasImplicitBatchDimension() const noexcept = 0;
    virtual Dims getProfileDimensions(int bindingIndex, int profileIndex,
                                      OptProfileSelector select) const noexcept = 0;
    virtual IExecutionContext* createExecutionContext() noexcept = 0;
    virtual void destroy() noexcept = 0;

  protected:
    virtual ~ICudaEngine() {}
};

class IRuntime {
  public:
    virtual ICudaEngine* deserializeCudaEngine(const void* blob, std::size_t size,
                                               IPluginFactory* pluginFactory) noexcept = 0;
    virtual void destroy() noexcept = 0;

  protected:
    virtual ~IRuntime() {}
};

}  // namespace nvinfer1

extern "C" void* createInferRuntime_INTERNAL(void* logger, int version);

namespace nvinfer1 {
namespace {
inline IRuntime* createInferRuntime(ILogger& logger) {
    return static_cast<IRuntime*>(createInferRuntime_INTERNAL(&logger, NV_TENSORRT_VERSION));
}
}  // namespace
}  // namespace nvinfer1
