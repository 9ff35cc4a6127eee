// A stand-in for libnvinfer.so.N and libnvinfer_plugin.so.N in the CMake check: it exports
// the entry points the library links against and creates nothing, so every front end
// fails cleanly ("ret == 0") as on a machine without a GPU.
#include <cstdint>

extern "C" __attribute__((visibility("default"))) void* createInferRuntime_INTERNAL(void*,
                                                                                    int32_t) {
    return nullptr;
}

extern "C" __attribute__((visibility("default"))) bool initLibNvInferPlugins(void*, char const*) {
    return true;
}
