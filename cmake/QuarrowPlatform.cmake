# Chooses the platform layer: "tensorrt" (TensorRT 7 and the CUDA runtime) when both are
# found, else "cpu" (the library's own CPU stand-in). Defines quarrow_tensorrt_platform for
# the tensorrt build.

set(_quarrow_trt_hints ${TENSORRT_ROOT} $ENV{TENSORRT_ROOT} /usr /usr/local/tensorrt /opt/tensorrt)
find_path(TENSORRT_INCLUDE_DIR NvInfer.h HINTS ${_quarrow_trt_hints}
          PATH_SUFFIXES include include/x86_64-linux-gnu)
find_library(TENSORRT_NVINFER_LIBRARY nvinfer HINTS ${_quarrow_trt_hints}
             PATH_SUFFIXES lib lib64 lib/x86_64-linux-gnu)
find_package(CUDAToolkit QUIET)

set(_quarrow_trt_found OFF)
set(_quarrow_trt_missing "")
if(NOT TENSORRT_INCLUDE_DIR)
    list(APPEND _quarrow_trt_missing "TensorRT headers (NvInfer.h)")
endif()
if(NOT TENSORRT_NVINFER_LIBRARY)
    list(APPEND _quarrow_trt_missing "TensorRT library (libnvinfer)")
endif()
if(NOT CUDAToolkit_FOUND)
    list(APPEND _quarrow_trt_missing "the CUDA toolkit (CUDA runtime)")
endif()
if(TENSORRT_INCLUDE_DIR)
    set(_quarrow_trt_version_header ${TENSORRT_INCLUDE_DIR}/NvInferVersion.h)
    if(NOT EXISTS ${_quarrow_trt_version_header})
        set(_quarrow_trt_version_header ${TENSORRT_INCLUDE_DIR}/NvInfer.h)
    endif()
    file(STRINGS ${_quarrow_trt_version_header} _quarrow_trt_major REGEX "#define NV_TENSORRT_MAJOR ")
    string(REGEX MATCH "[0-9]+" _quarrow_trt_major "${_quarrow_trt_major}")
    if(NOT _quarrow_trt_major STREQUAL "7")
        list(APPEND _quarrow_trt_missing
             "TensorRT major version 7 (found version '${_quarrow_trt_major}' in ${TENSORRT_INCLUDE_DIR})")
    endif()
endif()
if(NOT _quarrow_trt_missing)
    set(_quarrow_trt_found ON)
endif()

if(_quarrow_trt_found)
    set(_quarrow_default_platform tensorrt)
else()
    set(_quarrow_default_platform cpu)
endif()
set(QUARROW_PLATFORM ${_quarrow_default_platform} CACHE STRING "Platform layer: cpu or tensorrt")
set_property(CACHE QUARROW_PLATFORM PROPERTY STRINGS cpu tensorrt)

if(QUARROW_PLATFORM STREQUAL "tensorrt")
    if(NOT _quarrow_trt_found)
        string(REPLACE ";" ", " _quarrow_trt_missing_text "${_quarrow_trt_missing}")
        message(FATAL_ERROR
            "QUARROW_PLATFORM=tensorrt was asked for, but these were not found: ${_quarrow_trt_missing_text}. "
            "Set TENSORRT_ROOT to a TensorRT 7 installation, or configure with -DQUARROW_PLATFORM=cpu "
            "for the CPU platform layer.")
    endif()
    add_library(quarrow_tensorrt_platform INTERFACE)
    target_include_directories(quarrow_tensorrt_platform INTERFACE ${TENSORRT_INCLUDE_DIR})
    target_link_libraries(quarrow_tensorrt_platform INTERFACE ${TENSORRT_NVINFER_LIBRARY} CUDA::cudart)
    install(TARGETS quarrow_tensorrt_platform EXPORT quarrowTargets)
elseif(QUARROW_PLATFORM STREQUAL "cpu")
    # nothing to find: the CPU layer is part of the library
else()
    message(FATAL_ERROR "QUARROW_PLATFORM must be cpu or tensorrt, not '${QUARROW_PLATFORM}'")
endif()
message(STATUS "quarrow platform layer: ${QUARROW_PLATFORM}")
