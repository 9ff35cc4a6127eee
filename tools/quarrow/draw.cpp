#include "draw.h"

#include "json_records.h"

#include <cstdio>
#include <system_error>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#ifdef QUARROW_CLI_HAVE_FREETYPE
#include <opencv2/freetype.hpp>
#endif

namespace quarrow {
namespace cli {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

bool isAscii(const std::string& s) {
    for (unsigned char c : s) {
        if (c >= 0x80) {
            return false;
        }
    }
    return true;
}

// One '?' per UTF-8 sequence outside ASCII, for the Hershey fonts.
std::string asciiOnly(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if ((c & 0xC0) != 0x80) {
            out += '?';
        }
    }
    return out;
}

// A stable, well-separated colour per label.
cv::Scalar labelColor(const std::string& label) {
    static const cv::Scalar kPalette[] = {
        {56, 56, 255},  {151, 157, 255}, {31, 112, 255}, {29, 178, 255},  {49, 210, 207},
        {10, 249, 72},  {23, 204, 146},  {134, 219, 61}, {52, 147, 26},   {187, 212, 0},
        {168, 153, 44}, {255, 194, 0},   {147, 69, 52},  {255, 115, 100}, {236, 24, 0},
        {255, 56, 132}, {133, 0, 82},    {255, 56, 203}, {200, 149, 255}, {199, 55, 255}};
    size_t h = 1469598103934665603ull;
    for (unsigned char c : label) {
        h = (h ^ c) * 1099511628211ull;
    }
    return kPalette[h % (sizeof(kPalette) / sizeof(kPalette[0]))];
}

std::string percent(const json& score) {
    if (!score.is_number()) {
        return "";
    }
    char buf[16];
    std::snprintf(buf, sizeof(buf), "%.0f%%", score.get<double>() * 100.0);
    return buf;
}

cv::Rect rectOf(const json& j) {
    return cv::Rect(intField(j, "x"), intField(j, "y"), intField(j, "width"),
                    intField(j, "height"));
}

std::string labelOf(const json& j, const char* key) {
    const auto it = j.find(key);
    if (it == j.end() || !it->is_object()) {
        return "";
    }
    return stringField(*it, "label");
}

const char* const kFontCandidates[] = {
    "/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc",
    "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
    "/usr/share/fonts/opentype/noto/NotoSerifCJK-Bold.ttc",
    "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc",
    "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
    "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf",
    "/usr/share/fonts/truetype/arphic/uming.ttc",
};

}  // namespace

struct Annotator::Impl {
#ifdef QUARROW_CLI_HAVE_FREETYPE
    cv::Ptr<cv::freetype::FreeType2> ft;
#endif
    bool unicode = false;

    explicit Impl(const std::string& fontPath) {
#ifdef QUARROW_CLI_HAVE_FREETYPE
        std::vector<std::string> candidates;
        if (!fontPath.empty()) {
            candidates.push_back(fontPath);
        } else {
            candidates.assign(std::begin(kFontCandidates), std::end(kFontCandidates));
        }
        for (const std::string& path : candidates) {
            std::error_code ec;
            if (!fs::is_regular_file(path, ec)) {
                continue;
            }
            try {
                cv::Ptr<cv::freetype::FreeType2> f = cv::freetype::createFreeType2();
                f->loadFontData(path, 0);
                ft = f;
                unicode = true;
                break;
            } catch (const cv::Exception&) {
                // try the next font
            }
        }
#else
        (void)fontPath;
#endif
    }

    // Caption on a filled band above the box (below its top edge when there is no room).
    void caption(cv::Mat& img, const std::string& text, cv::Point anchor, cv::Scalar color) {
        if (text.empty()) {
            return;
        }
        const int height = std::max(12, std::min(img.rows, img.cols) / 30);
        cv::Size size;
        int baseline = 0;
        const bool useFt = unicode && !isAscii(text);
        const std::string shown = useFt ? text : asciiOnly(text);
        const double hersheyScale = height / 22.0;
        const int thickness = std::max(1, height / 12);
#ifdef QUARROW_CLI_HAVE_FREETYPE
        if (useFt) {
            size = ft->getTextSize(shown, height, -1, &baseline);
        } else
#endif
        {
            size = cv::getTextSize(shown, cv::FONT_HERSHEY_SIMPLEX, hersheyScale, thickness,
                                   &baseline);
        }
        const int pad = 2;
        int top = anchor.y - size.height - baseline - 2 * pad;
        if (top < 0) {
            top = anchor.y;
        }
        const cv::Rect band(anchor.x, top, size.width + 2 * pad, size.height + baseline + 2 * pad);
        cv::rectangle(img, band, color, cv::FILLED);
        const cv::Point origin(anchor.x + pad, top + pad + size.height);
        const cv::Scalar ink = (color[0] * 0.114 + color[1] * 0.587 + color[2] * 0.299) > 140
                                   ? cv::Scalar(0, 0, 0)
                                   : cv::Scalar(255, 255, 255);
#ifdef QUARROW_CLI_HAVE_FREETYPE
        if (useFt) {
            ft->putText(img, shown, origin, height, ink, -1, cv::LINE_AA, true);
            return;
        }
#endif
        cv::putText(img, shown, origin, cv::FONT_HERSHEY_SIMPLEX, hersheyScale, ink, thickness,
                    cv::LINE_AA);
    }

    void box(cv::Mat& img, const cv::Rect& r, const std::string& text, cv::Scalar color) {
        const int thickness = std::max(1, std::min(img.rows, img.cols) / 300);
        cv::rectangle(img, r, color, thickness);
        caption(img, text, r.tl(), color);
    }

    // Text, colour and plate score; a read whose text is no valid plate number (a record
    // that says so) is drawn in red and captioned "invalid".
    void plate(cv::Mat& img, const json& p) {
        const std::string text = stringField(p, "text");
        const std::string color = stringField(p, "color");
        std::string cap = text.empty() ? std::string("plate") : text;
        if (!color.empty()) {
            cap += " (" + color + ")";
        }
        const auto score = p.find("score");
        if (score != p.end()) {
            cap += " " + percent(*score);
        }
        const auto valid = p.find("valid");
        const bool invalid = valid != p.end() && valid->is_boolean() && !valid->get<bool>();
        if (invalid) {
            cap += " invalid";
        }
        box(img, rectOf(p), cap, invalid ? cv::Scalar(0, 0, 255) : cv::Scalar(0, 215, 255));
    }
};

Annotator::Annotator(const std::string& fontPath) : m_impl(std::make_unique<Impl>(fontPath)) {}

Annotator::~Annotator() = default;

bool Annotator::hasUnicodeFont() const {
    return m_impl->unicode;
}

void Annotator::annotate(cv::Mat& canvas, const json& record) {
    for (const char* key : {"vehicles", "parts"}) {
        const auto it = record.find(key);
        if (it == record.end() || !it->is_array()) {
            continue;
        }
        for (const json& v : *it) {
            if (!v.is_object()) {
                continue;
            }
            const std::string label = stringField(v, "label");
            std::string cap = label;
            const auto score = v.find("score");
            if (score != v.end()) {
                cap += (cap.empty() ? "" : " ") + percent(*score);
            }
            for (const char* extra : {"color", "type"}) {
                const std::string l = labelOf(v, extra);
                if (!l.empty()) {
                    cap += " " + l;
                }
            }
            m_impl->box(canvas, rectOf(v), cap, labelColor(label));
            const auto plates = v.find("plates");
            if (plates != v.end() && plates->is_array()) {
                for (const json& p : *plates) {
                    m_impl->plate(canvas, p);
                }
            }
        }
    }
    const auto plates = record.find("plates");
    if (plates != record.end() && plates->is_array()) {
        for (const json& p : *plates) {
            m_impl->plate(canvas, p);
        }
    }
    int line = 0;
    for (const char* key : {"color", "type"}) {
        const auto it = record.find(key);
        if (it == record.end() || !it->is_object()) {
            continue;
        }
        const auto score = it->find("score");
        const std::string cap = std::string(key) + ": " + stringField(*it, "label") + " " +
                                (score != it->end() ? percent(*score) : std::string());
        const int step = std::max(12, std::min(canvas.rows, canvas.cols) / 30) + 8;
        m_impl->caption(canvas, cap, cv::Point(4, 4 + line * step), cv::Scalar(40, 40, 40));
        ++line;
    }
}

fs::path cleanRelative(const fs::path& rel) {
    fs::path out;
    for (const fs::path& part : rel.relative_path()) {
        const std::string s = part.string();
        if (s.empty() || s == "." || s == "..") {
            continue;
        }
        out /= part;
    }
    if (out.empty()) {
        out = "image";
    }
    return out;
}

DrawSink::DrawSink(fs::path dir) : m_dir(std::move(dir)) {}

bool DrawSink::prepare(std::string& error) {
    std::error_code ec;
    fs::create_directories(m_dir, ec);
    if (ec || !fs::is_directory(m_dir, ec)) {
        error = "cannot create the --draw directory '" + m_dir.string() + "'" +
                (ec ? ": " + ec.message() : std::string());
        return false;
    }
    return true;
}

void DrawSink::protect(const fs::path& input) {
    std::error_code ec;
    const fs::path canonical = fs::weakly_canonical(input, ec);
    if (!ec) {
        m_protected.insert(canonical.string());
    }
}

fs::path DrawSink::imageName(const fs::path& rel) {
    fs::path name = cleanRelative(rel);
    bool writable = false;
    try {
        writable = !name.extension().empty() && cv::haveImageWriter(name.string());
    } catch (const cv::Exception&) {
        writable = false;
    }
    if (!writable) {
        name += ".png";
    }
    return name;
}

fs::path DrawSink::frameName(const fs::path& rel, long frame) {
    const fs::path clean = cleanRelative(rel);
    char suffix[32];
    std::snprintf(suffix, sizeof(suffix), "_f%06ld.jpg", frame);
    return clean.parent_path() / (clean.stem().string() + suffix);
}

fs::path DrawSink::videoName(const fs::path& rel) {
    const fs::path clean = cleanRelative(rel);
    return clean.parent_path() / (clean.stem().string() + ".avi");
}

fs::path DrawSink::reserve(const fs::path& rel, const fs::path& source) {
    const fs::path clean = cleanRelative(rel);
    fs::path target = m_dir / clean;
    protect(source);
    for (int n = 2;; ++n) {
        std::error_code ec;
        const bool used = m_used.count(target.string()) > 0;
        const fs::path canonical = fs::weakly_canonical(target, ec);
        const bool isInput = !ec && m_protected.count(canonical.string()) > 0;
        if (!used && !isInput) {
            break;
        }
        target = m_dir / clean.parent_path() /
                 (clean.stem().string() + "-" + std::to_string(n) + clean.extension().string());
    }
    m_used.insert(target.string());
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    return target;
}

bool DrawSink::write(const fs::path& rel, const fs::path& source, const cv::Mat& img,
                     std::string& error) {
    const fs::path target = reserve(rel, source);
    bool ok = false;
    try {
        ok = cv::imwrite(target.string(), img);
    } catch (const cv::Exception& e) {
        error = "cannot write '" + target.string() + "': " + e.what();
        return false;
    }
    if (!ok) {
        error = "cannot write '" + target.string() + "'";
        return false;
    }
    return true;
}

bool DrawSink::startVideo(const fs::path& rel, const fs::path& source, double fps, cv::Size size,
                          std::string& error) {
    endVideo();
    const fs::path target = reserve(rel, source);
    if (!(fps > 0 && fps < 1000)) {
        fps = 25.0;
    }
    try {
        m_video.open(target.string(), cv::CAP_OPENCV_MJPEG,
                     cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), fps, size);
    } catch (const cv::Exception&) {
        m_video.release();
    }
    if (!m_video.isOpened()) {
        error = "cannot write '" + target.string() + "'";
        return false;
    }
    m_videoPath = target.string();
    m_videoSize = size;
    return true;
}

bool DrawSink::videoFrame(const cv::Mat& img, std::string& error) {
    if (!m_video.isOpened()) {
        error = "no annotated video open";
        return false;
    }
    try {
        if (img.size() == m_videoSize) {
            m_video.write(img);
        } else {
            // A stream whose frame size changes midway still makes one playable video.
            cv::Mat resized;
            cv::resize(img, resized, m_videoSize);
            m_video.write(resized);
        }
    } catch (const cv::Exception& e) {
        error = "cannot write '" + m_videoPath + "': " + e.what();
        return false;
    }
    return true;
}

void DrawSink::endVideo() {
    m_video.release();
    m_videoPath.clear();
}

}  // namespace cli
}  // namespace quarrow
