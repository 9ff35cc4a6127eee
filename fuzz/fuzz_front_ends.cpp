// The image inputs of every front end, against recorded engines. Input layout:
//   byte 0   front end (detector, scanner, plate reader, colour, type, feature encoder)
//   byte 1   bit 0: engines whose best class lies one past the label tables
//   byte 2   number of images (0 to 3)
//   5 bytes per image: rows (0 to 64), columns (0 to 64), depth (8U, 16U, 32F),
//            channels (1 to 4), view (bit 0: a view into a larger image, bits 1-3 and
//            4-6: its offsets)
//   the rest: pixel bytes, repeated to fill the images (zeros when there are none).
// A front end may return a result or throw QuarrowError or cv::Exception; anything else
// is a failure.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include <quarrow/models/quarrow_error.h>

#include "support/engine_builders.h"
#include "support/front_ends.h"

namespace {

using quarrow::test::FrontEnd;
using quarrow::test::FrontEndKind;

struct Setup {
    std::unique_ptr<quarrow::test::TempDir> dir;
    // [outOfTable][kind]
    std::vector<std::unique_ptr<FrontEnd>> frontEnds[2];
};

Setup& setup() {
    static Setup* s = [] {
        // The encoder reports failed images on standard output; keep the fuzzer's quiet.
        std::cout.rdbuf(nullptr);
        auto* created = new Setup;
        created->dir = std::make_unique<quarrow::test::TempDir>();
        for (int oot = 0; oot < 2; ++oot) {
            const quarrow::test::FrontEndEngines engines =
                quarrow::test::writeRecordedEngines(created->dir->path(), oot == 1);
            for (FrontEndKind kind : quarrow::test::allFrontEnds()) {
                created->frontEnds[oot].push_back(quarrow::test::makeFrontEnd(kind, engines));
            }
        }
        return created;
    }();
    return *s;
}

class Reader {
  public:
    Reader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    uint8_t next() { return m_pos < m_size ? m_data[m_pos++] : 0; }
    const uint8_t* rest() const { return m_data + m_pos; }
    size_t restSize() const { return m_size - std::min(m_pos, m_size); }

  private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

void fill(cv::Mat& img, const uint8_t* bytes, size_t count, size_t& cursor) {
    for (int r = 0; r < img.rows; ++r) {
        uint8_t* row = img.ptr<uint8_t>(r);
        const size_t rowBytes = img.cols * img.elemSize();
        for (size_t i = 0; i < rowBytes; ++i) {
            row[i] = count ? bytes[cursor++ % count] : 0;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Setup& s = setup();
    Reader in(data, size);
    const size_t kind = in.next() % s.frontEnds[0].size();
    const int oot = in.next() & 1;
    const int count = in.next() % 4;
    struct Shape {
        int rows, cols, type, view, ox, oy;
    };
    std::vector<Shape> shapes;
    for (int i = 0; i < count; ++i) {
        Shape sh;
        sh.rows = in.next() % 65;
        sh.cols = in.next() % 65;
        const int depths[] = {CV_8U, CV_16U, CV_32F};
        const int depth = depths[in.next() % 3];
        sh.type = CV_MAKETYPE(depth, 1 + in.next() % 4);
        const uint8_t v = in.next();
        sh.view = v & 1;
        sh.ox = (v >> 1) & 7;
        sh.oy = (v >> 4) & 7;
        shapes.push_back(sh);
    }
    std::vector<cv::Mat> imgs;
    size_t cursor = 0;
    for (const Shape& sh : shapes) {
        if (sh.view && sh.rows > 0 && sh.cols > 0) {
            cv::Mat parent(sh.rows + sh.oy + 1, sh.cols + sh.ox + 1, sh.type);
            fill(parent, in.rest(), in.restSize(), cursor);
            imgs.push_back(parent(cv::Rect(sh.ox, sh.oy, sh.cols, sh.rows)));
        } else {
            cv::Mat img(sh.rows, sh.cols, sh.type);
            fill(img, in.rest(), in.restSize(), cursor);
            imgs.push_back(img);
        }
    }
    try {
        size_t entries = 0;
        s.frontEnds[oot][kind]->run(imgs, &entries);
        if (entries != imgs.size()) {
            std::fprintf(stderr, "%zu entries for %zu images\n", entries, imgs.size());
            std::abort();
        }
    } catch (const quarrow::QuarrowError&) {
    } catch (const cv::Exception&) {
    }
    return 0;
}
