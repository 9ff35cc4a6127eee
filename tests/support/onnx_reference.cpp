#include "support/onnx_reference.h"

#include <cstddef>

namespace quarrow {
namespace test {

namespace {

double detectWeight(int o, int k) {
    return ((o * 3 + k) % 5 - 2) * 0.5;
}
double detectBias(int o) {
    return o % 3 - 1;
}
double classWeight(int o, int k) {
    return ((o * 2 + k * 3) % 7 - 3) * 0.25;
}
double classBias(int o) {
    return o * 0.5 - 1.0;
}
double featureWeight(int o, int k) {
    return ((o * 5 + k) % 9 - 4) * 0.125;
}
double featureBias(int o) {
    return 0.25 * o;
}

// NHWC 16 x 16 x 3 pooled 4 x 4 and mixed by the 1x1 convolution: batch x 16 x channels.
std::vector<float> gridConv(const std::vector<float>& in, int batch, int channels) {
    std::vector<float> out(static_cast<size_t>(batch) * 16 * channels);
    for (int n = 0; n < batch; ++n) {
        for (int gy = 0; gy < 4; ++gy) {
            for (int gx = 0; gx < 4; ++gx) {
                double pooled[3] = {0, 0, 0};
                for (int y = gy * 4; y < gy * 4 + 4; ++y) {
                    for (int x = gx * 4; x < gx * 4 + 4; ++x) {
                        for (int k = 0; k < 3; ++k) {
                            pooled[k] += in[((static_cast<size_t>(n) * 16 + y) * 16 + x) * 3 + k];
                        }
                    }
                }
                const int cand = gy * 4 + gx;
                for (int o = 0; o < channels; ++o) {
                    double v = detectBias(o);
                    for (int k = 0; k < 3; ++k) {
                        v += detectWeight(o, k) * (pooled[k] / 16.0);
                    }
                    out[(static_cast<size_t>(n) * 16 + cand) * channels + o] =
                        static_cast<float>(v);
                }
            }
        }
    }
    return out;
}

}  // namespace

void tinyDetectReference(const std::vector<float>& nhwc, int batch, std::vector<float>& boxes,
                         std::vector<float>& scores) {
    const std::vector<float> cand = gridConv(nhwc, batch, 7);
    boxes.clear();
    scores.clear();
    for (size_t i = 0; i < cand.size(); i += 7) {
        boxes.insert(boxes.end(), cand.begin() + i, cand.begin() + i + 4);
        scores.insert(scores.end(), cand.begin() + i + 4, cand.begin() + i + 7);
    }
}

std::vector<float> tinyYoloReference(const std::vector<float>& nhwc, int batch) {
    return gridConv(nhwc, batch, 8);
}

std::vector<float> tinyClassReference(const std::vector<float>& nhwc, int batch) {
    std::vector<float> out;
    for (int n = 0; n < batch; ++n) {
        double mean[3] = {0, 0, 0};
        for (int p = 0; p < 64; ++p) {
            for (int k = 0; k < 3; ++k) {
                mean[k] += nhwc[(static_cast<size_t>(n) * 64 + p) * 3 + k];
            }
        }
        for (int o = 0; o < 4; ++o) {
            double v = classBias(o);
            for (int k = 0; k < 3; ++k) {
                v += classWeight(o, k) * (mean[k] / 64.0);
            }
            out.push_back(static_cast<float>(v));
        }
    }
    return out;
}

std::vector<float> tinyFeatureReference(const std::vector<float>& nchw, int batch) {
    std::vector<float> out;
    for (int n = 0; n < batch; ++n) {
        double pooled[48];
        for (int c = 0; c < 3; ++c) {
            for (int gy = 0; gy < 4; ++gy) {
                for (int gx = 0; gx < 4; ++gx) {
                    double s = 0;
                    for (int y = gy * 2; y < gy * 2 + 2; ++y) {
                        for (int x = gx * 2; x < gx * 2 + 2; ++x) {
                            s += nchw[((static_cast<size_t>(n) * 3 + c) * 8 + y) * 8 + x];
                        }
                    }
                    pooled[c * 16 + gy * 4 + gx] = s / 4.0;
                }
            }
        }
        for (int o = 0; o < 8; ++o) {
            double v = featureBias(o);
            for (int k = 0; k < 48; ++k) {
                v += featureWeight(o, k) * pooled[k];
            }
            out.push_back(static_cast<float>(v));
        }
    }
    return out;
}

std::vector<float> nhwcToNchw(const std::vector<float>& nhwc, int batch, int h, int w, int c) {
    std::vector<float> out(nhwc.size());
    for (int n = 0; n < batch; ++n) {
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                for (int k = 0; k < c; ++k) {
                    out[((static_cast<size_t>(n) * c + k) * h + y) * w + x] =
                        nhwc[((static_cast<size_t>(n) * h + y) * w + x) * c + k];
                }
            }
        }
    }
    return out;
}

}  // namespace test
}  // namespace quarrow
