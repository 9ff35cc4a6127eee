#pragma once

// CPU stand-in for the CUDA runtime calls the library makes. "Device" memory is aligned
// host memory and copies are plain memcpy; streams are real objects that are created,
// synchronised and destroyed.

#include <cstddef>

#include <quarrow/export.h>

enum cudaError {
    cudaSuccess = 0,
    cudaErrorInvalidValue = 1,
    cudaErrorMemoryAllocation = 2,
    cudaErrorInitializationError = 3,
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

QUARROW_EXPORT cudaError_t cudaGetDeviceCount(int* count);
QUARROW_EXPORT cudaError_t cudaSetDevice(int device);
QUARROW_EXPORT cudaError_t cudaStreamCreate(cudaStream_t* pStream);
QUARROW_EXPORT cudaError_t cudaStreamSynchronize(cudaStream_t stream);
QUARROW_EXPORT cudaError_t cudaStreamDestroy(cudaStream_t stream);
QUARROW_EXPORT cudaError_t cudaMalloc(void** devPtr, size_t size);
QUARROW_EXPORT cudaError_t cudaMemcpy(void* dst, const void* src, size_t count,
                                      enum cudaMemcpyKind kind);
QUARROW_EXPORT cudaError_t cudaFree(void* devPtr);
