#pragma once

// Process-wide state of the CPU platform layer shared by its sources: fault flags, live
// counters, the device-allocation table and the last execute record. Internal.

#include <atomic>
#include <cstddef>
#include <vector>

namespace quarrow {
namespace cpu {
namespace detail {

struct State {
    std::atomic<int> deviceCount{1};
    std::atomic<bool> failRuntime{false};
    std::atomic<bool> failContext{false};
    std::atomic<bool> failStream{false};
    std::atomic<bool> failSync{false};
    std::atomic<bool> failExecute{false};
    std::atomic<bool> failMalloc{false};

    std::atomic<long> allocations{0};
    std::atomic<long> streams{0};
    std::atomic<long> runtimes{0};
    std::atomic<long> engines{0};
    std::atomic<long> contexts{0};
    std::atomic<long> executes{0};
};

State& state();

// Consumes a pending one-shot fault.
inline bool takeFault(std::atomic<bool>& flag) {
    return flag.exchange(false, std::memory_order_acq_rel);
}

// True when [ptr, ptr + bytes) lies inside one live device allocation.
bool deviceRangeValid(const void* ptr, size_t bytes);

// Copies the input buffers of an execute into the last-execute record, reusing its
// storage so that a call allocates nothing once sizes are stable.
struct InputSpan {
    const float* data;
    size_t count;
};
void recordExecute(int batch, const std::vector<InputSpan>& inputs);

}  // namespace detail
}  // namespace cpu
}  // namespace quarrow
