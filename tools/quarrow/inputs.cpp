#include "inputs.h"

#include <algorithm>
#include <cctype>
#include <system_error>

#include <opencv2/imgcodecs.hpp>

namespace quarrow {
namespace cli {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// True when cv::imread would take the file as an image; reads its first bytes only.
bool looksLikeImage(const fs::path& path) {
    try {
        return cv::haveImageReader(path.string());
    } catch (const cv::Exception&) {
        return false;
    }
}

void addDirectory(const std::string& arg, InputList& list) {
    const fs::path root(arg);
    std::vector<fs::path> found;
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    if (ec) {
        list.problems.push_back("cannot read directory '" + arg + "': " + ec.message());
        return;
    }
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec) {
            list.problems.push_back("cannot read inside '" + arg + "': " + ec.message());
            break;
        }
        std::error_code typeError;
        if (it->is_regular_file(typeError) && hasImageExtension(it->path())) {
            found.push_back(it->path());
        }
    }
    if (found.empty()) {
        list.problems.push_back("no image files in directory '" + arg + "'");
        return;
    }
    std::sort(found.begin(), found.end());
    for (const fs::path& p : found) {
        InputItem item;
        item.path = p;
        item.source = p.string();
        item.drawName = p.lexically_relative(root);
        item.kind = InputKind::kImage;
        list.items.push_back(std::move(item));
    }
}

}  // namespace

bool hasImageExtension(const fs::path& path) {
    static const char* const kExtensions[] = {
        ".jpg", ".jpeg", ".jpe", ".jp2", ".png", ".bmp", ".dib", ".webp", ".tif", ".tiff", ".ppm",
        ".pgm", ".pbm",  ".pnm", ".pxm", ".pfm", ".sr",  ".ras", ".exr",  ".hdr", ".pic"};
    const std::string ext = lower(path.extension().string());
    return std::find(std::begin(kExtensions), std::end(kExtensions), ext) != std::end(kExtensions);
}

InputList enumerateInputs(const std::vector<std::string>& args) {
    InputList list;
    for (const std::string& arg : args) {
        std::error_code ec;
        const fs::file_status st = fs::status(arg, ec);
        if (ec || !fs::exists(st)) {
            list.problems.push_back("cannot read '" + arg + "': no such file or directory");
            continue;
        }
        if (fs::is_directory(st)) {
            addDirectory(arg, list);
            continue;
        }
        if (!fs::is_regular_file(st)) {
            list.problems.push_back("cannot read '" + arg + "': not a regular file");
            continue;
        }
        InputItem item;
        item.path = arg;
        item.source = arg;
        item.drawName = item.path.filename();
        // A file named as an image is read as one (and reported as unreadable if it is not),
        // never handed to the video back ends.
        item.kind = hasImageExtension(item.path) || looksLikeImage(item.path) ? InputKind::kImage
                                                                              : InputKind::kVideo;
        list.items.push_back(std::move(item));
    }
    return list;
}

}  // namespace cli
}  // namespace quarrow
