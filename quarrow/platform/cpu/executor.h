#pragma once

// What an execution context runs once its batch and buffers have been checked. Internal.

#include <memory>
#include <string>
#include <vector>

#include <quarrow/platform/cpu/engine_file.h>

namespace quarrow {
namespace cpu {
namespace detail {

class Executor {
  public:
    virtual ~Executor() = default;
    // bindings: one buffer per binding, each at least its binding's full size (checked by
    // the caller); 1 <= batch <= max batch. False with a reason on failure.
    virtual bool run(int batch, void** bindings, std::string& error) = 0;
};

// Writes recorded set k % count on call k.
std::unique_ptr<Executor> makeRecordedExecutor(std::shared_ptr<const EngineDesc> desc);

// Builds a network instance of its own from the engine's ONNX bytes; null with a reason
// when OpenCV cannot load them.
std::unique_ptr<Executor> makeOnnxExecutor(std::shared_ptr<const EngineDesc> desc,
                                           std::string& error);

// Items per binding buffer for a batch: the element count of one item times batch.
size_t batchElements(const EngineDesc& desc, const BindingDesc& binding, int batch);

}  // namespace detail
}  // namespace cpu
}  // namespace quarrow
