#include <quarrow/models/base_model.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <limits>
#include <memory>

#include <opencv2/imgproc.hpp>

namespace quarrow {

std::mutex mtx;

// ---------------------------------------------------------------------------------------
// BaseModel

BaseModel::BaseModel(NetworkInputType inputType, std::string meanFile)
    : m_inputType(inputType), m_MeanFile(std::move(meanFile)), m_meanFileData(nullptr) {}

BaseModel::~BaseModel() {
    delete[] m_meanFileData;
}

int BaseModel::getInputSize(int& inputW, int& inputH) {
    inputW = m_inputSizeW;
    inputH = m_inputSizeH;
    return 0;
}

int BaseModel::imagePreprocess(cv::Mat& img, std::vector<float>& imageData) {
    cv::Mat src;
    if (img.channels() == 1) {
        cv::cvtColor(img, src, cv::COLOR_GRAY2BGR);
    } else {
        src = img;  // shares the caller's pixels; convertTo reads them directly
    }
    cv::Mat input;
    src.convertTo(input, CV_32FC3, 1.0, 0.0);  // only the depth changes
    std::vector<float> data;
    imageResize(input, cv::Size(m_inputSizeW, m_inputSizeH), data);
    imageData.insert(imageData.end(), data.begin(), data.end());
    return 0;
}

namespace {

// The values of a float image, row by row with the channels of each pixel interleaved.
const float* interleaved(const cv::Mat& image, cv::Mat& storage) {
    storage = image.isContinuous() ? image : image.clone();
    return storage.ptr<float>(0);
}

}  // namespace

void BaseModel::imageResize(const cv::Mat& src, cv::Size size, std::vector<float>& data) {
    cv::Mat dst;
    cv::resize(src, dst, size, 0, 0, cv::INTER_LINEAR);
    const std::size_t w = static_cast<std::size_t>(size.width);
    const std::size_t h = static_cast<std::size_t>(size.height);
    cv::Mat storage;

    if (m_inputType == HWC) {
        const float* flat = interleaved(dst, storage);
        data.assign(flat, flat + dst.total() * static_cast<std::size_t>(dst.channels()));
        return;
    }

    // The planar layout reads three values per pixel; any other channel count would read
    // past the end of the pixels (2 channels) or mix neighbouring pixels (4 channels).
    CV_CheckEQ(dst.channels(), 3, "the CHW layout takes 1- or 3-channel images");
    readMeanImageFile();
    data.resize(w * h * 3);
    const float* flat = interleaved(dst, storage);
    // The mean image holds the network's geometry; it applies only to images of exactly
    // that geometry with at least three channels per pixel.
    const float* mean = m_meanFileData;
    if (mean != nullptr && (size.width != m_inputSizeW || size.height != m_inputSizeH ||
                            m_meanFileCount < w * h * 3)) {
        mean = nullptr;
    }
    for (std::size_t row = 0; row < h; ++row) {
        for (std::size_t col = 0; col < w; ++col) {
            for (std::size_t k = 0; k < 3; ++k) {
                const std::size_t dstIndex = w * h * k + row * w + col;
                const std::size_t srcIndex = row * w * 3 + col * 3 + k;
                data[dstIndex] = flat[srcIndex];
                if (mean != nullptr) {
                    data[dstIndex] -= mean[srcIndex];
                }
            }
        }
    }
}

bool BaseModel::readMeanImageFile() {
    if (m_meanFileData != nullptr || m_MeanFile.empty()) {
        return false;
    }
    std::ifstream file(m_MeanFile, std::ios::in | std::ios::binary);
    if (!file.good()) {
        return false;
    }

    std::string magic;
    unsigned width = 0;
    unsigned height = 0;
    std::string max;
    // The two words are read to at most kWord characters, so that a file without
    // whitespace (such as /dev/zero) cannot make a word grow without end.
    constexpr int kWord = 64;
    file >> std::setw(kWord) >> magic;
    // A dimension counts as read when the header still holds a field for it; a field
    // that is not a number reads as 0, as extraction stores. A header that ends first
    // is a short file, ignored without a message.
    const auto readDimension = [&file](unsigned& value) {
        if (!file.good() || (file >> std::ws).peek() == std::char_traits<char>::eof()) {
            return false;
        }
        file >> value;
        return true;
    };
    const bool haveWidth = readDimension(width);
    const bool haveHeight = readDimension(height);
    file >> std::setw(kWord) >> max;
    if (magic != "P3" && magic != "P6") {
        return false;
    }
    const bool widthDiffers = m_inputSizeW < 0 || width != static_cast<unsigned>(m_inputSizeW);
    const bool heightDiffers = m_inputSizeH < 0 || height != static_cast<unsigned>(m_inputSizeH);
    if (!haveWidth || (!widthDiffers && !haveHeight)) {
        return false;
    }
    if (widthDiffers || heightDiffers) {
        std::cerr << "Mismatch between ppm mean image resolution and network resolution " << '\n';
        return false;
    }
    if (!file) {
        return false;  // max is missing
    }

    // size = H x W x C samples, computed without overflow and bounded by what an int holds.
    if (m_inputSizeC <= 0 || width == 0 || height == 0) {
        return false;
    }
    constexpr std::size_t kMaxSamples = static_cast<std::size_t>(std::numeric_limits<int>::max());
    const std::size_t c = static_cast<std::size_t>(m_inputSizeC);
    if (width > kMaxSamples / height || std::size_t(width) * height > kMaxSamples / c) {
        return false;
    }
    const std::size_t size = std::size_t(width) * height * c;

    file.get();  // the single separator after the header
    if (!file) {
        return false;
    }
    // Nothing is allocated for samples the file cannot hold: each takes at least one byte.
    const std::streampos start = file.tellg();
    file.seekg(0, std::ios::end);
    const std::streampos end = file.tellg();
    if (start < 0 || end < start || static_cast<std::size_t>(end - start) < size) {
        return false;
    }
    file.seekg(start);

    std::unique_ptr<float[]> samples(new float[size]);
    if (magic == "P6") {
        std::vector<unsigned char> bytes(size);
        file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
        if (!file || static_cast<std::size_t>(file.gcount()) != size) {
            return false;
        }
        for (std::size_t i = 0; i < size; ++i) {
            samples[i] = static_cast<float>(bytes[i]);
        }
    } else {
        // Plain text: whitespace-separated decimal samples, each one byte's worth (0 to 255).
        for (std::size_t i = 0; i < size; ++i) {
            unsigned value = 0;
            if (!(file >> value) || value > 255) {
                return false;
            }
            samples[i] = static_cast<float>(value);
        }
    }
    m_meanFileData = samples.release();
    m_meanFileCount = size;
    return true;
}

}  // namespace quarrow
