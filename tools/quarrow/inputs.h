#pragma once

// Turns the INPUT arguments into a list of image and video files.

#include <filesystem>
#include <string>
#include <vector>

namespace quarrow {
namespace cli {

enum class InputKind { kImage, kVideo };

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
InputList enumerateInputs(const std::vector<std::string>& args);

}  // namespace cli
}  // namespace quarrow
