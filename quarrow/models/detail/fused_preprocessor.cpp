#include <quarrow/models/detail/fused_preprocessor.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

// AVX2 loops for x86 compilers that can target them per function.
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define QUARROW_FUSED_AVX2 1
#else
#define QUARROW_FUSED_AVX2 0
#endif

namespace quarrow {

// The direct path repeats cv::resize's INTER_LINEAR float arithmetic: every value is
// a * b + c * d in float, never fused into an FMA (the library is built for the x86-64
// baseline, which has none; a build that contracts them fails the start-up comparison
// in directPathAvailable and falls back to cv::resize).

namespace {
bool useAvx2();
}  // namespace

FusedPreprocessor::FusedPreprocessor(int inputW, int inputH, NetworkInputType layout, bool bgrToRgb)
    : m_w(inputW), m_h(inputH), m_layout(layout), m_bgrToRgb(bgrToRgb) {}

bool FusedPreprocessor::padsInPlace(const cv::Mat& img) {
    return img.type() == CV_8UC3 && img.dims == 2 && !img.empty();
}

bool FusedPreprocessor::takesDirectPath(const cv::Mat& img) const {
    return img.type() == CV_8UC3 && img.dims == 2 && !img.empty() && m_w > 0 && m_h > 0 &&
           directPathAvailable();
}

void FusedPreprocessor::pack(const cv::Mat& img, float* dst, const MeanSource& mean) {
    if (takesDirectPath(img)) {
        packDirect(img, false, 0, dst, mean, useAvx2());
    } else {
        packWithOpenCV(img, dst, mean);
    }
}

void FusedPreprocessor::packPadded(const cv::Mat& img, int paddingValue, float* dst,
                                   const MeanSource& mean) {
    if (takesDirectPath(img)) {
        packDirect(img, true, paddingValue, dst, mean, useAvx2());
    } else {
        padToSquare(img, paddingValue, m_canvas);
        packWithOpenCV(m_canvas, dst, mean);
    }
}

void FusedPreprocessor::packWithOpenCV(const cv::Mat& img, float* dst, const MeanSource& mean) {
    const cv::Mat* src = &img;
    if (m_bgrToRgb) {
        cv::cvtColor(img, m_converted, cv::COLOR_BGR2RGB);
        src = &m_converted;
    }
    if (src->channels() == 1) {
        cv::cvtColor(*src, m_expanded, cv::COLOR_GRAY2BGR);
        src = &m_expanded;
    }
    // Only the depth changes; 8-bit values stay 0..255.
    src->convertTo(m_float, CV_32FC3, 1.0, 0.0);
    // The destination holds three values per pixel.
    CV_CheckEQ(m_float.channels(), 3, "the network input takes 1- or 3-channel images");
    const cv::Size size(m_w, m_h);

    if (m_layout == HWC) {
        // resize writes into the caller's buffer: the header already has its size and type.
        cv::Mat out(size, CV_32FC3, dst);
        cv::resize(m_float, out, size, 0, 0, cv::INTER_LINEAR);
        return;
    }

    cv::resize(m_float, m_resized, size, 0, 0, cv::INTER_LINEAR);
    const float* meanData = mean ? mean() : nullptr;
    const size_t plane = static_cast<size_t>(m_w) * static_cast<size_t>(m_h);
    if (meanData == nullptr) {
        cv::Mat planes[3] = {cv::Mat(size, CV_32F, dst), cv::Mat(size, CV_32F, dst + plane),
                             cv::Mat(size, CV_32F, dst + 2 * plane)};
        cv::split(m_resized, planes);
        return;
    }
    // The mean image is interleaved like the resized image: subtract at the same pixel
    // and channel while splitting.
    const float* flat = m_resized.ptr<float>(0);  // continuous: resize allocated it
    for (size_t i = 0; i < plane; ++i) {
        dst[i] = flat[3 * i] - meanData[3 * i];
        dst[plane + i] = flat[3 * i + 1] - meanData[3 * i + 1];
        dst[2 * plane + i] = flat[3 * i + 2] - meanData[3 * i + 2];
    }
}

// The coefficients exactly as cv::resize computes them for INTER_LINEAR: the scale is
// 1 / (dst / src) in double, the source position rounded to float, its fraction the
// weight; columns left of the image clamp to pixel 0 with weight 0, columns whose right
// neighbour would be past the image copy the last pixel. Rows are not clamped in their
// weights, only in the rows they read.
void FusedPreprocessor::planResize(int srcW, int srcH) {
    if (srcW == m_planW && srcH == m_planH) {
        return;
    }
    const double scaleX = 1. / (static_cast<double>(m_w) / srcW);
    const double scaleY = 1. / (static_cast<double>(m_h) / srcH);
    m_xofs.resize(static_cast<size_t>(m_w));
    m_alpha0q.resize(4 * static_cast<size_t>(m_w));
    m_alpha1q.resize(4 * static_cast<size_t>(m_w));
    m_xmax = m_w;
    for (int dx = 0; dx < m_w; ++dx) {
        float fx = static_cast<float>((dx + 0.5) * scaleX - 0.5);
        int sx = cvFloor(fx);
        fx -= static_cast<float>(sx);
        if (sx < 0) {
            fx = 0.f;
            sx = 0;
        }
        if (sx + 1 >= srcW) {
            m_xmax = std::min(m_xmax, dx);
            if (sx >= srcW - 1) {
                fx = 0.f;
                sx = srcW - 1;
            }
        }
        m_xofs[dx] = sx * 3;
        std::fill_n(m_alpha0q.begin() + 4 * dx, 4, 1.f - fx);
        std::fill_n(m_alpha1q.begin() + 4 * dx, 4, fx);
    }
    m_yofs.resize(2 * static_cast<size_t>(m_h));
    m_beta.resize(2 * static_cast<size_t>(m_h));
    for (int dy = 0; dy < m_h; ++dy) {
        float fy = static_cast<float>((dy + 0.5) * scaleY - 0.5);
        const int sy = cvFloor(fy);
        fy -= static_cast<float>(sy);
        m_yofs[2 * dy] = std::min(std::max(sy, 0), srcH - 1);
        m_yofs[2 * dy + 1] = std::min(std::max(sy + 1, 0), srcH - 1);
        m_beta[2 * dy] = 1.f - fy;
        m_beta[2 * dy + 1] = fy;
    }
    // A leading slot (read, never used) lets the vector step load from one float before
    // a pixel; it stays 0.
    m_rowFloat.assign(3 * static_cast<size_t>(srcW) + 1, 0.f);
    // The vector step stores four floats per pixel, one past the last pixel.
    for (std::vector<float>& row : m_rows) {
        row.assign(3 * static_cast<size_t>(m_w) + 1, 0.f);
    }
    planWindows(srcW);
    m_planW = srcW;
    m_planH = srcH;
}

namespace {

// Columns dx to w of blendRow one at a time, after the vector steps.
template <bool Swap>
inline void blendColumns(const float* f, const int* xofs, const float* alpha0q,
                         const float* alpha1q, int dx, int xmax, int w, float* dst) {
    for (; dx < xmax; ++dx) {
        const float* s = f + xofs[dx];
        const float a0 = alpha0q[4 * dx];
        const float a1 = alpha1q[4 * dx];
        const float c0 = s[0] * a0 + s[3] * a1;
        const float c1 = s[1] * a0 + s[4] * a1;
        const float c2 = s[2] * a0 + s[5] * a1;
        dst[3 * dx] = Swap ? c2 : c0;
        dst[3 * dx + 1] = c1;
        dst[3 * dx + 2] = Swap ? c0 : c2;
    }
    for (; dx < w; ++dx) {
        const float* s = f + xofs[dx];
        dst[3 * dx] = Swap ? s[2] : s[0];
        dst[3 * dx + 1] = s[1];
        dst[3 * dx + 2] = Swap ? s[0] : s[2];
    }
}

// One source row, converted to floats in f (with f[-1] readable), resized horizontally
// into dst: columns below xmax blend a pixel and its right neighbour, the rest copy the
// last pixel. Channels come out reversed (RGB from BGR) when Swap is set. alpha0q and
// alpha1q hold each column's two weights four times over.
template <bool Swap>
void blendRow(const float* f, const int* xofs, const float* alpha0q, const float* alpha1q, int xmax,
              int w, float* dst) {
    int dx = 0;
#if CV_SIMD128
    // Lanes: the float before the pixel, then its three channels; the blend is reversed
    // to (R, G, B, -) or shifted down to (B, G, R, 0), and the fourth lane is
    // overwritten by the next column (dst has one float to spare).
    for (; dx < xmax; ++dx) {
        const float* s = f + xofs[dx] - 1;
        cv::v_float32x4 v = cv::v_load(s) * cv::v_load(alpha0q + 4 * dx) +
                            cv::v_load(s + 3) * cv::v_load(alpha1q + 4 * dx);
        v = Swap ? cv::v_reverse(v) : cv::v_rotate_right<1>(v);
        cv::v_store(dst + 3 * dx, v);
    }
#endif
    blendColumns<Swap>(f, xofs, alpha0q, alpha1q, dx, xmax, w, dst);
}

void toFloat(const uchar* src, int n, float* f) {
    int i = 0;
#if CV_SIMD128
    for (; i + 16 <= n; i += 16) {
        cv::v_uint16x8 lo;
        cv::v_uint16x8 hi;
        cv::v_expand(cv::v_load(src + i), lo, hi);
        cv::v_uint32x4 q0, q1, q2, q3;
        cv::v_expand(lo, q0, q1);
        cv::v_expand(hi, q2, q3);
        cv::v_store(f + i, cv::v_cvt_f32(cv::v_reinterpret_as_s32(q0)));
        cv::v_store(f + i + 4, cv::v_cvt_f32(cv::v_reinterpret_as_s32(q1)));
        cv::v_store(f + i + 8, cv::v_cvt_f32(cv::v_reinterpret_as_s32(q2)));
        cv::v_store(f + i + 12, cv::v_cvt_f32(cv::v_reinterpret_as_s32(q3)));
    }
#endif
    for (; i < n; ++i) {
        f[i] = static_cast<float>(src[i]);
    }
}

#if QUARROW_FUSED_AVX2
// toFloat and blendRow with two columns per eight-lane step, for CPUs with AVX2.
// The window groups of planWindows first, byte-shuffled straight from the 8-bit row.
struct WindowPlan {
    int pairs;
    const int* offset;
    const uchar* mask;
    const float* alpha;
};

template <bool Swap>
__attribute__((target("avx2"))) void resizeRowAvx2(const uchar* src, int n, float* f,
                                                   const int* xofs, const float* alpha0q,
                                                   const float* alpha1q, int xmax, int w,
                                                   const WindowPlan& windows, float* dst) {
    // The vector stores may alias anything: keep the plan in locals.
    const int pairs = windows.pairs;
    const int* offsets = windows.offset;
    const uchar* masks = windows.mask;
    const float* alphas = windows.alpha;
    for (int pair = 0; pair < pairs; ++pair) {
        const __m256i window = _mm256_inserti128_si256(
            _mm256_castsi128_si256(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + offsets[2 * pair]))),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + offsets[2 * pair + 1])), 1);
        const uchar* mask = masks + 6 * 32 * pair;
        const float* alpha = alphas + 6 * 8 * pair;
        float* out = dst + 24 * pair;
        for (int k = 0; k < 3; ++k) {
            const __m256i leftBytes = _mm256_shuffle_epi8(
                window, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mask + 32 * k)));
            const __m256i rightBytes = _mm256_shuffle_epi8(
                window, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mask + 32 * (k + 3))));
            const __m256 v = _mm256_add_ps(
                _mm256_mul_ps(_mm256_cvtepi32_ps(leftBytes), _mm256_loadu_ps(alpha + 8 * k)),
                _mm256_mul_ps(_mm256_cvtepi32_ps(rightBytes),
                              _mm256_loadu_ps(alpha + 8 * (k + 3))));
            _mm_storeu_ps(out + 4 * k, _mm256_castps256_ps128(v));
            _mm_storeu_ps(out + 12 + 4 * k, _mm256_extractf128_ps(v, 1));
        }
    }
    // The remaining columns blend floats: convert the part of the row they read.
    const int first = 8 * pairs;
    int i = first < w ? std::max(0, xofs[first] - 1) : n;
    for (; i + 8 <= n; i += 8) {
        const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + i));
        _mm256_storeu_ps(f + i, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes)));
    }
    for (; i < n; ++i) {
        f[i] = static_cast<float>(src[i]);
    }
    int dx = 8 * windows.pairs;
    for (; dx + 2 <= xmax; dx += 2) {
        const float* sa = f + xofs[dx] - 1;
        const float* sb = f + xofs[dx + 1] - 1;
        const __m256 left =
            _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(sa)), _mm_loadu_ps(sb), 1);
        const __m256 right = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(sa + 3)),
                                                  _mm_loadu_ps(sb + 3), 1);
        __m256 v = _mm256_add_ps(_mm256_mul_ps(left, _mm256_loadu_ps(alpha0q + 4 * dx)),
                                 _mm256_mul_ps(right, _mm256_loadu_ps(alpha1q + 4 * dx)));
        // Per column (-, c0, c1, c2) to (c2, c1, c0, -) or (c0, c1, c2, -).
        v = Swap ? _mm256_permute_ps(v, _MM_SHUFFLE(0, 1, 2, 3))
                 : _mm256_permute_ps(v, _MM_SHUFFLE(3, 3, 2, 1));
        _mm_storeu_ps(dst + 3 * dx, _mm256_castps256_ps128(v));
        _mm_storeu_ps(dst + 3 * dx + 3, _mm256_extractf128_ps(v, 1));
    }
    blendColumns<Swap>(f, xofs, alpha0q, alpha1q, dx, xmax, w, dst);
    // Clean upper halves before returning to SSE code, which would otherwise stall.
    _mm256_zeroupper();
}
#endif

}  // namespace

// Leading groups of four columns whose pixels and right neighbours all lie in one
// 16-byte window of the row (upscaling and mild downscaling): the AVX2 step picks their
// bytes with shuffles, in output channel order, two groups per step. Per pair of groups:
// the two window offsets, six byte masks (left pixels for output floats 0-3, 4-7, 8-11,
// then right pixels) and six weight vectors, each mask and vector holding the first group
// in its low half and the second in its high half.
void FusedPreprocessor::planWindows(int srcW) {
    int groups = 0;
    for (;; ++groups) {
        const int dx0 = 4 * groups;
        if (dx0 + 4 > m_xmax) {
            break;
        }
        const int p0 = m_xofs[dx0] / 3;
        if (m_xofs[dx0 + 3] / 3 + 1 - p0 > 4 || 3 * p0 + 16 > 3 * srcW) {
            break;
        }
    }
    m_windowPairs = groups / 2;
    const size_t pairs = static_cast<size_t>(m_windowPairs);
    m_windowOffset.assign(2 * pairs, 0);
    m_windowMask.assign(6 * 32 * pairs, 0x80);  // 0x80: a zero byte
    m_windowAlpha.assign(6 * 8 * pairs, 0.f);
    for (size_t pair = 0; pair < pairs; ++pair) {
        for (size_t half = 0; half < 2; ++half) {
            const int dx0 = 4 * static_cast<int>(2 * pair + half);
            const int p0 = m_xofs[dx0] / 3;
            m_windowOffset[2 * pair + half] = 3 * p0;
            for (int o = 0; o < 12; ++o) {
                const int dx = dx0 + o / 3;
                const int channel = o % 3;
                const int source = m_bgrToRgb ? 2 - channel : channel;
                const int left = m_xofs[dx] - 3 * p0 + source;
                const size_t k = static_cast<size_t>(o / 4);
                const size_t lane = static_cast<size_t>(o % 4);
                const size_t leftMask = (6 * pair + k) * 32 + half * 16 + 4 * lane;
                const size_t rightMask = leftMask + 3 * 32;
                m_windowMask[leftMask] = static_cast<uchar>(left);
                m_windowMask[rightMask] = static_cast<uchar>(left + 3);
                const size_t weight = (6 * pair + k) * 8 + half * 4 + lane;
                m_windowAlpha[weight] = m_alpha0q[4 * static_cast<size_t>(dx)];
                m_windowAlpha[weight + 3 * 8] = m_alpha1q[4 * static_cast<size_t>(dx)];
            }
        }
    }
}

void FusedPreprocessor::resizeRow(const uchar* src, float* dst, bool avx2) {
    const int n = 3 * m_planW;
    float* f = m_rowFloat.data() + 1;
    const int* xofs = m_xofs.data();
    const float* a0 = m_alpha0q.data();
    const float* a1 = m_alpha1q.data();
#if QUARROW_FUSED_AVX2
    if (avx2) {
        const WindowPlan windows = {m_windowPairs, m_windowOffset.data(), m_windowMask.data(),
                                    m_windowAlpha.data()};
        if (m_bgrToRgb) {
            resizeRowAvx2<true>(src, n, f, xofs, a0, a1, m_xmax, m_w, windows, dst);
        } else {
            resizeRowAvx2<false>(src, n, f, xofs, a0, a1, m_xmax, m_w, windows, dst);
        }
        return;
    }
#else
    (void)avx2;
#endif
    toFloat(src, n, f);
    if (m_bgrToRgb) {
        blendRow<true>(f, xofs, a0, a1, m_xmax, m_w, dst);
    } else {
        blendRow<false>(f, xofs, a0, a1, m_xmax, m_w, dst);
    }
}

namespace {

// Pixels x to w of blendRowsChw (below) one at a time, after the vector steps.
inline void blendPixelsChw(const float* h0, const float* h1, float b0, float b1, const float* mean,
                           float* p0, float* p1, float* p2, int x, int w) {
    for (; x < w; ++x) {
        float r0 = h0[3 * x] * b0 + h1[3 * x] * b1;
        float r1 = h0[3 * x + 1] * b0 + h1[3 * x + 1] * b1;
        float r2 = h0[3 * x + 2] * b0 + h1[3 * x + 2] * b1;
        if (mean != nullptr) {
            r0 -= mean[3 * x];
            r1 -= mean[3 * x + 1];
            r2 -= mean[3 * x + 2];
        }
        p0[x] = r0;
        p1[x] = r1;
        p2[x] = r2;
    }
}

// Vertical blend of two resized rows: out = h0 * b0 + h1 * b1, n interleaved floats.
void blendRowsHwc(const float* h0, const float* h1, float b0, float b1, float* out, int n) {
    int x = 0;
#if CV_SIMD128
    const cv::v_float32x4 vb0 = cv::v_setall_f32(b0);
    const cv::v_float32x4 vb1 = cv::v_setall_f32(b1);
    for (; x + 4 <= n; x += 4) {
        cv::v_store(out + x, cv::v_load(h0 + x) * vb0 + cv::v_load(h1 + x) * vb1);
    }
#endif
    for (; x < n; ++x) {
        out[x] = h0[x] * b0 + h1[x] * b1;
    }
}

// The same for w interleaved pixels written as three planes, minus an interleaved mean
// row (may be null) after the blend.
void blendRowsChw(const float* h0, const float* h1, float b0, float b1, const float* mean,
                  float* p0, float* p1, float* p2, int w) {
    int x = 0;
#if CV_SIMD128
    const cv::v_float32x4 vb0 = cv::v_setall_f32(b0);
    const cv::v_float32x4 vb1 = cv::v_setall_f32(b1);
    for (; x + 4 <= w; x += 4) {
        cv::v_float32x4 a0, a1, a2, c0, c1, c2;
        cv::v_load_deinterleave(h0 + 3 * x, a0, a1, a2);
        cv::v_load_deinterleave(h1 + 3 * x, c0, c1, c2);
        cv::v_float32x4 r0 = a0 * vb0 + c0 * vb1;
        cv::v_float32x4 r1 = a1 * vb0 + c1 * vb1;
        cv::v_float32x4 r2 = a2 * vb0 + c2 * vb1;
        if (mean != nullptr) {
            cv::v_float32x4 m0, m1, m2;
            cv::v_load_deinterleave(mean + 3 * x, m0, m1, m2);
            r0 = r0 - m0;
            r1 = r1 - m1;
            r2 = r2 - m2;
        }
        cv::v_store(p0 + x, r0);
        cv::v_store(p1 + x, r1);
        cv::v_store(p2 + x, r2);
    }
#endif
    blendPixelsChw(h0, h1, b0, b1, mean, p0, p1, p2, x, w);
}

#if QUARROW_FUSED_AVX2
// Eight lanes for the vertical blend, chosen at run time on CPUs with AVX2. Separate
// multiplies and adds (no FMA is enabled here), so the values are those of the loops above.
__attribute__((target("avx2"))) void blendRowsHwcAvx2(const float* h0, const float* h1, float b0,
                                                      float b1, float* out, int n) {
    const __m256 vb0 = _mm256_set1_ps(b0);
    const __m256 vb1 = _mm256_set1_ps(b1);
    int x = 0;
    for (; x + 8 <= n; x += 8) {
        const __m256 r = _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(h0 + x), vb0),
                                       _mm256_mul_ps(_mm256_loadu_ps(h1 + x), vb1));
        _mm256_storeu_ps(out + x, r);
    }
    for (; x < n; ++x) {
        out[x] = h0[x] * b0 + h1[x] * b1;
    }
    // Clean upper halves before returning to SSE code, which would otherwise stall.
    _mm256_zeroupper();
}

// Eight interleaved pixels (24 floats) from p into three planes.
__attribute__((target("avx2"))) inline void deinterleave3(const float* p, __m256& c0, __m256& c1,
                                                          __m256& c2) {
    const __m256 a = _mm256_loadu_ps(p);
    const __m256 b = _mm256_loadu_ps(p + 8);
    const __m256 c = _mm256_loadu_ps(p + 16);
    // Each plane takes its lanes from a, b and c by blends, then puts them in order.
    const __m256 m0 = _mm256_blend_ps(_mm256_blend_ps(a, b, 0x92), c, 0x24);
    const __m256 m1 = _mm256_blend_ps(_mm256_blend_ps(a, b, 0x24), c, 0x49);
    const __m256 m2 = _mm256_blend_ps(_mm256_blend_ps(a, b, 0x49), c, 0x92);
    c0 = _mm256_permutevar8x32_ps(m0, _mm256_setr_epi32(0, 3, 6, 1, 4, 7, 2, 5));
    c1 = _mm256_permutevar8x32_ps(m1, _mm256_setr_epi32(1, 4, 7, 2, 5, 0, 3, 6));
    c2 = _mm256_permutevar8x32_ps(m2, _mm256_setr_epi32(2, 5, 0, 3, 6, 1, 4, 7));
}

__attribute__((target("avx2"))) void blendRowsChwAvx2(const float* h0, const float* h1, float b0,
                                                      float b1, const float* mean, float* p0,
                                                      float* p1, float* p2, int w) {
    const __m256 vb0 = _mm256_set1_ps(b0);
    const __m256 vb1 = _mm256_set1_ps(b1);
    int x = 0;
    for (; x + 8 <= w; x += 8) {
        __m256 a0, a1, a2, c0, c1, c2;
        deinterleave3(h0 + 3 * x, a0, a1, a2);
        deinterleave3(h1 + 3 * x, c0, c1, c2);
        __m256 r0 = _mm256_add_ps(_mm256_mul_ps(a0, vb0), _mm256_mul_ps(c0, vb1));
        __m256 r1 = _mm256_add_ps(_mm256_mul_ps(a1, vb0), _mm256_mul_ps(c1, vb1));
        __m256 r2 = _mm256_add_ps(_mm256_mul_ps(a2, vb0), _mm256_mul_ps(c2, vb1));
        if (mean != nullptr) {
            __m256 m0, m1, m2;
            deinterleave3(mean + 3 * x, m0, m1, m2);
            r0 = _mm256_sub_ps(r0, m0);
            r1 = _mm256_sub_ps(r1, m1);
            r2 = _mm256_sub_ps(r2, m2);
        }
        _mm256_storeu_ps(p0 + x, r0);
        _mm256_storeu_ps(p1 + x, r1);
        _mm256_storeu_ps(p2 + x, r2);
    }
    blendPixelsChw(h0, h1, b0, b1, mean, p0, p1, p2, x, w);
    _mm256_zeroupper();
}
#endif

// Whether this call may use the AVX2 loops: the CPU has them and OpenCV's optimisations
// are on (cv::setUseOptimized(false) turns both OpenCV's and these off).
bool useAvx2() {
#if QUARROW_FUSED_AVX2
    return cv::checkHardwareSupport(CV_CPU_AVX2);
#else
    return false;
#endif
}

}  // namespace

void FusedPreprocessor::packDirect(const cv::Mat& img, bool pad, int paddingValue, float* dst,
                                   const MeanSource& mean, bool avx2) {
    // With pad, the source is the square canvas of padToSquare without making it: rows
    // above and below the image are all padding, rows through the image are the image
    // row itself when it spans the canvas, or assembled in m_canvasRow.
    int srcW = img.cols;
    int srcH = img.rows;
    int x0 = 0;
    int y0 = 0;
    if (pad) {
        srcW = srcH = std::max(img.cols, img.rows);
        x0 = (srcW - img.cols) / 2;
        y0 = (srcH - img.rows) / 2;
        const uchar first = cv::saturate_cast<uchar>(paddingValue);
        m_padRow.resize(3 * static_cast<size_t>(srcW));
        for (size_t k = 0; k < m_padRow.size(); k += 3) {
            m_padRow[k] = first;
            m_padRow[k + 1] = 0;
            m_padRow[k + 2] = 0;
        }
        if (img.cols < srcW) {
            m_canvasRow = m_padRow;
        }
    }
    // Rows of equal content share a key: every padding row is kPadRow.
    constexpr int kPadRow = -2;
    auto keyOf = [&](int r) { return pad && (r < y0 || r >= y0 + img.rows) ? kPadRow : r; };
    auto rowAt = [&](int r) -> const uchar* {
        if (!pad) {
            return img.ptr<uchar>(r);
        }
        if (keyOf(r) == kPadRow) {
            return m_padRow.data();
        }
        if (img.cols == srcW) {
            return img.ptr<uchar>(r - y0);
        }
        std::memcpy(m_canvasRow.data() + 3 * static_cast<size_t>(x0), img.ptr<uchar>(r - y0),
                    3 * static_cast<size_t>(img.cols));
        return m_canvasRow.data();
    };

    planResize(srcW, srcH);
    const float* meanData = m_layout == CHW && mean ? mean() : nullptr;
    const int w = m_w;
    const size_t plane = static_cast<size_t>(m_w) * static_cast<size_t>(m_h);
    float* rows[2] = {m_rows[0].data(), m_rows[1].data()};
    int rowOf[2] = {-1, -1};  // key of the source row held by rows[k]

    for (int dy = 0; dy < m_h; ++dy) {
        const int sy0 = m_yofs[2 * dy];
        const int sy1 = m_yofs[2 * dy + 1];
        const int key0 = keyOf(sy0);
        const int key1 = keyOf(sy1);
        // Source rows only move down: reuse what the previous output row resized.
        if (rowOf[0] != key0) {
            if (rowOf[1] == key0) {
                std::swap(rows[0], rows[1]);
                std::swap(rowOf[0], rowOf[1]);
            } else {
                resizeRow(rowAt(sy0), rows[0], avx2);
                rowOf[0] = key0;
            }
        }
        const float* h0 = rows[0];
        const float* h1 = rows[1];
        if (key1 == key0) {
            h1 = rows[0];  // the same content, e.g. clamped at an edge
        } else if (rowOf[1] != key1) {
            resizeRow(rowAt(sy1), rows[1], avx2);
            rowOf[1] = key1;
        }
        const float b0 = m_beta[2 * dy];
        const float b1 = m_beta[2 * dy + 1];
        const size_t offset = static_cast<size_t>(dy) * static_cast<size_t>(w);

        if (m_layout == HWC) {
            float* out = dst + 3 * offset;
#if QUARROW_FUSED_AVX2
            if (avx2) {
                blendRowsHwcAvx2(h0, h1, b0, b1, out, 3 * w);
                continue;
            }
#endif
            blendRowsHwc(h0, h1, b0, b1, out, 3 * w);
            continue;
        }
        const float* m = meanData != nullptr ? meanData + 3 * offset : nullptr;
        float* p0 = dst + offset;
#if QUARROW_FUSED_AVX2
        if (avx2) {
            blendRowsChwAvx2(h0, h1, b0, b1, m, p0, p0 + plane, p0 + 2 * plane, w);
            continue;
        }
#endif
        blendRowsChw(h0, h1, b0, b1, m, p0, p0 + plane, p0 + 2 * plane, w);
    }
}

bool FusedPreprocessor::directPathAvailable() {
    // Upscaling, downscaling, exact halving (which cv::resize computes by area),
    // identity and one-pixel sizes, a view with padded rows, both layouts, a mean, and
    // every vector width this CPU has.
    static const bool available = [] {
        const struct {
            int srcW, srcH, dstW, dstH;
        } kCases[] = {{200, 150, 224, 224}, {37, 53, 16, 9}, {20, 12, 10, 6},
                      {9, 9, 9, 9},         {1, 5, 3, 2},    {6, 1, 13, 4}};
        cv::RNG rng(0x5eed);
        for (const auto& c : kCases) {
            cv::Mat big(c.srcH + 2, c.srcW + 3, CV_8UC3);
            rng.fill(big, cv::RNG::UNIFORM, 0, 256);
            const cv::Mat img = big(cv::Rect(1, 1, c.srcW, c.srcH));
            const size_t count = static_cast<size_t>(c.dstW) * c.dstH * 3;
            std::vector<float> mean(count);
            for (float& v : mean) {
                v = static_cast<float>(rng.uniform(0, 256));
            }
            const MeanSource source = [&mean]() -> const float* { return mean.data(); };
            for (int mode = 0; mode < 3; ++mode) {
                FusedPreprocessor p(c.dstW, c.dstH, mode == 0 ? HWC : CHW, mode == 0);
                std::vector<float> reference(count);
                p.packWithOpenCV(img, reference.data(), mode == 2 ? source : MeanSource());
                cv::Mat canvas;
                padToSquare(img, 300 * mode - 5, canvas);
                std::vector<float> paddedReference(count);
                p.packWithOpenCV(canvas, paddedReference.data(), mode == 2 ? source : MeanSource());
                for (bool avx2 : {false, useAvx2()}) {
                    std::vector<float> direct(count);
                    p.packDirect(img, false, 0, direct.data(), mode == 2 ? source : MeanSource(),
                                 avx2);
                    std::vector<float> padded(count);
                    p.packDirect(img, true, 300 * mode - 5, padded.data(),
                                 mode == 2 ? source : MeanSource(), avx2);
                    // Bitwise, so that NaN or signed zeros could not hide a difference.
                    if (std::memcmp(direct.data(), reference.data(), count * sizeof(float)) != 0 ||
                        std::memcmp(padded.data(), paddedReference.data(), count * sizeof(float)) !=
                            0) {
                        return false;
                    }
                }
            }
        }
        return true;
    }();
    return available;
}

void FusedPreprocessor::padToSquare(const cv::Mat& img, int paddingValue, cv::Mat& canvas) {
    const int h = img.rows;
    const int w = img.cols;
    const int s = w > h ? w : h;
    canvas.create(s, s, CV_8UC3);
    // Scalar(v) is (v, 0, 0, 0): only the first channel carries the padding value.
    canvas.setTo(cv::Scalar(paddingValue));
    // The region is a temporary of fixed size and type, so copyTo cannot reallocate it.
    img.copyTo(canvas(cv::Rect((s - w) / 2, (s - h) / 2, w, h)));
}

}  // namespace quarrow
