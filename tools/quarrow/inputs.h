#pragma once

// Turns the INPUT arguments, --list files, cameras and streams into a list of inputs.

#include <filesystem>
#include <istream>
#include <string>
#include <vector>

namespace quarrow {
namespace cli {

enum class InputKind { kImage, kVideo, kCamera, kStream };

struct InputItem {
    // The path as the user gave it (or the directory argument joined with the path found
    // inside it); written to the JSON as "source".
    std::string source;
    std::filesystem::path path;
    // Where annotated copies go, relative to the --draw directory: the file name for a
    // file argument, the path inside the directory for a directory argument. Never
    // absolute and never holding "..".
    std::filesystem::path drawName;
    InputKind kind = InputKind::kImage;
    // kCamera: the V4L2 device index. kStream: the URL as given (source holds it with any
    // password hidden).
    int camera = -1;
    std::string url;
};

struct InputList {
    std::vector<InputItem> items;
    // One message per argument that yields nothing (missing, unreadable, an empty
    // directory); those arguments are skipped.
    std::vector<std::string> problems;
};

// True for the file extensions of the image formats OpenCV reads (case-insensitive).
bool hasImageExtension(const std::filesystem::path& path);

// Files are taken as given: images when OpenCV recognises their content as an image,
// otherwise as videos (checked when opened). Directories are walked recursively in name
// order, taking image files only; symbolic links to directories are not followed.
// An argument that names nothing but holds a wildcard (*, ? or [...]) is expanded here,
// as the shell would have (in name order), for patterns quoted against the shell.
InputList enumerateInputs(const std::vector<std::string>& args);

// Everything a run reads, in this order: the INPUT arguments, the paths of each --list
// file (one per line, "-" for standard input; taken literally, never as a URL or a
// pattern; blank lines skipped), the cameras, the streams (URLs already checked with
// checkStreamUrl).
struct InputSources {
    std::vector<std::string> args;
    std::vector<std::string> lists;
    std::vector<int> cameras;
    std::vector<std::string> streams;
};
InputList collectInputs(const InputSources& wanted, std::istream& standardInput);

}  // namespace cli
}  // namespace quarrow
