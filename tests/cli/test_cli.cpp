// Drives the built quarrow tool as a user would: spawns the binary on generated images,
// a generated video and recorded engines, and checks its JSON Lines, files and status.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "support/engine_builders.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quarrow::cpu::EngineDesc;
using quarrow::cpu::RecordedOutputs;
using quarrow::test::TempDir;

struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
    std::vector<json> lines() const {
        std::vector<json> result;
        std::istringstream in(out);
        std::string line;
        while (std::getline(in, line)) {
            result.push_back(json::parse(line));
        }
        return result;
    }
};

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The tool's argv, built before fork so that the child only calls exec.
class ToolArgv {
  public:
    explicit ToolArgv(const std::vector<std::string>& args) : m_words{QUARROW_CLI_EXE} {
        m_words.insert(m_words.end(), args.begin(), args.end());
        for (std::string& w : m_words) {
            m_ptrs.push_back(w.data());
        }
        m_ptrs.push_back(nullptr);
    }
    ToolArgv(const ToolArgv&) = delete;
    ToolArgv& operator=(const ToolArgv&) = delete;
    const char* path() const { return m_ptrs[0]; }
    char* const* data() const { return m_ptrs.data(); }

  private:
    std::vector<std::string> m_words;
    std::vector<char*> m_ptrs;  // into m_words
};

// How the child's standard descriptors are set up before the tool starts.
struct ChildSetup {
    std::string stdinPath = "/dev/null";
    std::string stdoutPath;   // "" for a fresh file read back into ToolRun::out
    int closeFd = -1;         // a standard descriptor to leave closed
    long fileSizeLimit = -1;  // RLIMIT_FSIZE in bytes (SIGXFSZ ignored), -1 none
};

// Runs the tool with args, standard input from stdinPath, in a clean environment as far
// as the tool is concerned (no QUARROW_ENGINE_DIR).
ToolRun runToolWith(const std::vector<std::string>& args, const ChildSetup& setup) {
    static TempDir scratch;
    static int counter = 0;
    const std::string outPath =
        setup.stdoutPath.empty() ? scratch.file("out" + std::to_string(counter)) : setup.stdoutPath;
    const std::string errPath = scratch.file("err" + std::to_string(counter++));
    ToolArgv argv(args);
    const pid_t pid = fork();
    if (pid == 0) {
        const int in = open(setup.stdinPath.c_str(), O_RDONLY);
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0) {
            _exit(127);
        }
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        close(in);
        close(out);
        close(err);
        if (setup.closeFd >= 0) {
            close(setup.closeFd);
        }
        if (setup.fileSizeLimit >= 0) {
            signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{static_cast<rlim_t>(setup.fileSizeLimit),
                               static_cast<rlim_t>(setup.fileSizeLimit)};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        unsetenv("QUARROW_ENGINE_DIR");
        execv(argv.path(), argv.data());
        _exit(127);
    }
    ToolRun run;
    int wstatus = 0;
    if (pid > 0 && waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) {
        run.status = WEXITSTATUS(wstatus);
    }
    std::error_code ec;
    if (fs::is_regular_file(outPath, ec)) {
        run.out = slurp(outPath);
    }
    run.err = slurp(errPath);
    return run;
}

ToolRun runTool(const std::vector<std::string>& args, const std::string& stdinPath = "/dev/null") {
    ChildSetup setup;
    setup.stdinPath = stdinPath;
    return runToolWith(args, setup);
}

// Runs the tool with standard error on a terminal (a pseudo-terminal read here) and
// standard output discarded; returns what the terminal showed.
std::string runOnTerminal(const std::vector<std::string>& args, int columns = 0) {
    ToolArgv argv(args);
    int master = -1;
    winsize size{};
    size.ws_row = 24;
    size.ws_col = static_cast<unsigned short>(columns);
    const pid_t pid = forkpty(&master, nullptr, nullptr, columns > 0 ? &size : nullptr);
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        unsetenv("QUARROW_ENGINE_DIR");
        setenv("QUARROW_PROGRESS_DELAY", "0", 1);
        execv(argv.path(), argv.data());
        _exit(127);
    }
    std::string shown;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(master, buf, sizeof(buf));
        if (n <= 0) {
            break;  // EIO once the child has exited and closed the terminal
        }
        shown.append(buf, static_cast<size_t>(n));
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    close(master);
    return shown;
}

struct Candidate {
    int cls;
    float score;
    float x1, y1, x2, y2;  // canvas pixels
};

RecordedOutputs detections(int n, int classes, const std::vector<Candidate>& cands) {
    RecordedOutputs out;
    out.tensors.assign(2, {});
    out.tensors[0].assign(static_cast<size_t>(n) * classes, 0.0f);
    out.tensors[1].assign(static_cast<size_t>(n) * 4, 0.0f);
    for (size_t i = 0; i < cands.size(); ++i) {
        out.tensors[0][i * classes + cands[i].cls] = cands[i].score;
        const float box[] = {cands[i].x1, cands[i].y1, cands[i].x2, cands[i].y2};
        std::copy(box, box + 4, out.tensors[1].begin() + static_cast<long>(i) * 4);
    }
    return out;
}

RecordedOutputs single(std::vector<float> v) {
    RecordedOutputs out;
    out.tensors.push_back(std::move(v));
    return out;
}

void writeEngine(const std::string& path, EngineDesc desc, std::vector<RecordedOutputs> seq) {
    desc.recorded = std::move(seq);
    quarrow::cpu::writeEngineFile(path, desc);
}

cv::Mat testImage(int seed) {
    cv::Mat img(64, 64, CV_8UC3);
    cv::RNG rng(static_cast<uint64_t>(seed));
    rng.fill(img, cv::RNG::UNIFORM, 0, 255);
    return img;
}

// Engines on 64 x 64 canvases, so a 64 x 64 image maps to the canvas one to one.
// Expected values below follow from these recordings.
class CliTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir = new TempDir();
        engines = dir->file("engines");
        fs::create_directories(engines);
        using quarrow::test::classificationEngine;
        using quarrow::test::detectionEngine;
        using quarrow::test::featureEngine;
        // A bus at (8, 8, 32, 24); the second candidate is under the 0.5 threshold.
        writeEngine(engines + "/vehicle.engine", detectionEngine(1, 64, 64, 3, 4, 3),
                    {detections(4, 3, {{1, 0.9f, 8, 8, 40, 32}, {0, 0.3f, 0, 0, 10, 10}})});
        writeEngine(engines + "/scan.engine", detectionEngine(1, 64, 64, 3, 4, 9),
                    {detections(4, 9, {{8, 0.8f, 10, 40, 20, 50}})});
        // A yellow plate; in a whole 64 x 64 image at (8, 28, 40, 12), in the 32 x 24 bus
        // crop (letterboxed at ratio 2, 8 rows down) at (4, 10, 20, 6).
        writeEngine(engines + "/plate.engine", detectionEngine(1, 64, 64, 3, 2, 4),
                    {detections(2, 4, {{2, 0.9f, 8.25f, 28.25f, 48.25f, 40.25f}})});
        // Classes 22 "M", 53 "京", 10 "A" at x 50, 10, 30: read left to right "京AM".
        writeEngine(engines + "/char.engine", detectionEngine(1, 64, 64, 3, 4, 71),
                    {detections(4, 71,
                                {{22, 0.9f, 50, 20, 58, 40},
                                 {53, 0.9f, 10, 20, 18, 40},
                                 {10, 0.9f, 30, 20, 38, 40}})});
        writeEngine(engines + "/color.engine", classificationEngine(1, 16, 16, 3, 7),
                    {single({0.1f, 0.1f, 0.1f, 0.1f, 0.5f, 0.05f, 0.05f})});
        writeEngine(engines + "/type.engine", classificationEngine(1, 16, 16, 3, 9),
                    {single({0.05f, 0.05f, 0.05f, 0.05f, 0.05f, 0.05f, 0.05f, 0.05f, 0.6f})});
        // Successive runs alternate between two features.
        writeEngine(engines + "/feature.engine", featureEngine(1, 3, 16, 16, 4),
                    {single({3, 4, 0, 0}), single({0, 0, 1, 0})});

        images = dir->file("images");
        fs::create_directories(images + "/sub");
        cv::imwrite(images + "/a.png", testImage(1));
        cv::imwrite(images + "/sub/b.jpg", testImage(2));
        std::ofstream(images + "/notes.txt") << "not an image\n";
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }

    // args followed by --engine-dir <engines>.
    static ToolRun tool(std::vector<std::string> args, const std::string& stdinPath = "/dev/null") {
        args.push_back("--engine-dir");
        args.push_back(engines);
        return runTool(args, stdinPath);
    }

    static TempDir* dir;
    static std::string engines;
    static std::string images;
};

TempDir* CliTest::dir = nullptr;
std::string CliTest::engines;
std::string CliTest::images;

const json kBus = {{"x", 8},       {"y", 8},     {"width", 32},    {"height", 24},
                   {"score", 0.9}, {"class", 1}, {"label", "bus"}, {"gridCoords", json::array()}};

TEST_F(CliTest, DetectPrintsOneRecordPerImageWithEveryField) {
    const ToolRun r = tool({"detect", images + "/a.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    // No progress line when standard error is not a terminal: only the note that the
    // engine is a recording.
    EXPECT_EQ(r.err, "quarrow detect: note: '" + engines +
                         "/vehicle.engine' replays recorded output tensors, not a network: the "
                         "results are fixed and do not depend on the images\n");
    auto lines = r.lines();
    ASSERT_EQ(lines.size(), 1u);
    // The time the task took on the image, then the same record as ever.
    ASSERT_TRUE(lines[0]["timeMs"].is_number()) << r.out;
    EXPECT_GE(lines[0]["timeMs"].get<double>(), 0.0);
    EXPECT_LT(lines[0]["timeMs"].get<double>(), 60000.0);
    lines[0].erase("timeMs");
    const json expected = {{"source", images + "/a.png"},
                           {"frame", 0},
                           {"width", 64},
                           {"height", 64},
                           {"vehicles", json::array({kBus})}};
    EXPECT_EQ(lines[0], expected);
    // Fields in a reading order, not sorted by name.
    EXPECT_EQ(r.out.rfind("{\"source\":", 0), 0u) << r.out;
}

json merged(json base, const json& extra) {
    base.update(extra);
    return base;
}

// The record of the recorded plate read as "京AM" (not a valid plate number): the crop
// rectangle, then the detected box (x, y, width, height), both in image pixels.
json plateRecord(std::initializer_list<int> crop, std::initializer_list<int> box) {
    const std::vector<int> c(crop), b(box);
    return {{"x", c[0]},
            {"y", c[1]},
            {"width", c[2]},
            {"height", c[3]},
            {"color", "yellow"},
            {"text", "京AM"},
            {"box",
             {{"x", b[0]},
              {"y", b[1]},
              {"width", b[2]},
              {"height", b[3]},
              {"score", 0.9},
              {"class", 2}}},
            {"score", 0.9},
            {"charScores", {0.9, 0.9, 0.9}},
            {"minCharScore", 0.9},
            {"valid", false},
            {"rawText", "京AM"},
            {"corrected", false}};
}

struct TaskCase {
    const char* name;
    std::vector<std::string> args;
    const char* pointer;  // into the first record
    json expected;
};

TEST_F(CliTest, EachTaskReportsItsRecords) {
    const TaskCase cases[] = {
        {"scan",
         {"scan"},
         "/parts/0",
         {{"x", 10},
          {"y", 40},
          {"width", 10},
          {"height", 10},
          {"score", 0.8},
          {"class", 8},
          {"label", "wheel"},
          {"gridCoords", json::array()}}},
        // Plate box (8, 28, 40, 12) enlarged by 3 pixels on each side.
        {"plates",
         {"plates"},
         "/plates",
         json::array({plateRecord({5, 25, 46, 18}, {8, 28, 40, 12})})},
        {"color", {"color"}, "/color", {{"class", 4}, {"label", "red"}, {"score", 0.5}}},
        {"type", {"type"}, "/type", {{"class", 8}, {"label", "van"}, {"score", 0.6}}},
        {"encode", {"encode"}, "/feature", {3.0, 4.0, 0.0, 0.0}},
        // Plate read in the bus crop at (8, 8): (4, 10, 20, 6) enlarged by 1 to
        // (3, 9, 22, 8), which is (11, 17, 22, 8) in the image.
        {"analyze plates in the vehicle box",
         {"analyze", "--plate-margin", "0"},
         "/vehicles/0/plates",
         json::array({plateRecord({11, 17, 22, 8}, {12, 18, 20, 6})})},
        // With the default margin of 0.05 the plates are searched in (6, 6, 35, 26): the
        // same recorded plate, letterboxed from that crop (ratio 64 / 35, 8 rows down),
        // has its box at (4, 11, 22, 6) there, and its crop at (9, 16, 24, 8) in the image.
        {"analyze plates in the grown box",
         {"analyze"},
         "/vehicles/0/plates",
         json::array({plateRecord({9, 16, 24, 8}, {10, 17, 22, 6})})},
        {"analyze color",
         {"analyze"},
         "/vehicles/0/color",
         {{"class", 4}, {"label", "red"}, {"score", 0.5}}},
        {"analyze type", {"analyze"}, "/vehicles/0/type/label", "van"},
        {"analyze feature", {"analyze"}, "/vehicles/0/feature", {3.0, 4.0, 0.0, 0.0}},
        {"analyze box", {"analyze"}, "/vehicles/0/label", "bus"},
        {"analyze without stages",
         {"analyze", "--no-color", "--no-plates"},
         "/vehicles/0",
         merged(kBus, {{"type", {{"class", 8}, {"label", "van"}, {"score", 0.6}}},
                       {"feature", {3.0, 4.0, 0.0, 0.0}}})},
    };
    for (const TaskCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.push_back(images + "/a.png");
        const ToolRun r = tool(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const auto lines = r.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].at(json::json_pointer(c.pointer)), c.expected) << r.out;
    }
}

TEST_F(CliTest, PlateOptionsListCandidatesAndFilterReads) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        json expected;  // the "plates" of the record
    };
    const json read = plateRecord({5, 25, 46, 18}, {8, 28, 40, 12});
    const Case cases[] = {
        // One-hot character scores: no class beside the best scores above 0.
        {"candidates",
         {"--candidates", "2"},
         json::array({merged(
             read, {{"candidates",
                     json::array({{{"text", "京AM"}, {"score", 0.9}, {"valid", false}}})}})})},
        {"one-row plate read as one row", {"--one-row"}, json::array({read})},
        {"one-row plate, the other spelling", {"--no-two-row"}, json::array({read})},
        {"plate score at the bound", {"--min-plate-score", "0.9"}, json::array({read})},
        {"plate score below the bound", {"--min-plate-score", "0.95"}, json::array()},
        {"invalid text", {"--valid-only"}, json::array()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* task : {"plates", "analyze"}) {
            std::vector<std::string> args = {task};
            args.insert(args.end(), c.args.begin(), c.args.end());
            args.push_back(images + "/a.png");
            const ToolRun r = tool(args);
            ASSERT_EQ(r.status, 0) << r.err;
            const auto lines = r.lines();
            ASSERT_EQ(lines.size(), 1u);
            if (std::string(task) == "plates") {
                EXPECT_EQ(lines[0].at("plates"), c.expected) << r.out;
            } else {
                EXPECT_EQ(lines[0].at(json::json_pointer("/vehicles/0/plates")).size(),
                          c.expected.size())
                    << r.out;
            }
        }
    }
    EXPECT_EQ(tool({"plates", "--candidates", "-1", images + "/a.png"}).status, 2);
    EXPECT_EQ(tool({"plates", "--min-plate-score", "x", images + "/a.png"}).status, 2);
}

TEST_F(CliTest, PlateTextIsWrittenAsUtf8) {
    const ToolRun r = tool({"plates", images + "/a.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"text\":\"\xE4\xBA\xAC"
                         "AM\""),
              std::string::npos)
        << r.out;
}

TEST_F(CliTest, DirectoryIsSearchedRecursivelyForImagesOnly) {
    const ToolRun r = tool({"detect", images});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = r.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["source"], (fs::path(images) / "a.png").string());
    EXPECT_EQ(lines[1]["source"], (fs::path(images) / "sub" / "b.jpg").string());
    EXPECT_EQ(lines[1]["vehicles"], json::array({kBus}));
}

TEST_F(CliTest, UnreadableInputsAreSkippedAndReported) {
    TempDir d;
    std::ofstream(d.file("broken.jpg")) << "not a jpeg";
    std::ofstream(d.file("clip.avi")) << "not a video either";
    fs::create_directories(d.file("empty"));
    const ToolRun r = tool({"detect", d.file("broken.jpg"), images + "/a.png",
                            d.file("missing.png"), d.file("clip.avi"), d.file("empty")});
    EXPECT_EQ(r.status, 3) << r.err;
    const auto lines = r.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["source"], images + "/a.png");
    for (const char* name : {"broken.jpg", "missing.png", "clip.avi", "empty"}) {
        EXPECT_NE(r.err.find(d.file(name)), std::string::npos) << name << "\n" << r.err;
    }
}

TEST_F(CliTest, ProgressLineOnATerminalOnly) {
    TempDir d;
    std::ofstream(d.file("broken.jpg")) << "not a jpeg";
    const std::vector<std::string> args = {
        "detect",          "--engine-dir",       engines,
        images + "/a.png", d.file("broken.jpg"), images + "/sub/b.jpg"};
    const std::string shown = runOnTerminal(args);
    EXPECT_NE(shown.find("1/3 files"), std::string::npos) << shown;
    EXPECT_NE(shown.find("frames/s"), std::string::npos) << shown;
    // A message erases the line first; the line is erased at the end and not drawn again.
    EXPECT_NE(shown.find("\r\033[Kquarrow detect: cannot read '" + d.file("broken.jpg")),
              std::string::npos)
        << shown;
    const size_t lastErase = shown.rfind("\r\033[K");
    ASSERT_NE(lastErase, std::string::npos);
    EXPECT_EQ(shown.find("files", lastErase), std::string::npos) << shown;

    std::vector<std::string> quietArgs = args;
    quietArgs.insert(quietArgs.begin() + 1, "--no-progress");
    const std::string quiet = runOnTerminal(quietArgs);
    EXPECT_EQ(quiet.find("files"), std::string::npos) << quiet;
    EXPECT_NE(quiet.find("cannot read"), std::string::npos) << quiet;
}

TEST_F(CliTest, TheProgressLineFitsANarrowTerminal) {
    std::vector<std::string> args = {"detect", "--engine-dir", engines};
    for (int i = 0; i < 8; ++i) {
        args.push_back(images);
    }
    const std::string shown = runOnTerminal(args, 40);
    // Every drawing of the line (from a clearing to the next return) fits in 39 columns.
    size_t drawings = 0;
    for (size_t at = shown.find("\r\033[K"); at != std::string::npos;
         at = shown.find("\r\033[K", at + 1)) {
        const size_t start = at + 4;
        const size_t end = std::min(shown.find('\r', start), shown.size());
        const std::string piece = shown.substr(start, end - start);
        if (piece.empty() || piece.find('\n') != std::string::npos) {
            continue;  // an erasure before a message, or the message itself
        }
        ++drawings;
        EXPECT_LE(piece.size(), 39u) << piece;
        EXPECT_NE(piece.find("/16 files  ETA "), std::string::npos) << piece;
    }
    EXPECT_GT(drawings, 0u) << shown;
}

TEST_F(CliTest, UsageErrorsExitWithStatus2) {
    // Each message names the option, the value and what would be accepted.
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{}, "give a task"},
        {{"bogus", "x.png"}, "unknown task 'bogus'"},
        {{"detect"}, "no INPUT given"},
        {{"detect", "--score", "2", "x.png"},
         "--score: '2' is not accepted: give a number from 0 to 1"},
        {{"detect", "--score", "high", "x.png"}, "--score: 'high' is not accepted"},
        {{"detect", "--score", "1/0", "x.png"}, "--score: '1/0' is not accepted"},
        {{"detect", "--every", "0", "x.png"},
         "--every: '0' is not accepted: give a whole number of frames from 1 up"},
        {{"detect", "--every", "1.5", "x.png"}, "--every: '1.5' is not accepted"},
        {{"detect", "--max-det", "-1", "x.png"}, "--max-det: '-1' is not accepted"},
        {{"detect", "--font", "/nonexistent/font.ttf", "--draw", "out", "x.png"},
         "--font: '/nonexistent/font.ttf' cannot be loaded as a font"},
        {{"detect", "--no-such-option", "x.png"}, "--no-such-option"},
        {{"analyze", "--plate-margin", "2", "x.png"}, "--plate-margin: '2' is not accepted"},
        {{"compare"}, "FILE is required"},
        {{"compare", "--top", "-1", "a"}, "--top: '-1' is not accepted"},
        {{"compare", "a", "b", "c"}, "c"},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) {
            shown += a + " ";
        }
        SCOPED_TRACE(shown);
        const ToolRun r = runTool(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_LT(r.err.size(), 400u) << r.err;  // no 300-digit range
    }
}

TEST_F(CliTest, HelpForTheToolAndEachTask) {
    for (const char* task :
         {"", "detect", "scan", "plates", "color", "type", "encode", "analyze", "compare"}) {
        SCOPED_TRACE(task);
        std::vector<std::string> args;
        if (*task) {
            args.push_back(task);
        }
        args.push_back("--help");
        const ToolRun r = runTool(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find("Usage: quarrow"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Exit status"), std::string::npos);
    }
}

TEST_F(CliTest, EnginesThatCannotBeLoadedFailTheRun) {
    TempDir d;
    std::ofstream(d.file("garbage.engine")) << "this is not an engine";
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"detect", "--vehicle-engine", d.file("missing.engine")}, "--vehicle-engine"},
        {{"detect", "--vehicle-engine", d.file("garbage.engine")}, "cannot load the engine"},
        {{"analyze", "--color-engine", d.file("missing.engine")}, "--color-engine"},
        {{"detect", "--engine-dir", d.path()}, "vehicle.engine"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.message);
        c.args.push_back(images + "/a.png");
        const ToolRun r = runTool(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

TEST_F(CliTest, DrawWritesAnnotatedCopiesInsideTheDirectory) {
    TempDir out;
    const ToolRun r = tool({"analyze", "--draw", out.path(), images});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* name : {"a.png", "sub/b.jpg"}) {
        SCOPED_TRACE(name);
        const cv::Mat drawn = cv::imread(out.file(name));
        const cv::Mat input = cv::imread(images + "/" + name);
        ASSERT_FALSE(drawn.empty());
        ASSERT_EQ(drawn.size(), input.size());
        EXPECT_GT(cv::norm(drawn, input, cv::NORM_L1), 0.0);
    }
}

TEST_F(CliTest, DrawMarksAnInvalidPlateRead) {
    // "京AM" is no plate number: its crop rectangle (5, 25, 46, 18) is drawn in red.
    TempDir out;
    const ToolRun r = tool({"plates", "--draw", out.path(), images + "/a.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    const cv::Mat drawn = cv::imread(out.file("a.png"));
    ASSERT_FALSE(drawn.empty());
    EXPECT_EQ(drawn.at<cv::Vec3b>(35, 5), cv::Vec3b(0, 0, 255));
    EXPECT_EQ(drawn.at<cv::Vec3b>(35, 50), cv::Vec3b(0, 0, 255));
}

TEST_F(CliTest, DrawNeverOverwritesAnInputAndKeepsNamesApart) {
    TempDir d;
    fs::create_directories(d.file("one"));
    fs::create_directories(d.file("two"));
    cv::imwrite(d.file("one/x.png"), testImage(3));
    cv::imwrite(d.file("two/x.png"), testImage(4));
    const std::string before = slurp(d.file("one/x.png"));
    // Drawing into the folder of an input, with a second input of the same name.
    const ToolRun r =
        tool({"detect", "--draw", d.file("one"), d.file("one/x.png"), d.file("two/x.png")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(slurp(d.file("one/x.png")) == before);
    EXPECT_TRUE(fs::exists(d.file("one/x-2.png")));
    EXPECT_TRUE(fs::exists(d.file("one/x-3.png")));

    // An image whose extension no writer takes keeps it and gets ".png" appended, so it
    // cannot take the name of an image that really is shot.png.
    std::vector<uchar> png;
    ASSERT_TRUE(cv::imencode(".png", testImage(5), png));
    std::ofstream(d.file("shot.dat"), std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    cv::imwrite(d.file("shot.png"), testImage(6));
    const ToolRun s =
        tool({"detect", "--draw", d.file("drawn"), d.file("shot.dat"), d.file("shot.png")});
    ASSERT_EQ(s.status, 0) << s.err;
    EXPECT_TRUE(fs::exists(d.file("drawn/shot.dat.png")));
    EXPECT_TRUE(fs::exists(d.file("drawn/shot.png")));
    EXPECT_FALSE(fs::exists(d.file("drawn/shot-2.png")));
}

TEST_F(CliTest, DrawNamesFromJsonLinesStayInsideTheDirectory) {
    TempDir d;
    const std::string source = images + "/sub/../../images/a.png";
    std::ofstream(d.file("in.jsonl"))
        << json{{"source", source}, {"frame", 0}, {"vehicles", json::array({kBus})}}.dump() << "\n";
    const ToolRun r = tool({"type", "--crops", "--draw", d.file("out"), d.file("in.jsonl")});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> written;
    for (const auto& e : fs::recursive_directory_iterator(d.path())) {
        if (e.is_regular_file()) {
            written.push_back(fs::relative(e.path(), d.path()).string());
        }
    }
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, (std::vector<std::string>{"in.jsonl", "out/a.png"}));
}

TEST_F(CliTest, VideoFramesEveryNth) {
    TempDir d;
    const std::string video = d.file("clip.avi");
    {
        cv::VideoWriter writer(video, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 5.0,
                               cv::Size(64, 64));
        if (!writer.isOpened()) {
            GTEST_SKIP() << "OpenCV cannot write MJPG video here";
        }
        for (int i = 0; i < 5; ++i) {
            writer.write(testImage(10 + i));
        }
    }
    const ToolRun r = tool({"detect", "--every", "2", "--draw", d.file("drawn"), video});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = r.lines();
    ASSERT_EQ(lines.size(), 3u) << r.out;
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i]["source"], video);
        EXPECT_EQ(lines[i]["frame"], 2 * i);
        EXPECT_EQ(lines[i]["vehicles"], json::array({kBus}));
    }
    // The annotated copy of a video is a video of the frames analysed.
    cv::VideoCapture drawn(d.file("drawn/clip.avi"));
    ASSERT_TRUE(drawn.isOpened());
    int drawnFrames = 0;
    for (cv::Mat f; drawn.read(f); ++drawnFrames) {
        EXPECT_EQ(f.size(), cv::Size(64, 64));
    }
    EXPECT_EQ(drawnFrames, 3);

    // The crops of video frames are found again by frame index.
    std::ofstream(d.file("detect.jsonl")) << r.out;
    const ToolRun c = tool({"color", "--crops", d.file("detect.jsonl")});
    ASSERT_EQ(c.status, 0) << c.err;
    const auto colored = c.lines();
    ASSERT_EQ(colored.size(), 3u);
    EXPECT_EQ(colored[2]["frame"], 4);
    EXPECT_EQ(colored[2]["vehicles"][0]["color"]["label"], "red");

    // Drawn from JSON Lines, frames come out as images.
    const ToolRun t = tool({"type", "--crops", "--draw", d.file("frames"), d.file("detect.jsonl")});
    ASSERT_EQ(t.status, 0) << t.err;
    EXPECT_TRUE(fs::exists(d.file("frames/clip_f000004.jpg")));
}

TEST_F(CliTest, CropsChainLikeAPipeline) {
    TempDir d;
    const ToolRun det = tool({"detect", images});
    ASSERT_EQ(det.status, 0) << det.err;
    std::ofstream(d.file("detect.jsonl")) << det.out << "\n";  // a blank line is ignored
    const ToolRun color = tool({"color", "--crops"}, d.file("detect.jsonl"));  // standard input
    ASSERT_EQ(color.status, 0) << color.err;
    std::ofstream(d.file("color.jsonl")) << color.out;
    const ToolRun type = tool({"type", "--crops", "-"}, d.file("color.jsonl"));
    ASSERT_EQ(type.status, 0) << type.err;
    const auto lines = type.lines();
    ASSERT_EQ(lines.size(), 2u);
    for (const json& line : lines) {
        const json& v = line["vehicles"][0];
        EXPECT_EQ(v["x"], 8);
        EXPECT_EQ(v["color"]["label"], "red");
        EXPECT_EQ(v["type"]["label"], "van");
    }
}

TEST_F(CliTest, CropsModeSkipsLinesItCannotUse) {
    TempDir d;
    std::ofstream(d.file("in.jsonl"))
        << json{{"source", images + "/a.png"}}.dump() << "\n"  // no vehicles
        << "not json\n"
        << json{{"source", d.file("gone.png")}, {"vehicles", json::array({kBus})}}.dump()
        << "\n"
        // A box wholly outside the image has no crop: null colour.
        << json{{"source", images + "/a.png"},
                {"vehicles",
                 json::array({kBus, {{"x", 100}, {"y", 0}, {"width", 5}, {"height", 5}}})}}
               .dump()
        << "\n";
    const ToolRun r = tool({"color", "--crops", d.file("in.jsonl")});
    EXPECT_EQ(r.status, 3) << r.err;
    const auto lines = r.lines();
    ASSERT_EQ(lines.size(), 1u) << r.out;
    EXPECT_EQ(lines[0]["vehicles"][0]["color"]["label"], "red");
    EXPECT_TRUE(lines[0]["vehicles"][1]["color"].is_null());
    for (const char* where : {"in.jsonl:1", "in.jsonl:2", "in.jsonl:3"}) {
        EXPECT_NE(r.err.find(where), std::string::npos) << where << "\n" << r.err;
    }

    // A file that is not JSON Lines at all is reported once, not line by line.
    std::ofstream(d.file("image.jsonl")) << "\x89PNG\n\x01\x02\n\x03\n";
    const ToolRun image = tool({"color", "--crops", d.file("image.jsonl")});
    EXPECT_EQ(image.status, 3);
    EXPECT_EQ(image.out, "");
    EXPECT_NE(image.err.find("image.jsonl:1: not JSON Lines"), std::string::npos) << image.err;
    EXPECT_EQ(image.err.find("image.jsonl:2"), std::string::npos) << image.err;
}

// Detector boxes are not clipped to the image, so records with boxes past its edges are
// normal input: each crop is the part inside the image.
TEST_F(CliTest, CropsOfBoxesPastTheImageEdgesAreClipped) {
    TempDir d;
    json vehicles = json::array();
    for (const auto& [x, y] : {std::pair{-10, 8}, {8, -10}, {50, 8}, {8, 50}}) {
        vehicles.push_back({{"x", x}, {"y", y}, {"width", 32}, {"height", 24}});
    }
    std::ofstream(d.file("in.jsonl"))
        << json{{"source", images + "/a.png"}, {"vehicles", vehicles}}.dump() << "\n";
    const ToolRun r = tool({"color", "--crops", d.file("in.jsonl")});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = r.lines();
    ASSERT_EQ(lines.size(), 1u);
    for (size_t v = 0; v < vehicles.size(); ++v) {
        SCOPED_TRACE(vehicles[v].dump());
        EXPECT_EQ(lines[0]["vehicles"][v]["color"]["label"], "red");
    }
}

TEST_F(CliTest, CompareRanksSavedFeatures) {
    TempDir d;
    // Runs alternate between (3, 4, 0, 0) and (0, 0, 1, 0): a.png, sub/b.jpg, a.png.
    const ToolRun enc = tool({"encode", images, images + "/a.png"});
    ASSERT_EQ(enc.status, 0) << enc.err;
    std::ofstream(d.file("features.jsonl")) << enc.out;
    const ToolRun r = runTool({"compare", d.file("features.jsonl"), "--top", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = r.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0]["query"]["source"], (fs::path(images) / "a.png").string());
    ASSERT_EQ(lines[0]["matches"].size(), 1u);
    // The third record has the first one's feature, at distance 0 (nearest).
    EXPECT_EQ(lines[0]["matches"][0]["source"], images + "/a.png");
    EXPECT_DOUBLE_EQ(lines[0]["matches"][0]["distance"].get<double>(), 0.0);
    // Orthogonal features are sqrt(2) apart, written to six decimals.
    EXPECT_EQ(lines[1]["matches"][0]["distance"].get<double>(), 1.414214);
    EXPECT_NE(r.out.find("\"distance\":1.414214}"), std::string::npos) << r.out;

    std::ofstream(d.file("short.jsonl")) << "[1, 0]\n";
    const ToolRun mismatch = runTool({"compare", d.file("features.jsonl"), d.file("short.jsonl")});
    EXPECT_EQ(mismatch.status, 1);
    EXPECT_NE(mismatch.err.find("different lengths"), std::string::npos) << mismatch.err;
}

// Every line of out parses as JSON and out ends at the end of a line.
void expectWholeLines(const std::string& out) {
    EXPECT_TRUE(out.empty() || out.back() == '\n') << "a broken last line";
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        EXPECT_FALSE(json::parse(line, nullptr, false).is_discarded())
            << "a broken line of " << line.size() << " bytes";
    }
}

TEST_F(CliTest, OutputThatCannotBeWrittenLeavesWholeLinesAndSaysWhy) {
    TempDir d;
    // Three records, each longer than a pipe's atomic write.
    const std::vector<std::string> args = {"encode", "--engine-dir", d.path(), images,
                                           images + "/a.png"};
    writeEngine(d.file("feature.engine"), quarrow::test::featureEngine(1, 3, 16, 16, 1024),
                {single(std::vector<float>(1024, 0.123456f))});
    const ToolRun whole = runTool(args);
    ASSERT_EQ(whole.status, 0) << whole.err;
    const auto lines = whole.lines();
    ASSERT_EQ(lines.size(), 3u);
    const size_t first = whole.out.find('\n') + 1;
    ASSERT_GT(first, 4096u);
    ASSERT_LT(first, 12000u);

    // A file that may not grow past the first line and half the second (as on a small
    // disk): the tool stops, names the reason, and the file holds the first line only.
    ChildSetup limited;
    limited.stdoutPath = d.file("limited.jsonl");
    limited.fileSizeLimit = static_cast<long>(first + first / 2);
    const ToolRun cut = runToolWith(args, limited);
    EXPECT_EQ(cut.status, 1);
    EXPECT_NE(cut.err.find("cannot write to standard output: " + std::string(strerror(EFBIG))),
              std::string::npos)
        << cut.err;
    const std::string kept = slurp(d.file("limited.jsonl"));
    expectWholeLines(kept);
    EXPECT_EQ(std::count(kept.begin(), kept.end(), '\n'), 1);
    EXPECT_GT(kept.size(), 4096u);

    // A device that is always full.
    if (access("/dev/full", W_OK) == 0) {
        ChildSetup full;
        full.stdoutPath = "/dev/full";
        const ToolRun r = runToolWith(args, full);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("cannot write to standard output: " + std::string(strerror(ENOSPC))),
                  std::string::npos)
            << r.err;
    }
}

TEST_F(CliTest, AFullFilesystemLeavesWholeLines) {
    // A real small filesystem needs a mount, so root; elsewhere the size limit above
    // stands in for it.
    TempDir d;
    const std::string mnt = d.file("small");
    fs::create_directories(mnt);
    if (geteuid() != 0 || mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=12k") != 0) {
        GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
    }
    writeEngine(d.file("feature.engine"), quarrow::test::featureEngine(1, 3, 16, 16, 1024),
                {single(std::vector<float>(1024, 0.123456f))});
    ChildSetup small;
    small.stdoutPath = mnt + "/out.jsonl";
    // More records than 12 KB hold.
    std::vector<std::string> args = {"encode", "--engine-dir", d.path()};
    for (int i = 0; i < 4; ++i) {
        args.push_back(images);
    }
    const ToolRun r = runToolWith(args, small);
    const std::string written = slurp(mnt + "/out.jsonl");
    umount(mnt.c_str());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(strerror(ENOSPC)), std::string::npos) << r.err;
    EXPECT_FALSE(written.empty());
    expectWholeLines(written);
}

TEST_F(CliTest, ClosedStandardDescriptorsNeverMixMessagesIntoTheJson) {
    for (int fd = 0; fd <= 2; ++fd) {
        SCOPED_TRACE(fd);
        ChildSetup setup;
        setup.closeFd = fd;
        // A missing input and a recorded engine: two messages meant for standard error.
        const ToolRun r = runToolWith(
            {"detect", "--engine-dir", engines, images + "/a.png", images + "/missing.png"}, setup);
        if (fd == 1) {
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find("cannot write to standard output: it was closed"),
                      std::string::npos)
                << r.err;
            continue;
        }
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_EQ(r.out.find("quarrow:"), std::string::npos) << r.out;
        expectWholeLines(r.out);
        ASSERT_EQ(r.lines().size(), 1u) << r.out;
        if (fd == 0) {
            EXPECT_NE(r.err.find("missing.png"), std::string::npos) << r.err;
        }
    }
}

TEST_F(CliTest, AnEngineForAnotherTaskIsRefusedBeforeAnyInput) {
    const std::string e = engines + "/";
    struct Case {
        std::vector<std::string> args;
        std::string message;
        int allowedStatus;  // with --allow-class-mismatch
    } cases[] = {
        {{"detect", "--vehicle-engine", e + "scan.engine"},
         "'" + e + "scan.engine' gives 9 classes; the vehicle detector reads 3: car, bus, truck",
         0},
        {{"scan", "--scan-engine", e + "vehicle.engine"},
         "'" + e + "vehicle.engine' gives 3 classes; the part scanner reads 9: truck, bus, car",
         1},
        {{"plates", "--char-engine", e + "vehicle.engine"},
         "gives 3 classes; the character reader reads 71: 0, 1, 2,",
         1},
        {{"plates", "--plate-engine", e + "char.engine"},
         "'" + e +
             "char.engine' gives 71 classes; the plate detector reads 4: blue, green, "
             "yellow, white",
         0},
        {{"analyze", "--type-engine", e + "color.engine"},
         "gives 7 classes; the type classifier reads 9: bus, business_car,",
         1},
        // Its best class (8) lies past the colour table: with the flag that image is
        // reported and skipped.
        {{"color", "--color-engine", e + "type.engine"},
         "gives 9 classes; the colour classifier reads 7: black, blue,",
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> args = c.args;
        args.push_back(images + "/a.png");
        const ToolRun r = tool(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;

        args.push_back("--allow-class-mismatch");
        const ToolRun allowed = tool(args);
        EXPECT_EQ(allowed.status, c.allowedStatus) << allowed.err;
        if (c.allowedStatus == 1) {
            // Fewer classes than the table: the flag does not cover it.
            EXPECT_EQ(allowed.out, "");
        } else {
            EXPECT_NE(allowed.err.find("warning: "), std::string::npos) << allowed.err;
            EXPECT_NE(allowed.err.find(c.message), std::string::npos) << allowed.err;
        }
    }
}

TEST_F(CliTest, ATruncatedVideoIsReportedWhereItEnded) {
    TempDir d;
    const std::string video = d.file("clip.avi");
    {
        cv::VideoWriter writer(video, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 5.0,
                               cv::Size(64, 64));
        if (!writer.isOpened()) {
            GTEST_SKIP() << "OpenCV cannot write MJPG video here";
        }
        for (int i = 0; i < 20; ++i) {
            writer.write(testImage(30 + i));
        }
    }
    const ToolRun complete = tool({"detect", video});
    ASSERT_EQ(complete.status, 0) << complete.err;
    ASSERT_EQ(complete.lines().size(), 20u);
    // Cut the file in the middle of its frames.
    fs::resize_file(video, fs::file_size(video) / 2);
    const ToolRun r = tool({"detect", "--every", "3", video});
    EXPECT_EQ(r.status, 3) << r.err;
    const auto lines = r.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_LT(lines.size(), 7u);
    EXPECT_NE(r.err.find("'" + video + "' ended early: frames 0 to "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("of the 20 its container announces"), std::string::npos) << r.err;
}

TEST_F(CliTest, AnalyzeSaysWhichStagesRunAndWhy) {
    TempDir d;
    for (const char* name : {"vehicle.engine", "plate.engine", "color.engine", "feature.engine"}) {
        fs::copy_file(engines + "/" + name, d.file(name));
    }
    const ToolRun r =
        runTool({"analyze", "--engine-dir", d.path(), "--no-feature", images + "/a.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string expected =
        "quarrow analyze: stages: vehicles '" + d.file("vehicle.engine") + "'; color '" +
        d.file("color.engine") + "'; type off (no '" + d.file("type.engine") +
        "'; give --type-engine); plates off (no '" + d.file("char.engine") +
        "'; plates need both, or --plate-engine and --char-engine); feature off (--no-feature)\n";
    EXPECT_NE(r.err.find(expected), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("stages:"), r.err.rfind("stages:"));  // once
    const auto lines = r.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_FALSE(lines[0]["vehicles"][0].contains("plates"));
}

TEST_F(CliTest, KeepingSomeClassesAndAtMostNBoxes) {
    // Under a low threshold the vehicle engine gives the bus (0.9) and a car (0.3).
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> labels;
    } cases[] = {
        {{"detect", "--score", "1/10"}, {"bus", "car"}},  // a fraction is a number
        {{"detect", "--score", "0.1", "--classes", "car"}, {"car"}},
        {{"detect", "--score", "0.1", "--classes", "truck,car"}, {"car"}},
        {{"detect", "--score", "0.1", "--max-det", "1"}, {"bus"}},
        {{"detect", "--score", "0.1", "--classes", "car", "--max-det", "1"}, {"car"}},
        {{"analyze", "--score", "0.1", "--classes", "bus"}, {"bus"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back(images + "/a.png");
        const ToolRun r = tool(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const auto lines = r.lines();
        ASSERT_EQ(lines.size(), 1u);
        std::vector<std::string> labels;
        for (const json& v : lines[0]["vehicles"]) {
            labels.push_back(v["label"]);
        }
        EXPECT_EQ(labels, c.labels) << args[3];
    }
    const ToolRun wrong = tool({"detect", "--classes", "wheel", images + "/a.png"});
    EXPECT_EQ(wrong.status, 2);
    EXPECT_NE(wrong.err.find("--classes: 'wheel' is not a label of the vehicle detector: give "
                             "some of car, bus, truck"),
              std::string::npos)
        << wrong.err;
}

TEST_F(CliTest, NormalizedFeaturesHaveUnitLength) {
    for (const char* task : {"encode", "analyze"}) {
        SCOPED_TRACE(task);
        const ToolRun r = tool({task, "--normalize", images + "/a.png"});
        ASSERT_EQ(r.status, 0) << r.err;
        const json line = r.lines().at(0);
        const json& f =
            std::string(task) == "encode" ? line["feature"] : line["vehicles"][0]["feature"];
        EXPECT_EQ(f, json({0.6, 0.8, 0.0, 0.0}));  // (3, 4, 0, 0) scaled to length 1
    }
}

// Two files compare every feature of the first with every feature of the second, the
// distance bound keeps what is at it, and a null component reads as NaN: its distance is
// null and is kept.
TEST(CliCompare, DistancesBetweenTwoFiles) {
    struct Case {
        const char* name;
        const char* query;
        const char* gallery;
        std::vector<std::string> options;
        json distances;
    } cases[] = {
        {"same feature in both files", "[1, 0]", "[1, 0]", {}, {0.0}},
        {"at the bound", "[1, 0]", "[1, 0]", {"--max-distance", "0"}, {0.0}},
        {"null component", "[1, 1]", "[null, 1]", {}, {nullptr}},
        {"null component under a bound", "[1, 1]", "[null, 1]", {"--max-distance", "1"}, {nullptr}},
    };
    TempDir d;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(d.file("query.jsonl")) << c.query << "\n";
        std::ofstream(d.file("gallery.jsonl")) << c.gallery << "\n";
        std::vector<std::string> args = {"compare", d.file("query.jsonl"), d.file("gallery.jsonl")};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const ToolRun r = runTool(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const auto lines = r.lines();
        ASSERT_EQ(lines.size(), 1u) << r.out;
        json distances = json::array();
        for (const json& m : lines[0]["matches"]) {
            distances.push_back(m["distance"]);
        }
        EXPECT_EQ(distances, c.distances) << r.out;
    }
}

#ifdef QUARROW_SAMPLES_DIR
// The quick start: analyze over the bundled images with the bundled recorded engines.
TEST(CliSamples, AnalyzeFindsTheVehiclesDrawnInTheSampleImages) {
    const std::string samples = QUARROW_SAMPLES_DIR;
    TempDir out;
    const ToolRun r = runTool({"analyze", "--engine-dir", samples + "/engines", "--draw",
                               out.path(), samples + "/images"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = r.lines();
    ASSERT_EQ(lines.size(), 3u);
    struct Expected {
        const char* file;
        const char* label;
        int x;
        const char* color;
        const char* type;
        const char* plate;
        int plateX, plateY;  // read in the vehicle crop, reported in image pixels
    } expected[] = {{"street_01.jpg", "car", 40, "red", "sedan", "京A12345", 114, 266},
                    {"street_02.jpg", "truck", 120, "blue", "large_truck", "粤C77109", 256, 268},
                    {"street_03.jpg", "car", 300, "red", "sedan", "京A12345", 372, 282}};
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(expected[i].file);
        EXPECT_EQ(fs::path(lines[i]["source"].get<std::string>()).filename(), expected[i].file);
        const json& v = lines[i]["vehicles"][0];
        EXPECT_EQ(v["label"], expected[i].label);
        EXPECT_EQ(v["x"], expected[i].x);
        EXPECT_EQ(v["color"]["label"], expected[i].color);
        EXPECT_EQ(v["type"]["label"], expected[i].type);
        EXPECT_EQ(v["plates"][0]["text"], expected[i].plate);
        EXPECT_EQ(v["plates"][0]["x"], expected[i].plateX);
        EXPECT_EQ(v["plates"][0]["y"], expected[i].plateY);
        EXPECT_EQ(v["feature"].size(), 32u);
        EXPECT_TRUE(fs::exists(out.file(expected[i].file)));
    }
    EXPECT_EQ(lines[0]["vehicles"][1]["label"], "bus");
}
#endif

// A record without the fields that measure the run rather than the image.
json withoutTimings(json j) {
    if (j.is_object()) {
        j.erase("timeMs");
        for (auto& [key, value] : j.items()) {
            value = withoutTimings(value);
        }
    } else if (j.is_array()) {
        for (json& value : j) {
            value = withoutTimings(value);
        }
    }
    return j;
}

std::vector<json> recordsOf(const ToolRun& r) {
    std::vector<json> out;
    for (const json& line : r.lines()) {
        out.push_back(withoutTimings(line));
    }
    return out;
}

#ifdef QUARROW_SAMPLES_DIR
// The sample engines replay their outputs in the order of their runs: several pipelines
// would each start the sequence afresh, so a run with them keeps one, and says so.
TEST(CliJobs, EnginesThatReplayInOrderKeepOnePipeline) {
    const std::string samples = QUARROW_SAMPLES_DIR;
    const std::vector<std::string> args = {"analyze", "--engine-dir", samples + "/engines",
                                           samples + "/images"};
    const ToolRun one = runTool(args);
    std::vector<std::string> jobsArgs = args;
    jobsArgs.insert(jobsArgs.begin() + 1, {"--jobs", "3"});
    const ToolRun three = runTool(jobsArgs);
    ASSERT_EQ(one.status, 0) << one.err;
    ASSERT_EQ(three.status, 0) << three.err;
    EXPECT_EQ(recordsOf(one), recordsOf(three));
    EXPECT_NE(three.err.find("--jobs 3: an engine replays recorded outputs"), std::string::npos)
        << three.err;
}
#endif

#ifdef QUARROW_DEMO_DIR
// Pipelines side by side give the records of one pipeline, in input order: over a
// directory of scenes (one of them unreadable, reported in its place) and over the frames
// of a video.
TEST(CliJobs, AnyNumberOfPipelinesGivesTheSameRecords) {
    const std::string demo = QUARROW_DEMO_DIR;
    TempDir d;
    const std::vector<std::string> scenes = {"scene_01.jpg", "scene_04.jpg", "scene_06.jpg",
                                             "scene_09.jpg", "scene_12.jpg"};
    fs::create_directories(d.file("scenes"));
    for (const std::string& scene : scenes) {
        fs::copy_file(demo + "/" + scene, d.file("scenes/" + scene));
    }
    std::ofstream(d.file("scenes/scene_05.jpg")) << "not a jpeg";
    const std::string video = d.file("clip.avi");
    {
        cv::VideoWriter writer(video, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 5.0,
                               cv::Size(640, 360));
        ASSERT_TRUE(writer.isOpened());
        for (const std::string& scene : scenes) {
            cv::Mat frame;
            cv::resize(cv::imread(demo + "/" + scene), frame, cv::Size(640, 360));
            writer.write(frame);
        }
    }
    for (const std::string& input : {d.file("scenes"), video}) {
        SCOPED_TRACE(input);
        const std::vector<std::string> args = {"analyze", "--engine-dir", demo, input};
        std::vector<std::string> oneArgs = args;
        oneArgs.insert(oneArgs.begin() + 1, {"--jobs", "1"});
        const ToolRun one = runTool(oneArgs);
        ASSERT_NE(one.status, 1) << one.err;
        const std::vector<json> expected = recordsOf(one);
        ASSERT_EQ(expected.size(), 5u);
        // more threads in all than the machine has cores: the tool asks for no more than it
        // may use, so the thread library has nothing to warn about on standard error
        const std::string allCores =
            std::to_string(std::max(1u, std::thread::hardware_concurrency()));
        for (const std::vector<std::string>& extra :
             {std::vector<std::string>{"--jobs", "3"},
              std::vector<std::string>{"--jobs", "2", "--threads", "2"},
              std::vector<std::string>{"--jobs", "2", "--threads", allCores},
              std::vector<std::string>{}}) {
            std::vector<std::string> jobsArgs = args;
            jobsArgs.insert(jobsArgs.begin() + 1, extra.begin(), extra.end());
            const ToolRun many = runTool(jobsArgs);
            EXPECT_EQ(many.status, one.status) << many.err;
            EXPECT_EQ(recordsOf(many), expected);
            EXPECT_EQ(many.err, one.err);
        }
    }
}

// The quick start with the trained demo models: the vehicles and plates of two scenes, as
// their ground truth lists them (truth.tsv: scene, identity, box, ..., plate text). The
// demo models find every plate of these scenes and, with the tool's defaults, read every
// one exactly, the two-row yellow plate of scene 05 included; read as one row, that plate
// comes out of order.
TEST(CliDemo, AnalyzeReadsThePlatesOfTheDemoScenes) {
    const std::string demo = QUARROW_DEMO_DIR;
    std::map<std::string, std::multiset<std::string>> truth;
    std::ifstream tsv(demo + "/truth.tsv");
    std::string line;
    std::getline(tsv, line);
    std::vector<std::string> header;
    {
        std::istringstream h(line);
        for (std::string f; std::getline(h, f, '\t');) {
            header.push_back(f);
        }
    }
    const size_t textColumn =
        std::find(header.begin(), header.end(), "plate_text") - header.begin();
    ASSERT_LT(textColumn, header.size());
    while (std::getline(tsv, line)) {
        std::vector<std::string> fields;
        std::istringstream l(line);
        for (std::string f; std::getline(l, f, '\t');) {
            fields.push_back(f);
        }
        ASSERT_GT(fields.size(), textColumn);
        truth[fields[0]].insert(fields[textColumn]);
    }
    const ToolRun r =
        runTool({"analyze", "--engine-dir", demo, demo + "/scene_05.jpg", demo + "/scene_10.jpg"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = r.lines();
    ASSERT_EQ(lines.size(), 2u);
    // Every float of the output (scores, features; timeMs aside) is written as
    // std::to_chars writes the float itself.
    size_t floats = 0;
    std::string lastString;  // the key a number belongs to, for an object member
    for (size_t at = 0; at < r.out.size();) {
        const char c = r.out[at];
        if (c == '"') {
            size_t end = at + 1;
            while (end < r.out.size() && r.out[end] != '"') {
                end += r.out[end] == '\\' ? 2 : 1;
            }
            lastString = r.out.substr(at + 1, end - at - 1);
            at = end + 1;
            continue;
        }
        if (std::strchr("-0123456789", c) == nullptr) {
            ++at;
            continue;
        }
        const size_t end = r.out.find_first_of(",]}", at);
        const std::string token = r.out.substr(at, end - at);
        at = end;
        if (lastString == "timeMs" || token.find_first_of(".e") == std::string::npos) {
            continue;
        }
        char buf[64];
        const float f = std::strtof(token.c_str(), nullptr);
        std::string shortest(buf, std::to_chars(buf, buf + sizeof(buf), f).ptr);
        if (shortest.find_first_of(".e") == std::string::npos) {
            shortest += ".0";
        }
        EXPECT_EQ(token, shortest);
        ++floats;
    }
    EXPECT_GT(floats, 500u);
    for (const json& record : lines) {
        const std::string scene = fs::path(record["source"].get<std::string>()).filename();
        SCOPED_TRACE(scene);
        std::multiset<std::string> read;
        for (const json& v : record["vehicles"]) {
            EXPECT_TRUE(v["color"].is_object());
            EXPECT_TRUE(v["type"].is_object());
            EXPECT_FALSE(v["feature"].empty());
            for (const json& p : v["plates"]) {
                read.insert(p["text"].get<std::string>());
            }
        }
        ASSERT_EQ(read.size(), truth[scene].size());
        size_t exact = 0;
        for (const std::string& t : truth[scene]) {
            exact += read.count(t) > 0;
        }
        EXPECT_EQ(exact, truth[scene].size());
    }

    const ToolRun oneRow =
        runTool({"analyze", "--engine-dir", demo, "--one-row", demo + "/scene_05.jpg"});
    ASSERT_EQ(oneRow.status, 0) << oneRow.err;
    const auto oneRowLines = oneRow.lines();
    ASSERT_EQ(oneRowLines.size(), 1u);
    std::multiset<std::string> read;
    for (const json& v : oneRowLines[0]["vehicles"]) {
        for (const json& p : v["plates"]) {
            read.insert(p["text"].get<std::string>());
        }
    }
    EXPECT_EQ(read.count("云W1R2M5"), 0u);
    EXPECT_EQ(read.count("京VN0242"), 1u);  // one-row plates read the same
}

// valid as users get it: with the tool's defaults every plate of the demo scenes read
// exactly is valid; of the same scenes mirrored, no one-row plate is, since the mirror
// images that read well-formed have the separator gap on the wrong side. Mirrored two-row
// plates keep their layout (two characters on top) and some read as well-formed texts
// (浙BYB023 as 甘R888J8, every character at 0.62 or more), so they are left out here.
TEST(CliDemo, ValidMeansPlausibleOnTheDemoScenesAndTheirMirrorImages) {
    const std::string demo = QUARROW_DEMO_DIR;
    TempDir dir;
    std::vector<std::string> scenes, mirrored;
    for (int k = 1; k <= 16; ++k) {
        char name[32];
        std::snprintf(name, sizeof name, "/scene_%02d.jpg", k);
        scenes.push_back(demo + name);
        cv::Mat flipped;
        cv::flip(cv::imread(scenes.back(), cv::IMREAD_COLOR), flipped, 1);
        mirrored.push_back(dir.file(std::string("mirrored_") + (name + 1)));
        ASSERT_TRUE(cv::imwrite(mirrored.back(), flipped));
    }
    const auto reads = [&](const std::vector<std::string>& images) {
        std::vector<std::string> args = {"plates", "--engine-dir", demo};
        args.insert(args.end(), images.begin(), images.end());
        const ToolRun r = runTool(args);
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<json> out;
        for (const json& record : r.lines()) {
            for (json p : record["plates"]) {
                p["source"] = fs::path(record["source"].get<std::string>()).filename().string();
                out.push_back(p);
            }
        }
        return out;
    };
    std::set<std::string> texts;  // every plate text of the scenes (truth.tsv, column 16)
    std::ifstream tsv(demo + "/truth.tsv");
    std::string line;
    std::getline(tsv, line);
    while (std::getline(tsv, line)) {
        std::istringstream l(line);
        std::string f;
        for (int k = 0; k < 16 && std::getline(l, f, '\t'); ++k) {
        }
        texts.insert(f);
    }
    ASSERT_EQ(texts.size(), 20u);
    size_t exact = 0;
    for (const json& p : reads(scenes)) {
        if (texts.count(p["text"].get<std::string>()) > 0) {
            ++exact;
            EXPECT_TRUE(p["valid"].get<bool>()) << p.dump();
        }
    }
    EXPECT_GE(exact, 38u);
    size_t withText = 0;
    for (const json& p : reads(mirrored)) {
        withText += !p["text"].get<std::string>().empty();
        // two-row plates are about 2:1, one-row ones 3:1
        const bool twoRow = p["box"]["width"].get<int>() < 2.5 * p["box"]["height"].get<int>();
        if (!twoRow) {
            EXPECT_FALSE(p["valid"].get<bool>()) << p.dump();
        }
    }
    EXPECT_GT(withText, 20u);
}
#endif

}  // namespace
