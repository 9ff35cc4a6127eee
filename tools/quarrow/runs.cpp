#include "runs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "json_records.h"
#include "output.h"
#include "readable.h"

namespace quarrow {
namespace cli {

namespace fs = std::filesystem;

// Where the records go: the original standard output, one whole line per write so that
// a pipeline downstream sees each record as soon as it is made; with --output the JSON
// Lines go to a file and standard output may get the human form.
namespace {

LineWriter g_stdout(STDOUT_FILENO);
std::unique_ptr<LineWriter> g_jsonlFile;
std::string g_jsonlName;
bool g_readable = false;
bool g_tracks = false;
Reporter* g_rep = nullptr;
RunSummary g_summary;
std::chrono::steady_clock::time_point g_start = std::chrono::steady_clock::now();
std::string g_lastError;
std::mutex g_outputMutex;
service::SinkSet* g_sinks = nullptr;
Reporter* g_sinkReporter = nullptr;
std::mutex g_notesMutex;
std::vector<std::string> g_notes;

// Writes record in the run's forms (called with g_outputMutex held).
bool writeRecord(const json& record) {
    const std::string jsonLine = dumpLine(record) + '\n';
    if (g_jsonlFile && !g_jsonlFile->writeLine(jsonLine, g_lastError)) {
        g_lastError = "'" + g_jsonlName + "': " + g_lastError;
        return false;
    }
    if (!g_readable) {
        if (g_jsonlFile) {
            return true;
        }
        if (!g_stdout.writeLine(jsonLine, g_lastError)) {
            g_lastError = "standard output: " + g_lastError;
            return false;
        }
        return true;
    }
    g_summary.add(record);
    if (g_tracks && !record.contains("track")) {
        return true;  // a frame of a tracking run: its tracks are shown when they end
    }
    std::string line = readableLine(record);
    if (line.empty()) {
        line = jsonLine;  // a record without a human form (compare's) stays JSON
    } else {
        line += '\n';
    }
    if (g_rep != nullptr) {
        g_rep->clearLine();
    }
    if (!g_stdout.writeLine(line, g_lastError)) {
        g_lastError = "standard output: " + g_lastError;
        return false;
    }
    return true;
}

}  // namespace

bool setUpOutput(const OutputOptions& o, Reporter& rep, std::string& error) {
    g_rep = &rep;
    g_start = std::chrono::steady_clock::now();
    if (!o.jsonlFile.empty()) {
        std::error_code ec;
        if (fs::is_directory(o.jsonlFile, ec)) {
            error = "--output: '" + o.jsonlFile + "' is a directory: give a file name";
            return false;
        }
        const int fd =
            open(o.jsonlFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0644);
        if (fd < 0) {
            error = "--output: cannot write '" + o.jsonlFile + "': " + std::strerror(errno);
            return false;
        }
        g_jsonlFile = std::make_unique<LineWriter>(fd);
        g_jsonlName = o.jsonlFile;
    }
    g_tracks = o.tracks;
    g_readable =
        o.format == "text" || (o.format == "auto" && (g_jsonlFile || isatty(g_stdout.fd()) == 1));
    return true;
}

bool readableOutput() {
    return g_readable;
}

void setRecordSinks(service::SinkSet* sinks, Reporter* rep) {
    g_sinks = sinks;
    g_sinkReporter = rep;
}

service::Sink::MessageFn sinkNoteCollector() {
    return [](const std::string& text) {
        std::lock_guard<std::mutex> lock(g_notesMutex);
        if (g_notes.size() < 1000) {
            g_notes.push_back(text);
        }
    };
}

void flushSinkNotes() {
    std::vector<std::string> notes;
    {
        std::lock_guard<std::mutex> lock(g_notesMutex);
        notes.swap(g_notes);
    }
    if (g_sinkReporter != nullptr) {
        for (const std::string& n : notes) {
            g_sinkReporter->message(n);
        }
    }
}

bool emit(const json& record) {
    std::lock_guard<std::mutex> lock(g_outputMutex);
    const bool written = writeRecord(record);
    if (g_sinks != nullptr) {
        g_sinks->publish(record);
        flushSinkNotes();
    }
    return written;
}

std::string outputFailure() {
    return "cannot write to " + g_lastError;
}

bool finishOutput(const std::string& drawDir) {
    std::lock_guard<std::mutex> lock(g_outputMutex);
    if (!g_readable || g_summary.records() == 0) {
        return true;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - g_start).count();
    std::string text = g_summary.text(seconds, drawDir);
    if (g_jsonlFile) {
        text += "; JSON Lines in " + g_jsonlName;
    }
    if (!g_stdout.writeLine(text + "\n", g_lastError)) {
        g_lastError = "standard output: " + g_lastError;
        return false;
    }
    return true;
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
    g_stdout = LineWriter(jsonFd);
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
