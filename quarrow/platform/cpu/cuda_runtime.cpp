// CPU stand-ins for the CUDA runtime: tracked aligned allocations, range-checked copies,
// real stream objects, and the test hooks of test_control.h.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include <quarrow/platform/cpu/cpu_state.h>
#include <quarrow/platform/cpu/cuda_runtime_api.h>
#include <quarrow/platform/cpu/test_control.h>

// Work runs synchronously on the CPU, so a stream has no state beyond its identity.
struct CUstream_st {
    int unused = 0;
};

namespace quarrow {
namespace cpu {
namespace detail {

namespace {

constexpr size_t kAlignment = 256;  // what cudaMalloc guarantees

// One mutex guards both containers and liveBytes, which keeps liveBytes equal to the sum of the
// sizes in allocations. The counters in State are changed outside this lock, so they can trail the
// tables for a moment.
struct DeviceTables {
    std::mutex mutex;
    std::map<uintptr_t, size_t> allocations;  // start -> size in bytes
    size_t liveBytes = 0;
    std::set<cudaStream_t> streams;
};

DeviceTables& tables() {
    static DeviceTables* t = new DeviceTables;  // never destroyed: usable during exit
    return *t;
}

struct ExecuteLog {
    std::mutex mutex;
    test::ExecuteRecord last;
};

ExecuteLog& executeLog() {
    static ExecuteLog* log = new ExecuteLog;
    return *log;
}

std::atomic<bool>& executeCapture() {
    static std::atomic<bool> on{false};
    return on;
}

// Each thread starts on device 0, and cudaSetDevice on one thread leaves the choice of the others
// alone.
thread_local int tCurrentDevice = 0;

}  // namespace

// Allocated once and not deleted, like tables(), so calls made during process exit still find it.
State& state() {
    static State* s = new State;
    return *s;
}

// Finds the allocation with the greatest start not above ptr and tests whether the range ends
// inside it. For 100 bytes allocated at 0x1000, ptr 0x1010 has offset 16 and admits up to 84
// bytes.
bool deviceRangeValid(const void* ptr, size_t bytes) {
    if (ptr == nullptr) {
        return false;
    }
    const auto p = reinterpret_cast<uintptr_t>(ptr);
    DeviceTables& t = tables();
    std::lock_guard<std::mutex> lock(t.mutex);
    // upper_bound gives the first start above p, so the candidate is the entry before it; begin()
    // means that no allocation starts at or below p.
    auto it = t.allocations.upper_bound(p);
    if (it == t.allocations.begin()) {
        return false;
    }
    --it;
    const uintptr_t offset = p - it->first;
    // Comparing with the space left avoids computing p + bytes, which could wrap for a huge count.
    // The strict offset test refuses the one-past-the-end address, even for zero bytes.
    return offset < it->second && bytes <= it->second - offset;
}

void recordExecute(int batch, const std::vector<InputSpan>& inputs) {
    // Nothing is copied, and no lock taken, unless a test asked for the inputs: the copy
    // is megabytes a run, under a lock every context of the process would queue on.
    if (!executeCapture().load(std::memory_order_relaxed)) {
        return;
    }
    ExecuteLog& log = executeLog();
    std::lock_guard<std::mutex> lock(log.mutex);
    log.last.batch = batch;
    log.last.inputs.resize(inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
        log.last.inputs[i].assign(inputs[i].data, inputs[i].data + inputs[i].count);
    }
}

}  // namespace detail

namespace test {

// Disarms the faults and goes back to one device. The live counters, the execute count, the
// capture switch and the threads' current devices keep their values.
void reset() {
    detail::State& s = detail::state();
    s.deviceCount = 1;
    s.failRuntime = false;
    s.failContext = false;
    s.failStream = false;
    s.failSync = false;
    s.failExecute = false;
    s.failMalloc = false;
}

void setDeviceCount(int count) {
    detail::state().deviceCount = count;
}
void failNextRuntimeCreation() {
    detail::state().failRuntime = true;
}
void failNextContextCreation() {
    detail::state().failContext = true;
}
void failNextStreamCreation() {
    detail::state().failStream = true;
}
// cudaStreamSynchronize looks at this flag after its handle check, so a call with an unknown
// stream returns before reaching it.
void failNextStreamSynchronize() {
    detail::state().failSync = true;
}
void failNextExecute() {
    detail::state().failExecute = true;
}
void failNextMalloc() {
    detail::state().failMalloc = true;
}

// The counters are loaded one after another, so with other threads at work they may describe
// slightly different moments.
LiveCounts liveCounts() {
    const detail::State& s = detail::state();
    LiveCounts c;
    c.deviceAllocations = s.allocations.load();
    c.streams = s.streams.load();
    c.runtimes = s.runtimes.load();
    c.engines = s.engines.load();
    c.contexts = s.contexts.load();
    return c;
}

// Sums the requested sizes: a 100-byte allocation adds 100, although 256 bytes are reserved for
// it.
size_t liveDeviceBytes() {
    detail::DeviceTables& t = detail::tables();
    std::lock_guard<std::mutex> lock(t.mutex);
    return t.liveBytes;
}

ExecuteRecord lastExecute() {
    detail::ExecuteLog& log = detail::executeLog();
    std::lock_guard<std::mutex> lock(log.mutex);
    return log.last;
}

// Switching capture off keeps the last record, which lastExecute() still returns.
void captureExecuteInputs(bool on) {
    detail::executeCapture().store(on);
}

long executeCount() {
    return detail::state().executes.load();
}

}  // namespace test
}  // namespace cpu
}  // namespace quarrow

using quarrow::cpu::detail::state;
using quarrow::cpu::detail::tables;
using quarrow::cpu::detail::takeFault;

cudaError_t cudaGetDeviceCount(int* count) {
    if (count == nullptr) {
        return cudaErrorInvalidValue;
    }
    const int n = state().deviceCount.load();
    *count = n > 0 ? n : 0;
    return n > 0 ? cudaSuccess : cudaErrorNoDevice;
}

cudaError_t cudaSetDevice(int device) {
    const int n = state().deviceCount.load();
    if (n <= 0) {
        return cudaErrorNoDevice;
    }
    if (device < 0 || device >= n) {
        return cudaErrorInvalidDevice;
    }
    quarrow::cpu::detail::tCurrentDevice = device;
    return cudaSuccess;
}

cudaError_t cudaGetDevice(int* device) {
    if (device == nullptr) {
        return cudaErrorInvalidValue;
    }
    *device = quarrow::cpu::detail::tCurrentDevice;
    return cudaSuccess;
}

cudaError_t cudaStreamCreate(cudaStream_t* pStream) {
    if (pStream == nullptr) {
        return cudaErrorInvalidValue;
    }
    if (takeFault(state().failStream)) {
        return cudaErrorMemoryAllocation;
    }
    auto* stream = new CUstream_st;
    {
        // Registered before the handle is handed out, so cudaStreamSynchronize and
        // cudaStreamDestroy recognise it from the start.
        auto& t = tables();
        std::lock_guard<std::mutex> lock(t.mutex);
        t.streams.insert(stream);
    }
    ++state().streams;
    *pStream = stream;
    return cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
    if (stream != nullptr) {
        auto& t = tables();
        std::lock_guard<std::mutex> lock(t.mutex);
        if (t.streams.count(stream) == 0) {
            return cudaErrorInvalidResourceHandle;
        }
    }
    if (takeFault(state().failSync)) {
        return cudaErrorInvalidResourceHandle;
    }
    return cudaSuccess;
}

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
    {
        auto& t = tables();
        std::lock_guard<std::mutex> lock(t.mutex);
        // The erase decides who owns the object: of two threads destroying the same handle, one
        // gets 1 and goes on to delete, the other gets 0 and an error.
        if (stream == nullptr || t.streams.erase(stream) == 0) {
            return cudaErrorInvalidResourceHandle;
        }
    }
    delete stream;
    --state().streams;
    return cudaSuccess;
}

cudaError_t cudaMalloc(void** devPtr, size_t size) {
    if (devPtr == nullptr) {
        return cudaErrorInvalidValue;
    }
    *devPtr = nullptr;
    // Tested before the zero-size case, so a fault is reported for a request of zero bytes too.
    if (takeFault(state().failMalloc)) {
        return cudaErrorMemoryAllocation;
    }
    if (size == 0) {
        return cudaSuccess;
    }
    constexpr size_t kAlign = quarrow::cpu::detail::kAlignment;
    // Keeps size + kAlign - 1 below from wrapping round to a small number.
    if (size > SIZE_MAX - kAlign) {
        return cudaErrorMemoryAllocation;
    }
    // std::aligned_alloc wants a multiple of the alignment: 1 becomes 256, 256 stays 256 and 257
    // becomes 512.
    const size_t rounded = (size + kAlign - 1) / kAlign * kAlign;
    void* p = std::aligned_alloc(kAlign, rounded);
    if (p == nullptr) {
        return cudaErrorMemoryAllocation;
    }
    {
        auto& t = tables();
        std::lock_guard<std::mutex> lock(t.mutex);
        // The requested size, not the rounded one, bounds later copies.
        t.allocations.emplace(reinterpret_cast<uintptr_t>(p), size);
        t.liveBytes += size;
    }
    ++state().allocations;
    *devPtr = p;
    return cudaSuccess;
}

namespace {

bool isDevicePointer(const void* p) {
    return quarrow::cpu::detail::deviceRangeValid(p, 1);
}

}  // namespace

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, enum cudaMemcpyKind kind) {
    using quarrow::cpu::detail::deviceRangeValid;
    if (count == 0) {
        return cudaSuccess;
    }
    if (dst == nullptr || src == nullptr) {
        return cudaErrorInvalidValue;
    }
    bool dstDevice = false;
    bool srcDevice = false;
    switch (kind) {
        case cudaMemcpyHostToHost:
            break;
        case cudaMemcpyHostToDevice:
            dstDevice = true;
            break;
        case cudaMemcpyDeviceToHost:
            srcDevice = true;
            break;
        case cudaMemcpyDeviceToDevice:
            dstDevice = srcDevice = true;
            break;
        case cudaMemcpyDefault:
            // The direction is worked out from the tables: an address inside a live allocation
            // counts as device memory, anything else as host memory.
            dstDevice = isDevicePointer(dst);
            srcDevice = isDevicePointer(src);
            break;
        default:
            return cudaErrorInvalidMemcpyDirection;
    }
    if ((dstDevice && !deviceRangeValid(dst, count)) ||
        (srcDevice && !deviceRangeValid(src, count))) {
        return cudaErrorInvalidValue;
    }
    // memmove, because a device-to-device copy may overlap inside one allocation. The lock is not
    // held here, so the caller must keep both ranges alive until the call returns.
    std::memmove(dst, src, count);
    return cudaSuccess;
}

cudaError_t cudaFree(void* devPtr) {
    if (devPtr == nullptr) {
        return cudaSuccess;
    }
    {
        auto& t = tables();
        std::lock_guard<std::mutex> lock(t.mutex);
        // An exact match is required, so a pointer into the middle of an allocation is refused,
        // and so is a second free while the address has not been handed out again.
        auto it = t.allocations.find(reinterpret_cast<uintptr_t>(devPtr));
        if (it == t.allocations.end()) {
            return cudaErrorInvalidDevicePointer;
        }
        t.liveBytes -= it->second;
        t.allocations.erase(it);
    }
    // Released after the entry is gone. In the other order another thread could be given the same
    // address by cudaMalloc, whose emplace would not replace the old entry.
    std::free(devPtr);
    --state().allocations;
    return cudaSuccess;
}

const char* cudaGetErrorString(cudaError_t error) {
    switch (error) {
        case cudaSuccess:
            return "no error";
        case cudaErrorInvalidValue:
            return "invalid argument";
        case cudaErrorMemoryAllocation:
            return "out of memory";
        case cudaErrorInitializationError:
            return "initialization error";
        case cudaErrorInvalidDevicePointer:
            return "invalid device pointer";
        case cudaErrorInvalidMemcpyDirection:
            return "invalid copy direction for memcpy";
        case cudaErrorNoDevice:
            return "no CUDA-capable device is detected";
        case cudaErrorInvalidDevice:
            return "invalid device ordinal";
        case cudaErrorInvalidResourceHandle:
            return "invalid resource handle";
    }
    return "unrecognized error code";
}
