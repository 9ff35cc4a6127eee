#include "annotate.h"

#include "json_records.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <set>
#include <system_error>
#include <vector>

#include <opencv2/imgproc.hpp>
#ifdef QUARROW_CLI_HAVE_FREETYPE
#include <opencv2/freetype.hpp>
#endif

namespace quarrow {
namespace cli {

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

cv::Rect rectOf(const json& j) {
    return cv::Rect(intField(j, "x"), intField(j, "y"), intField(j, "width"),
                    intField(j, "height"));
}

// The float a record's score holds, NaN when it has none.
float scoreOf(const json& j) {
    const auto it = j.find("score");
    return it != j.end() && it->is_number() ? static_cast<float>(it->get<double>())
                                            : std::numeric_limits<float>::quiet_NaN();
}

// The shortest fixed-point form of a finite float ("0.9986", "1", "0.00001").
std::string fixedShortest(float v) {
    char buf[128];
    const auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
    return std::string(buf, res.ptr);
}

// v as a percentage with `decimals` decimals, cut (not rounded) from its decimal form,
// so that nothing below 1 ever reads 100 %.
std::string percentText(float v, int decimals) {
    if (!std::isfinite(v)) {
        return "?";
    }
    std::string digits = fixedShortest(v);
    std::string sign;
    if (!digits.empty() && digits[0] == '-') {
        sign = "-";
        digits.erase(0, 1);
    }
    const size_t point = digits.find('.');
    std::string whole = digits.substr(0, point);
    std::string fraction = point == std::string::npos ? std::string() : digits.substr(point + 1);
    fraction.resize(std::max<size_t>(fraction.size(), 2 + static_cast<size_t>(decimals)), '0');
    whole += fraction.substr(0, 2);
    const size_t firstDigit = whole.find_first_not_of('0');
    whole = firstDigit == std::string::npos ? "0" : whole.substr(firstDigit);
    std::string text = sign + whole;
    if (decimals > 0) {
        text += "." + fraction.substr(2, static_cast<size_t>(decimals));
    }
    return text + "%";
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
            if (!std::filesystem::is_regular_file(path, ec)) {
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

    // A caption's text as it is drawn and the size of its filled band.
    struct Fitted {
        std::string shown;
        bool useFt = false;
        int height = 0;  // text height in pixels
        int baseline = 0;
        cv::Size text;
        cv::Size band;
    };

    static constexpr int kPad = 2;

    Fitted measure(const std::string& text, int height) const {
        Fitted f;
        f.useFt = unicode && !isAscii(text);
        f.shown = f.useFt ? text : asciiOnly(text);
        f.height = height;
#ifdef QUARROW_CLI_HAVE_FREETYPE
        if (f.useFt) {
            f.text = ft->getTextSize(f.shown, height, -1, &f.baseline);
        } else
#endif
        {
            f.text = cv::getTextSize(f.shown, cv::FONT_HERSHEY_SIMPLEX, height / 22.0,
                                     std::max(1, height / 12), &f.baseline);
        }
        f.band = cv::Size(f.text.width + 2 * kPad, f.text.height + f.baseline + 2 * kPad);
        return f;
    }

    // The caption at the image's text size, made smaller and then shorter until its band
    // fits inside the image.
    Fitted fit(const cv::Mat& img, const std::string& text) const {
        int height = std::max(12, std::min(img.rows, img.cols) / 30);
        Fitted f = measure(text, height);
        while ((f.band.width > img.cols || f.band.height > img.rows) && height > 8) {
            height = std::max(8, height * 4 / 5);
            f = measure(text, height);
        }
        std::string cut = text;
        while ((f.band.width > img.cols || f.band.height > img.rows) && !cut.empty()) {
            // Drop the last UTF-8 sequence.
            size_t end = cut.size() - 1;
            while (end > 0 && (static_cast<unsigned char>(cut[end]) & 0xC0) == 0x80) {
                --end;
            }
            cut.erase(end);
            f = measure(cut.empty() ? std::string() : cut + "..", height);
        }
        return f;
    }

    static bool overlapsAny(const cv::Rect& r, const std::vector<cv::Rect>& others) {
        for (const cv::Rect& o : others) {
            if ((r & o).area() > 0) {
                return true;
            }
        }
        return false;
    }

    // Where a band of the given size goes for a box: above its top-left corner, else
    // inside its top, below it or inside its bottom, left- or right-aligned, always inside
    // the image; when all of these cover a placed caption, the nearest spot that does not.
    // Spots that also cover no other box (otherBoxes: those that do not hold this one,
    // so a plate's caption may lie on its vehicle) are taken first at each distance.
    // Failing everything, the spot above the box.
    static cv::Rect place(const cv::Mat& img, cv::Size band, const cv::Rect& box,
                          const std::vector<cv::Rect>& captions,
                          const std::vector<cv::Rect>& otherBoxes) {
        auto clampRect = [&](int x, int y) {
            x = std::max(0, std::min(x, img.cols - band.width));
            y = std::max(0, std::min(y, img.rows - band.height));
            return cv::Rect(x, y, band.width, band.height);
        };
        const int64_t boxRight = int64_t(box.x) + box.width;
        const int64_t boxBottom = int64_t(box.y) + box.height;
        auto toInt = [](int64_t v) {
            return static_cast<int>(
                std::max<int64_t>(INT32_MIN / 2, std::min<int64_t>(v, INT32_MAX / 2)));
        };
        const int xs[] = {box.x, toInt(boxRight - band.width)};
        const int ys[] = {toInt(int64_t(box.y) - band.height), box.y, toInt(boxBottom),
                          toInt(boxBottom - band.height)};
        std::vector<cv::Rect> spots;
        for (int y : ys) {
            for (int x : xs) {
                spots.push_back(clampRect(x, y));
            }
        }
        const size_t adjacent = spots.size();
        // Then spots across the image, nearest to the first one first.
        const int step = std::max(1, band.height / 2);
        const int xStep = std::max(1, band.width / 4);
        const cv::Point preferred = spots.front().tl();
        std::vector<cv::Rect> farther;
        for (int y = 0; y <= img.rows - band.height; y += step) {
            for (int x : xs) {
                farther.push_back(clampRect(x, y));
            }
            for (int x = 0; x <= img.cols - band.width; x += xStep) {
                farther.push_back(clampRect(x, y));
            }
        }
        auto distance = [&](const cv::Rect& r) {
            return std::abs(r.x - preferred.x) + std::abs(r.y - preferred.y);
        };
        std::stable_sort(farther.begin(), farther.end(), [&](const cv::Rect& l, const cv::Rect& r) {
            return distance(l) < distance(r);
        });
        spots.insert(spots.end(), farther.begin(), farther.end());
        // Beside the box first, off every caption and box; then beside it off the
        // captions; only then farther away.
        const std::pair<size_t, bool> passes[] = {
            {adjacent, true}, {adjacent, false}, {spots.size(), true}, {spots.size(), false}};
        for (const auto& [count, avoidBoxes] : passes) {
            for (size_t i = 0; i < count; ++i) {
                if (!overlapsAny(spots[i], captions) &&
                    (!avoidBoxes || !overlapsAny(spots[i], otherBoxes))) {
                    return spots[i];
                }
            }
        }
        return spots.front();
    }

    void paint(cv::Mat& img, const Fitted& f, const cv::Rect& band, cv::Scalar color) {
        cv::rectangle(img, band, color, cv::FILLED);
        const cv::Point origin(band.x + kPad, band.y + kPad + f.text.height);
        const cv::Scalar ink = (color[0] * 0.114 + color[1] * 0.587 + color[2] * 0.299) > 140
                                   ? cv::Scalar(0, 0, 0)
                                   : cv::Scalar(255, 255, 255);
#ifdef QUARROW_CLI_HAVE_FREETYPE
        if (f.useFt) {
            ft->putText(img, f.shown, origin, f.height, ink, -1, cv::LINE_AA, true);
            return;
        }
#endif
        cv::putText(img, f.shown, origin, cv::FONT_HERSHEY_SIMPLEX, f.height / 22.0, ink,
                    std::max(1, f.height / 12), cv::LINE_AA);
    }
};

Annotator::Annotator(const std::string& fontPath) : m_impl(std::make_unique<Impl>(fontPath)) {}

Annotator::~Annotator() = default;

bool Annotator::hasUnicodeFont() const {
    return m_impl->unicode;
}

namespace {

// One box to draw: its rectangle, colour and caption.
struct Drawn {
    cv::Rect rect;
    cv::Scalar color;
    std::string caption;
};

// A read whose text is no valid plate number (a record that says so) is drawn in red
// and captioned "invalid".
bool invalidPlate(const json& p) {
    const auto valid = p.find("valid");
    return valid != p.end() && valid->is_boolean() && !valid->get<bool>();
}

// Text, colour and plate score.
std::string plateCaption(const json& p, int decimals) {
    const std::string text = stringField(p, "text");
    const std::string color = stringField(p, "color");
    std::string cap = text.empty() ? std::string("plate") : text;
    if (!color.empty()) {
        cap += " (" + color + ")";
    }
    if (p.find("score") != p.end()) {
        cap += " " + percentText(scoreOf(p), decimals);
    }
    if (invalidPlate(p)) {
        cap += " invalid";
    }
    return cap;
}

Drawn plateBox(const json& p, int decimals) {
    return {rectOf(p), invalidPlate(p) ? cv::Scalar(0, 0, 255) : cv::Scalar(0, 215, 255),
            plateCaption(p, decimals)};
}

}  // namespace

int scoreDecimals(const std::vector<float>& scores) {
    std::vector<float> distinct;
    for (float s : scores) {
        if (std::isfinite(s) && std::find(distinct.begin(), distinct.end(), s) == distinct.end()) {
            distinct.push_back(s);
        }
    }
    constexpr int kMost = 2;
    for (int d = 0; d < kMost; ++d) {
        std::set<std::string> texts;
        for (float s : distinct) {
            texts.insert(percentText(s, d));
        }
        if (texts.size() == distinct.size()) {
            return d;
        }
    }
    return kMost;
}

std::string scorePercent(float score, int decimals) {
    return percentText(score, decimals);
}

std::string vehicleCaption(const json& v, int decimals) {
    std::string cap = stringField(v, "label");
    // A tracked vehicle's id first: "#3 car 93% blue van".
    const auto track = v.find("track");
    if (track != v.end() && track->is_number_integer()) {
        cap = "#" + std::to_string(track->get<long long>()) + (cap.empty() ? "" : " ") + cap;
    }
    if (v.find("score") != v.end()) {
        cap += (cap.empty() ? "" : " ") + percentText(scoreOf(v), decimals);
    }
    for (const char* extra : {"color", "type"}) {
        const std::string l = labelOf(v, extra);
        if (!l.empty()) {
            cap += " " + l;
        }
    }
    return cap;
}

std::vector<cv::Rect> Annotator::annotate(cv::Mat& canvas, const json& record) {
    std::vector<Drawn> boxes;
    std::vector<float> scores;
    for (const char* key : {"vehicles", "parts"}) {
        const auto it = record.find(key);
        if (it == record.end() || !it->is_array()) {
            continue;
        }
        for (const json& v : *it) {
            if (v.is_object() && v.find("score") != v.end()) {
                scores.push_back(scoreOf(v));
            }
            const auto vp = v.is_object() ? v.find("plates") : v.end();
            if (v.is_object() && vp != v.end() && vp->is_array()) {
                for (const json& p : *vp) {
                    if (p.is_object() && p.find("score") != p.end()) {
                        scores.push_back(scoreOf(p));
                    }
                }
            }
        }
    }
    const auto topPlates = record.find("plates");
    if (topPlates != record.end() && topPlates->is_array()) {
        for (const json& p : *topPlates) {
            if (p.is_object() && p.find("score") != p.end()) {
                scores.push_back(scoreOf(p));
            }
        }
    }
    for (const char* key : {"color", "type"}) {
        const auto it = record.find(key);
        if (it != record.end() && it->is_object()) {
            scores.push_back(scoreOf(*it));
        }
    }
    const int decimals = scoreDecimals(scores);

    std::vector<Drawn> plates;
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
            const std::string cap = vehicleCaption(v, decimals);
            boxes.push_back({rectOf(v), labelColor(label), cap});
            const auto vp = v.find("plates");
            if (vp != v.end() && vp->is_array()) {
                for (const json& p : *vp) {
                    if (p.is_object()) {
                        plates.push_back(plateBox(p, decimals));
                    }
                }
            }
        }
    }
    const auto top = record.find("plates");
    if (top != record.end() && top->is_array()) {
        for (const json& p : *top) {
            if (p.is_object()) {
                plates.push_back(plateBox(p, decimals));
            }
        }
    }
    boxes.insert(boxes.end(), plates.begin(), plates.end());

    // Rectangles first, then every caption on top of them.
    const int thickness = std::max(1, std::min(canvas.rows, canvas.cols) / 300);
    std::vector<cv::Rect> rects;
    for (const Drawn& d : boxes) {
        cv::rectangle(canvas, d.rect, d.color, thickness);
        rects.push_back(d.rect);
    }
    std::vector<cv::Rect> placed;
    if (canvas.empty()) {
        return placed;
    }
    // The whole image's classification in the top-left corner.
    for (const char* key : {"color", "type"}) {
        const auto it = record.find(key);
        if (it == record.end() || !it->is_object()) {
            continue;
        }
        const std::string cap = std::string(key) + ": " + stringField(*it, "label") + " " +
                                percentText(scoreOf(*it), decimals);
        const Impl::Fitted f = m_impl->fit(canvas, cap);
        const cv::Rect band =
            Impl::place(canvas, f.band, cv::Rect(4, 4, 0, 0), placed, std::vector<cv::Rect>());
        m_impl->paint(canvas, f, band, cv::Scalar(40, 40, 40));
        placed.push_back(band);
    }
    for (size_t i = 0; i < boxes.size(); ++i) {
        if (boxes[i].caption.empty()) {
            continue;
        }
        const Impl::Fitted f = m_impl->fit(canvas, boxes[i].caption);
        if (f.shown.empty()) {
            continue;
        }
        std::vector<cv::Rect> others;
        for (size_t k = 0; k < rects.size(); ++k) {
            const bool holdsThis = (rects[k] & boxes[i].rect) == boxes[i].rect;
            if (k != i && !holdsThis) {
                others.push_back(rects[k]);
            }
        }
        const cv::Rect band = Impl::place(canvas, f.band, boxes[i].rect, placed, others);
        m_impl->paint(canvas, f, band, boxes[i].color);
        placed.push_back(band);
    }
    return placed;
}

}  // namespace cli
}  // namespace quarrow
