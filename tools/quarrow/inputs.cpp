#include "inputs.h"

#include <glob.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <system_error>

#include <opencv2/imgcodecs.hpp>

#include "sources.h"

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

namespace {

bool hasWildcard(const std::string& s) {
    return s.find_first_of("*?[") != std::string::npos;
}

// What a name that is not there may have been meant as.
std::string missingHint(const std::string& arg) {
    if (arg == "-") {
        return " (to read names from standard input, give --list -)";
    }
    if (!arg.empty() && std::all_of(arg.begin(), arg.end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c)) != 0;
        })) {
        return " (for a camera, give --camera " + arg + ")";
    }
    if (arg.find("://") != std::string::npos) {
        return " (for a stream, give --stream URL)";
    }
    return "";
}

// One name: a file or a directory.
void addPath(const std::string& arg, InputList& list) {
    std::error_code ec;
    const fs::file_status st = fs::status(arg, ec);
    if (ec || !fs::exists(st)) {
        list.problems.push_back("cannot read '" + arg + "': no such file or directory" +
                                missingHint(arg));
        return;
    }
    if (fs::is_directory(st)) {
        addDirectory(arg, list);
        return;
    }
    if (!fs::is_regular_file(st)) {
        list.problems.push_back("cannot read '" + arg + "': not a regular file");
        return;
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

// Expands a pattern with glob(3): no shell, no command substitution, no ~ or braces.
void addPattern(const std::string& pattern, InputList& list) {
    glob_t g{};
    const int rc = glob(pattern.c_str(), 0, nullptr, &g);
    if (rc == GLOB_NOMATCH) {
        list.problems.push_back("cannot read '" + pattern + "': no file matches the pattern");
    } else if (rc != 0) {
        list.problems.push_back("cannot read '" + pattern + "': the pattern cannot be expanded");
    } else {
        for (size_t i = 0; i < g.gl_pathc; ++i) {
            addPath(g.gl_pathv[i], list);
        }
    }
    globfree(&g);
}

void addListFile(const std::string& name, std::istream& standardInput, InputList& list) {
    std::ifstream file;
    std::istream* in = &standardInput;
    const std::string shown = name == "-" ? std::string("standard input") : "'" + name + "'";
    if (name != "-") {
        std::error_code ec;
        if (fs::is_directory(name, ec)) {
            list.problems.push_back("cannot read the list " + shown + ": a directory");
            return;
        }
        file.open(name, std::ios::binary);
        if (!file) {
            list.problems.push_back("cannot read the list " + shown);
            return;
        }
        in = &file;
    }
    std::string line;
    long number = 0;
    while (std::getline(*in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.find_first_not_of(" \t") == std::string::npos) {
            continue;
        }
        // A NUL would cut the name short and open another file.
        if (line.find('\0') != std::string::npos) {
            list.problems.push_back("the list " + shown + " line " + std::to_string(number) +
                                    ": holds a NUL byte, skipped");
            continue;
        }
        addPath(line, list);
    }
    if (in->bad()) {
        list.problems.push_back("cannot read the list " + shown + " to its end");
    }
}

}  // namespace

InputList enumerateInputs(const std::vector<std::string>& args) {
    InputList list;
    for (const std::string& arg : args) {
        std::error_code ec;
        // An existing file is taken as named, wildcard characters and all.
        if (!fs::exists(arg, ec) && hasWildcard(arg)) {
            addPattern(arg, list);
        } else {
            addPath(arg, list);
        }
    }
    return list;
}

InputList collectInputs(const InputSources& wanted, std::istream& standardInput) {
    InputList list = enumerateInputs(wanted.args);
    for (const std::string& name : wanted.lists) {
        addListFile(name, standardInput, list);
    }
    for (int camera : wanted.cameras) {
        InputItem item;
        item.kind = InputKind::kCamera;
        item.camera = camera;
        item.source = "camera:" + std::to_string(camera);
        item.drawName = "camera" + std::to_string(camera);
        list.items.push_back(std::move(item));
    }
    for (size_t k = 0; k < wanted.streams.size(); ++k) {
        InputItem item;
        item.kind = InputKind::kStream;
        item.url = wanted.streams[k];
        item.source = redactUrl(item.url);
        // Never from the URL: a host or path must not pick where files go.
        item.drawName = "stream" + std::to_string(k + 1);
        list.items.push_back(std::move(item));
    }
    return list;
}

}  // namespace cli
}  // namespace quarrow
