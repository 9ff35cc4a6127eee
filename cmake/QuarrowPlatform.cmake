# Chooses the platform layer: "tensorrt" (TensorRT 7, 8, 10 or 11 and the CUDA runtime)
# when both are found, else "cpu" (the library's own CPU stand-in). Defines
# quarrow_tensorrt_platform for the tensorrt build.

set(_quarrow_trt_hints ${TENSORRT_ROOT} $ENV{TENSORRT_ROOT} /usr /usr/local/tensorrt /opt/tensorrt)
find_path(TENSORRT_INCLUDE_DIR NvInfer.h HINTS ${_quarrow_trt_hints}
          PATH_SUFFIXES include include/x86_64-linux-gnu include/aarch64-linux-gnu)
find_package(CUDAToolkit QUIET)

set(_quarrow_trt_supported 7 8 10 11)

# Reads NV_TENSORRT_<part> from a version header. The value may be a number or the name of
# another macro of the same header (TensorRT 11 defines NV_TENSORRT_MAJOR through
# TRT_MAJOR_ENTERPRISE), which is then looked up once.
function(quarrow_trt_version_part header part out)
    file(STRINGS ${header} _lines REGEX "^[ \t]*#[ \t]*define[ \t]+[A-Za-z0-9_]+[ \t]+[A-Za-z0-9_]+")
    set(_value "")
    foreach(_line ${_lines})
        if(_line MATCHES "define[ \t]+NV_TENSORRT_${part}[ \t]+([A-Za-z0-9_]+)")
            set(_value ${CMAKE_MATCH_1})
        endif()
    endforeach()
    if(_value AND NOT _value MATCHES "^[0-9]+$")
        set(_name ${_value})
        set(_value "")
        foreach(_line ${_lines})
            if(_line MATCHES "define[ \t]+${_name}[ \t]+([0-9]+)")
                set(_value ${CMAKE_MATCH_1})
            endif()
        endforeach()
    endif()
    set(${out} "${_value}" PARENT_SCOPE)
endfunction()

set(_quarrow_trt_found OFF)
set(_quarrow_trt_missing "")
set(QUARROW_TENSORRT_VERSION "")
if(NOT TENSORRT_INCLUDE_DIR)
    list(APPEND _quarrow_trt_missing "TensorRT headers (NvInfer.h)")
else()
    set(_quarrow_trt_version_header ${TENSORRT_INCLUDE_DIR}/NvInferVersion.h)
    if(NOT EXISTS ${_quarrow_trt_version_header})
        set(_quarrow_trt_version_header ${TENSORRT_INCLUDE_DIR}/NvInfer.h)
    endif()
    quarrow_trt_version_part(${_quarrow_trt_version_header} MAJOR _quarrow_trt_major)
    quarrow_trt_version_part(${_quarrow_trt_version_header} MINOR _quarrow_trt_minor)
    quarrow_trt_version_part(${_quarrow_trt_version_header} PATCH _quarrow_trt_patch)
    set(QUARROW_TENSORRT_VERSION "${_quarrow_trt_major}.${_quarrow_trt_minor}.${_quarrow_trt_patch}")
    if(NOT _quarrow_trt_major IN_LIST _quarrow_trt_supported)
        list(APPEND _quarrow_trt_missing
             "TensorRT major version 7, 8, 10 or 11 (found '${_quarrow_trt_major}' in ${_quarrow_trt_version_header})")
    else()
        # The library of the headers' major version: its file or soname ends in .so.<major>.
        find_library(TENSORRT_NVINFER_LIBRARY NAMES nvinfer libnvinfer.so.${_quarrow_trt_major}
                     HINTS ${_quarrow_trt_hints} PATH_SUFFIXES lib lib64 lib/x86_64-linux-gnu
                     lib/aarch64-linux-gnu)
        find_library(TENSORRT_NVINFER_PLUGIN_LIBRARY
                     NAMES nvinfer_plugin libnvinfer_plugin.so.${_quarrow_trt_major}
                     HINTS ${_quarrow_trt_hints} PATH_SUFFIXES lib lib64 lib/x86_64-linux-gnu
                     lib/aarch64-linux-gnu)
        if(NOT TENSORRT_NVINFER_LIBRARY)
            list(APPEND _quarrow_trt_missing "TensorRT library (libnvinfer.so.${_quarrow_trt_major})")
        else()
            get_filename_component(_quarrow_trt_real ${TENSORRT_NVINFER_LIBRARY} REALPATH)
            get_filename_component(_quarrow_trt_real_name ${_quarrow_trt_real} NAME)
            if(NOT _quarrow_trt_real_name MATCHES "\\.so\\.${_quarrow_trt_major}(\\.|$)")
                list(APPEND _quarrow_trt_missing
                     "libnvinfer.so.${_quarrow_trt_major} for the ${QUARROW_TENSORRT_VERSION} headers (found ${_quarrow_trt_real})")
            endif()
        endif()
    endif()
endif()
if(NOT CUDAToolkit_FOUND)
    list(APPEND _quarrow_trt_missing "the CUDA toolkit (CUDA runtime)")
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
            "Set TENSORRT_ROOT to a TensorRT 7, 8, 10 or 11 installation, or configure with "
            "-DQUARROW_PLATFORM=cpu for the CPU platform layer.")
    endif()
    set(_quarrow_plugins_default OFF)
    if(TENSORRT_NVINFER_PLUGIN_LIBRARY AND EXISTS ${TENSORRT_INCLUDE_DIR}/NvInferPlugin.h)
        set(_quarrow_plugins_default ON)
    endif()
    option(QUARROW_TENSORRT_PLUGINS
           "Link libnvinfer_plugin and register its plug-ins before the first engine loads"
           ${_quarrow_plugins_default})
    if(QUARROW_TENSORRT_PLUGINS AND NOT _quarrow_plugins_default)
        message(FATAL_ERROR
            "QUARROW_TENSORRT_PLUGINS=ON needs libnvinfer_plugin and NvInferPlugin.h of TensorRT "
            "${QUARROW_TENSORRT_VERSION} (looked in ${TENSORRT_INCLUDE_DIR} and the TensorRT library "
            "folders); configure with -DQUARROW_TENSORRT_PLUGINS=OFF to build without them.")
    endif()

    # Vendor headers are system headers, for the library and for consumers of the installed
    # package: their own deprecation warnings must not fail a -Werror build.
    add_library(quarrow_tensorrt_platform INTERFACE)
    target_include_directories(quarrow_tensorrt_platform SYSTEM INTERFACE ${TENSORRT_INCLUDE_DIR})
    target_link_libraries(quarrow_tensorrt_platform INTERFACE ${TENSORRT_NVINFER_LIBRARY} CUDA::cudart)
    if(QUARROW_TENSORRT_PLUGINS)
        target_link_libraries(quarrow_tensorrt_platform INTERFACE ${TENSORRT_NVINFER_PLUGIN_LIBRARY})
    endif()
    install(TARGETS quarrow_tensorrt_platform EXPORT quarrowTargets)
    set(_quarrow_plugins_text "without plug-ins")
    if(QUARROW_TENSORRT_PLUGINS)
        set(_quarrow_plugins_text "with plug-ins (${TENSORRT_NVINFER_PLUGIN_LIBRARY})")
    endif()
    message(STATUS "quarrow: TensorRT ${QUARROW_TENSORRT_VERSION} (${TENSORRT_INCLUDE_DIR}, "
                   "${TENSORRT_NVINFER_LIBRARY}) ${_quarrow_plugins_text}, CUDA ${CUDAToolkit_VERSION}")
elseif(QUARROW_PLATFORM STREQUAL "cpu")
    # nothing to find: the CPU layer is part of the library
else()
    message(FATAL_ERROR "QUARROW_PLATFORM must be cpu or tensorrt, not '${QUARROW_PLATFORM}'")
endif()
message(STATUS "quarrow platform layer: ${QUARROW_PLATFORM}")
