#pragma once

// CPU stand-in for the CUDA runtime calls the library makes. "Device" memory is aligned
// host memory and copies are plain memcpy; streams are real objects that are created,
// synchronised and destroyed. Every device allocation is tracked, so a copy whose device
// range runs past its allocation is refused instead of overflowing.

#include <cstddef>

#include <quarrow/export.h>

enum cudaError {
    cudaSuccess = 0,
    cudaErrorInvalidValue = 1,
    cudaErrorMemoryAllocation = 2,
    cudaErrorInitializationError = 3,
    cudaErrorInvalidDevicePointer = 17,
    cudaErrorInvalidMemcpyDirection = 21,
    cudaErrorNoDevice = 100,
    cudaErrorInvalidDevice = 101,
    cudaErrorInvalidResourceHandle = 400,
};
typedef enum cudaError cudaError_t;

enum cudaMemcpyKind {
    cudaMemcpyHostToHost = 0,
    cudaMemcpyHostToDevice = 1,
    cudaMemcpyDeviceToHost = 2,
    cudaMemcpyDeviceToDevice = 3,
    cudaMemcpyDefault = 4,
};

struct CUstream_st;
typedef struct CUstream_st* cudaStream_t;

// Sets *count to the number of devices; cudaErrorNoDevice (and 0) when there is none.
QUARROW_EXPORT cudaError_t cudaGetDeviceCount(int* count);
// Selects the device of the calling thread.
QUARROW_EXPORT cudaError_t cudaSetDevice(int device);
QUARROW_EXPORT cudaError_t cudaGetDevice(int* device);
QUARROW_EXPORT cudaError_t cudaStreamCreate(cudaStream_t* pStream);
// The null stream is always valid.
QUARROW_EXPORT cudaError_t cudaStreamSynchronize(cudaStream_t stream);
QUARROW_EXPORT cudaError_t cudaStreamDestroy(cudaStream_t stream);
// Zero bytes give a null pointer and cudaSuccess; *devPtr is null after a failure.
QUARROW_EXPORT cudaError_t cudaMalloc(void** devPtr, size_t size);
// Zero bytes always succeed. Otherwise the device side(s) must lie inside one live
// allocation and the host side must not be null.
QUARROW_EXPORT cudaError_t cudaMemcpy(void* dst, const void* src, size_t count,
                                      enum cudaMemcpyKind kind);
// Null is accepted; anything but the start of a live allocation is refused.
QUARROW_EXPORT cudaError_t cudaFree(void* devPtr);
QUARROW_EXPORT const char* cudaGetErrorString(cudaError_t error);
