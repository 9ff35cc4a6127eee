// The CUDA runtime stand-ins: allocation tracking, copy-range checks, streams, devices
// and fault injection.

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include <quarrow/platform/cpu/test_control.h>
#include <quarrow/platform/platform.h>

namespace {

namespace test = quarrow::cpu::test;

class CudaStandIn : public ::testing::Test {
  protected:
    void SetUp() override {
        test::reset();
        before_ = test::liveCounts();
    }
    void TearDown() override {
        test::reset();
        const test::LiveCounts after = test::liveCounts();
        EXPECT_EQ(after.deviceAllocations, before_.deviceAllocations);
        EXPECT_EQ(after.streams, before_.streams);
    }
    test::LiveCounts before_;
};

TEST_F(CudaStandIn, MallocIsAlignedCountedAndFreed) {
    void* p = nullptr;
    ASSERT_EQ(cudaMalloc(&p, 1000), cudaSuccess);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 256, 0u);
    EXPECT_EQ(test::liveCounts().deviceAllocations, before_.deviceAllocations + 1);
    EXPECT_EQ(cudaFree(p), cudaSuccess);
    // A second free of the same pointer and a pointer that was never allocated fail.
    EXPECT_EQ(cudaFree(p), cudaErrorInvalidDevicePointer);
    int host = 0;
    EXPECT_EQ(cudaFree(&host), cudaErrorInvalidDevicePointer);
    EXPECT_EQ(cudaFree(nullptr), cudaSuccess);
}

TEST_F(CudaStandIn, MallocEdgeCases) {
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(cudaMalloc(&p, 0), cudaSuccess);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(cudaMalloc(nullptr, 16), cudaErrorInvalidValue);
    // A negative int byte count converted to size_t, as a model with bad geometry would pass.
    p = reinterpret_cast<void*>(1);
    EXPECT_EQ(cudaMalloc(&p, static_cast<size_t>(-4)), cudaErrorMemoryAllocation);
    EXPECT_EQ(p, nullptr);
    test::failNextMalloc();
    EXPECT_EQ(cudaMalloc(&p, 16), cudaErrorMemoryAllocation);
    EXPECT_EQ(p, nullptr);
    ASSERT_EQ(cudaMalloc(&p, 16), cudaSuccess);  // the fault fires once
    EXPECT_EQ(cudaFree(p), cudaSuccess);
}

TEST_F(CudaStandIn, CopiesRoundTripAndRefuseInvalidRanges) {
    float* dev = nullptr;
    ASSERT_EQ(cudaMalloc((void**)&dev, 8 * sizeof(float)), cudaSuccess);
    std::vector<float> host{1, 2, 3, 4, 5, 6, 7, 8};
    std::vector<float> back(10, -1.0f);
    ASSERT_EQ(cudaMemcpy(dev, host.data(), 8 * sizeof(float), cudaMemcpyHostToDevice), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(back.data(), dev, 8 * sizeof(float), cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(std::vector<float>(back.begin(), back.begin() + 8), host);

    struct Case {
        const char* what;
        void* dst;
        const void* src;
        size_t bytes;
        cudaMemcpyKind kind;
    };
    const Case cases[] = {
        {"upload past the end", dev, host.data(), 9 * sizeof(float), cudaMemcpyHostToDevice},
        {"upload at an offset past the end", dev + 4, host.data(), 5 * sizeof(float),
         cudaMemcpyHostToDevice},
        {"download past the end", back.data(), dev, 10 * sizeof(float), cudaMemcpyDeviceToHost},
        {"host pointer as device destination", back.data(), host.data(), 4, cudaMemcpyHostToDevice},
        {"null host source", dev, nullptr, 4, cudaMemcpyHostToDevice},
        {"null host destination", nullptr, dev, 4, cudaMemcpyDeviceToHost},
        {"device to device past the end", dev + 1, dev, 8 * sizeof(float),
         cudaMemcpyDeviceToDevice},
        {"bad direction", dev, host.data(), 4, static_cast<cudaMemcpyKind>(5)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_NE(cudaMemcpy(c.dst, c.src, c.bytes, c.kind), cudaSuccess);
    }
    // Nothing was written by a refused copy.
    ASSERT_EQ(cudaMemcpy(back.data(), dev, 8 * sizeof(float), cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(std::vector<float>(back.begin(), back.begin() + 8), host);
    EXPECT_EQ(back[8], -1.0f);

    // Zero bytes always succeed, as an empty batch upload does.
    EXPECT_EQ(cudaMemcpy(dev, nullptr, 0, cudaMemcpyHostToDevice), cudaSuccess);
    // Inside the allocation at an offset, and with the direction inferred.
    EXPECT_EQ(cudaMemcpy(dev + 4, host.data(), 4 * sizeof(float), cudaMemcpyDefault), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(dev, dev + 4, 4 * sizeof(float), cudaMemcpyDeviceToDevice), cudaSuccess);
    ASSERT_EQ(cudaFree(dev), cudaSuccess);
    // A freed allocation no longer accepts copies.
    EXPECT_EQ(cudaMemcpy(dev, host.data(), 4, cudaMemcpyHostToDevice), cudaErrorInvalidValue);
}

TEST_F(CudaStandIn, StreamsAreRealObjects) {
    cudaStream_t a = nullptr, b = nullptr;
    ASSERT_EQ(cudaStreamCreate(&a), cudaSuccess);
    ASSERT_EQ(cudaStreamCreate(&b), cudaSuccess);
    EXPECT_NE(a, b);
    EXPECT_EQ(test::liveCounts().streams, before_.streams + 2);
    EXPECT_EQ(cudaStreamSynchronize(a), cudaSuccess);
    EXPECT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess);  // the default stream
    test::failNextStreamSynchronize();
    EXPECT_NE(cudaStreamSynchronize(a), cudaSuccess);
    EXPECT_EQ(cudaStreamSynchronize(a), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(a), cudaSuccess);
    EXPECT_EQ(cudaStreamSynchronize(a), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaStreamDestroy(a), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaStreamDestroy(b), cudaSuccess);

    test::failNextStreamCreation();
    cudaStream_t c = nullptr;
    EXPECT_NE(cudaStreamCreate(&c), cudaSuccess);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(cudaStreamCreate(nullptr), cudaErrorInvalidValue);
}

TEST_F(CudaStandIn, DeviceCountAndSelection) {
    int count = 0;
    EXPECT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(cudaSetDevice(0), cudaSuccess);
    EXPECT_EQ(cudaSetDevice(1), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaSetDevice(-1), cudaErrorInvalidDevice);

    test::setDeviceCount(3);
    EXPECT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(cudaSetDevice(2), cudaSuccess);
    int current = -1;
    EXPECT_EQ(cudaGetDevice(&current), cudaSuccess);
    EXPECT_EQ(current, 2);
    // The selection belongs to the calling thread.
    std::thread([] {
        int other = -1;
        cudaGetDevice(&other);
        EXPECT_EQ(other, 0);
    }).join();

    test::setDeviceCount(0);
    count = 7;
    EXPECT_EQ(cudaGetDeviceCount(&count), cudaErrorNoDevice);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(cudaSetDevice(0), cudaErrorNoDevice);
    cudaSetDevice(0);
}

TEST_F(CudaStandIn, ConcurrentAllocationsAndCopiesStayConsistent) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                const size_t n = 16 + static_cast<size_t>((t * 7 + i) % 50);
                float* dev = nullptr;
                ASSERT_EQ(cudaMalloc((void**)&dev, n * sizeof(float)), cudaSuccess);
                std::vector<float> in(n, static_cast<float>(t)), out(n);
                ASSERT_EQ(cudaMemcpy(dev, in.data(), n * 4, cudaMemcpyHostToDevice), cudaSuccess);
                ASSERT_EQ(cudaMemcpy(out.data(), dev, n * 4, cudaMemcpyDeviceToHost), cudaSuccess);
                ASSERT_EQ(out, in);
                cudaStream_t s = nullptr;
                ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
                ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
                ASSERT_EQ(cudaStreamDestroy(s), cudaSuccess);
                ASSERT_EQ(cudaFree(dev), cudaSuccess);
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
}

}  // namespace
