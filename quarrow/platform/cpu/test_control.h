#pragma once

// Test hooks of the CPU platform layer: fault injection and live-object counters.
// Not installed; host applications have no use for it.

#include <cstddef>
#include <cstdint>
#include <vector>

#include <quarrow/export.h>

namespace quarrow {
namespace cpu {
namespace test {

struct LiveCounts {
    long deviceAllocations = 0;
    long streams = 0;
    long runtimes = 0;
    long engines = 0;
    long contexts = 0;
};

// Back to the defaults: one device, no pending faults. Live counters are not touched.
QUARROW_EXPORT void reset();
// 0 makes cudaGetDeviceCount fail with cudaErrorNoDevice.
QUARROW_EXPORT void setDeviceCount(int count);
// Each makes the next such call, on any thread, fail once.
QUARROW_EXPORT void failNextRuntimeCreation();
QUARROW_EXPORT void failNextContextCreation();
QUARROW_EXPORT void failNextStreamCreation();
QUARROW_EXPORT void failNextStreamSynchronize();
QUARROW_EXPORT void failNextExecute();
QUARROW_EXPORT void failNextMalloc();

QUARROW_EXPORT LiveCounts liveCounts();
// Bytes held by live device allocations.
QUARROW_EXPORT size_t liveDeviceBytes();

// What the most recent execute() of any context received while capture is on: the batch
// size and a copy of every input binding's full buffer. Also recorded for an execute that
// failed after its buffers were checked. Capture is off by default, so that executes copy
// nothing and take no process-wide lock; a test turns it on before the runs it inspects.
struct ExecuteRecord {
    int32_t batch = 0;
    std::vector<std::vector<float>> inputs;
};
QUARROW_EXPORT void captureExecuteInputs(bool on);
QUARROW_EXPORT ExecuteRecord lastExecute();
// Number of execute() calls made so far, successful or not, by all contexts.
QUARROW_EXPORT long executeCount();

}  // namespace test
}  // namespace cpu
}  // namespace quarrow
