#include "runs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "json_records.h"
#include "output.h"

namespace quarrow {
namespace cli {

namespace fs = std::filesystem;

// Where the JSON Lines go: the original standard output, one whole line per write so
// that a pipeline downstream sees each record as soon as it is made.
namespace {

LineWriter g_jsonOut(STDOUT_FILENO);
std::string g_lastError;

}  // namespace

bool emit(const json& record) {
    return g_jsonOut.writeLine(dumpLine(record) + '\n', g_lastError);
}

std::string outputFailure() {
    return "cannot write to standard output: " + g_lastError;
}

bool divertStdoutToStderr() {
    std::cout.flush();
    std::fflush(stdout);
    const int jsonFd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (jsonFd < 0) {
        return false;
    }
    if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        close(jsonFd);
        return false;
    }
    g_jsonOut = LineWriter(jsonFd);
    return true;
}

cv::Mat annotated(RunState& s, const cv::Mat& frame, const json& record) {
    cv::Mat canvas = frame.clone();
    s.annotator->annotate(canvas, record);
    return canvas;
}

void drawRecord(RunState& s, const cv::Mat& frame, const json& record, const fs::path& name,
                const fs::path& source) {
    if (!s.sink) {
        return;
    }
    std::string error;
    if (!s.sink->write(name, source, annotated(s, frame, record), error)) {
        s.rep.message(error);
        ++s.skipped;
    }
}

bool forEachJsonLine(const std::vector<std::string>& files, RunState& s, const OnJsonLine& onLine) {
    std::vector<std::string> names = files;
    if (names.empty()) {
        names.push_back("-");
    }
    for (const std::string& name : names) {
        std::ifstream file;
        std::istream* in = &std::cin;
        const std::string shown = name == "-" ? std::string("standard input") : name;
        if (name == "-" && isatty(STDIN_FILENO) == 1) {
            s.rep.message("reading JSON Lines from standard input (end with Ctrl-D)");
        }
        if (name != "-") {
            std::error_code ec;
            if (fs::is_directory(name, ec)) {
                s.rep.message("cannot read '" + name + "': a directory, not JSON Lines");
                ++s.skipped;
                continue;
            }
            file.open(name);
            if (!file) {
                s.rep.message("cannot read '" + name + "'");
                ++s.skipped;
                continue;
            }
            in = &file;
        }
        std::string line;
        long number = 0;
        bool anyJson = false;
        while (std::getline(*in, line)) {
            ++number;
            if (line.find_first_not_of(" \t\r") == std::string::npos) {
                continue;
            }
            json j = json::parse(line, nullptr, false);
            if (j.is_discarded()) {
                if (!anyJson) {
                    // Not JSON Lines at all (an image given by mistake): one message.
                    s.rep.message(shown + ":" + std::to_string(number) +
                                  ": not JSON Lines, file skipped");
                    ++s.skipped;
                    break;
                }
                s.rep.message(shown + ":" + std::to_string(number) + ": not a JSON line, skipped");
                ++s.skipped;
                continue;
            }
            anyJson = true;
            if (!onLine(j, shown, number)) {
                return false;
            }
            s.rep.fileDone();
        }
    }
    return true;
}

}  // namespace cli
}  // namespace quarrow
