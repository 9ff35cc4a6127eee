// The PPM mean-image reader. The first three bytes choose the network geometry
// (width 1..16, height 1..16, channels 1..4); the rest is the mean file. A loaded mean is
// then applied by one planar preprocessing.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include <quarrow/models/base_model.h>

namespace {

class FuzzModel : public quarrow::BaseModel {
  public:
    FuzzModel(int w, int h, int c, const std::string& meanFile)
        : BaseModel(quarrow::CHW, meanFile) {
        m_inputSizeW = w;
        m_inputSizeH = h;
        m_inputSizeC = c;
        m_batch = 1;
    }
    bool loaded() const { return m_meanFileData != nullptr; }
};

// One scratch file per process, rewritten for every input and removed at exit.
char gPath[] = "/tmp/quarrow-fuzz-mean-XXXXXX";

const char* scratchFile() {
    const int fd = mkstemp(gPath);
    if (fd < 0) {
        std::perror("mkstemp");
        std::abort();
    }
    close(fd);
    std::atexit([] { std::remove(gPath); });
    // The resolution-mismatch diagnostic would flood the fuzzer's output.
    std::cerr.rdbuf(nullptr);
    return gPath;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const char* path = scratchFile();
    if (size < 3) {
        return 0;
    }
    const int w = 1 + data[0] % 16;
    const int h = 1 + data[1] % 16;
    const int c = 1 + data[2] % 4;
    FILE* file = std::fopen(path, "wb");
    if (file == nullptr) {
        std::abort();
    }
    if (size > 3) {
        std::fwrite(data + 3, 1, size - 3, file);
    }
    std::fclose(file);

    FuzzModel model(w, h, c, path);
    const bool loaded = model.readMeanImageFile();
    if (loaded != model.loaded()) {
        std::abort();
    }
    if (loaded) {
        cv::Mat img(h, w, CV_8UC3, cv::Scalar(10, 20, 30));
        std::vector<float> out;
        model.imagePreprocess(img, out);
        if (out.size() != static_cast<size_t>(w * h * 3) || model.readMeanImageFile()) {
            std::abort();
        }
    }
    return 0;
}
