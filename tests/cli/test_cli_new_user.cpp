// What a new user meets first, driven through the built tool: the human form of a run on a
// terminal and its summary, the JSON Lines when redirected or saved with --output.

#include <fcntl.h>
#include <linux/capability.h>
#include <pty.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "support/engine_builders.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quarrow::test::ChildProcess;
using quarrow::test::readWholeFile;
using quarrow::test::TempDir;

struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

ToolRun run(std::vector<std::string> args, const TempDir& dir) {
    args.insert(args.begin(), QUARROW_CLI_EXE);
    ChildProcess child(args, dir.path());
    ToolRun r;
    r.status = child.wait(std::chrono::minutes(5));
    r.out = child.out();
    r.err = child.err();
    return r;
}

// The tool with standard output and error on one terminal, as in a shell; what it showed.
std::string onTerminal(std::vector<std::string> args) {
    args.insert(args.begin(), QUARROW_CLI_EXE);
    std::vector<char*> ptrs;
    for (std::string& w : args) {
        ptrs.push_back(w.data());
    }
    ptrs.push_back(nullptr);
    int master = -1;
    winsize size{};
    size.ws_row = 40;
    size.ws_col = 200;
    const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
    if (pid == 0) {
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        unsetenv("QUARROW_ENGINE_DIR");
        execv(ptrs[0], ptrs.data());
        _exit(127);
    }
    std::string shown;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(master, buf, sizeof(buf));
        if (n <= 0) {
            break;
        }
        shown.append(buf, static_cast<size_t>(n));
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    close(master);
    return shown;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(line);
    }
    return lines;
}

#ifdef QUARROW_SAMPLES_DIR
const std::string kSamples = QUARROW_SAMPLES_DIR;

TEST(NewUser, ATerminalGetsOneLinePerImageAndASummary) {
    const std::string shown = onTerminal(
        {"analyze", "--no-progress", "--engine-dir", kSamples + "/engines", kSamples + "/images"});
    EXPECT_EQ(shown.find('{'), std::string::npos) << shown;
    EXPECT_NE(shown.find("street_01.jpg  car red sedan 京A12345 "), std::string::npos) << shown;
    EXPECT_NE(shown.find("street_02.jpg  truck blue large_truck 粤C77109 "), std::string::npos);
    // The recorded samples' character boxes of street_01 and street_02 are evenly spaced,
    // with no gap after the region and office characters, so the layout check finds those
    // reads not valid; street_03's are laid out as a plate's.
    EXPECT_NE(shown.find("3 images, 4 vehicles, 4 plates (1 valid) in "), std::string::npos)
        << shown;
}

TEST(NewUser, FormatChoosesTheFormOfStandardOutput) {
    TempDir dir;
    const std::vector<std::string> base = {"analyze", "--engine-dir", kSamples + "/engines",
                                           kSamples + "/images/street_01.jpg"};
    // Redirected: JSON Lines, as programs expect; --format text forces the human form.
    ToolRun plain = run(base, dir);
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(json::parse(plain.out)["vehicles"][0]["label"], "car");
    std::vector<std::string> args = base;
    args.insert(args.end(), {"--format", "text"});
    const ToolRun text = run(args, dir);
    ASSERT_EQ(text.status, 0) << text.err;
    const auto lines = linesOf(text.out);
    ASSERT_EQ(lines.size(), 2u) << text.out;
    EXPECT_EQ(lines[0].rfind(kSamples + "/images/street_01.jpg  car red sedan 京A12345", 0), 0u);
    EXPECT_EQ(lines[1].rfind("1 image, 2 vehicles, 2 plates (0 valid) in ", 0), 0u);
    // On a terminal --format jsonl keeps the JSON.
    args = base;
    args.insert(args.end(), {"--format", "jsonl", "--no-progress"});
    const std::string shown = onTerminal(args);
    EXPECT_NE(shown.find("{\"source\":"), std::string::npos) << shown;
    args = base;
    args.insert(args.end(), {"--format", "yaml"});
    const ToolRun bad = run(args, dir);
    EXPECT_EQ(bad.status, 2);
}
#endif

// Mistakes on the command line are named with the task, the nearest option and what
// would be accepted, in words.
TEST(NewUser, UsageErrorsNameTheTaskAndSuggestTheNearestOption) {
    TempDir dir;
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"analyze", "--scroe", "0.5", "x.jpg"},
         "quarrow analyze: unknown option '--scroe' (did you mean --score?)\n"
         "Run 'quarrow analyze --help' for its options.\n"},
        {{"detect", "--every=3", "--evrey=2", "x.jpg"},
         "quarrow detect: unknown option '--evrey' (did you mean --every?)\n"},
        {{"detect", "--zzzzzz", "x.jpg"}, "quarrow detect: unknown option '--zzzzzz'\n"},
        {{"analyse", "x.jpg"}, "quarrow: unknown task 'analyse' (did you mean analyze?)"},
        {{}, "quarrow: give a task: detect, scan, plates"},
        {{"detect", "--threads", "0", "x.jpg"},
         "quarrow detect: --threads: '0' is not accepted: give a number from 1 to 1024\n"},
        {{"plates", "--candidates", "x", "x.jpg"},
         "quarrow plates: --candidates: 'x' is not accepted: give a number from 0 to 1000\n"},
        {{"detect", "--format", "yaml", "x.jpg"}, "quarrow detect: --format: yaml not in"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const ToolRun r = run(c.args, dir);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("The following argument"), std::string::npos) << r.err;
    }
}

#ifdef QUARROW_SAMPLES_DIR
// Every message of a run carries the task; --conf is --score by another name.
TEST(NewUser, MessagesOfARunCarryTheTask) {
    TempDir dir;
    const ToolRun r = run({"detect", "--conf", "0.95", "--engine-dir", kSamples + "/engines",
                           dir.file("missing.jpg"), kSamples + "/images/street_01.jpg"},
                          dir);
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("quarrow detect: cannot read '" + dir.file("missing.jpg") +
                         "': no such file or directory"),
              std::string::npos)
        << r.err;
    for (const std::string& line : linesOf(r.err)) {
        EXPECT_EQ(line.rfind("quarrow detect: ", 0), 0u) << line;
    }
    // Of the bus (0.87) and the car (0.91) of the first sample, none scores 0.95.
    EXPECT_EQ(json::parse(r.out)["vehicles"].size(), 0u) << r.out;
}

// The system's reason for a file that cannot be opened, not "not a readable image".
TEST(NewUser, AnUnreadableFileIsReportedWithTheSystemsReason) {
    TempDir dir;
    const std::string locked = dir.file("locked.jpg");
    fs::copy_file(kSamples + "/images/street_01.jpg", locked);
    fs::permissions(locked, fs::perms::none);
    std::vector<std::string> args = {QUARROW_CLI_EXE, "detect", "--engine-dir",
                                     kSamples + "/engines", locked};
    // Root reads any file: the child then gives up the capabilities that let it.
    const pid_t pid = fork();
    if (pid == 0) {
        if (geteuid() == 0) {
            // Out of the bounding set too, or exec would give them back to root.
            for (int cap = 0; cap < 64; ++cap) {
                prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
            }
            __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
            __user_cap_data_struct data[2] = {};
            if (syscall(SYS_capset, &header, data) != 0) {
                _exit(126);
            }
        }
        const int err = open(dir.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int out = open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char*> ptrs;
        for (std::string& a : args) {
            ptrs.push_back(a.data());
        }
        ptrs.push_back(nullptr);
        execv(ptrs[0], ptrs.data());
        _exit(127);
    }
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    ASSERT_TRUE(WIFEXITED(wstatus));
    ASSERT_NE(WEXITSTATUS(wstatus), 126) << "capabilities could not be dropped";
    EXPECT_EQ(WEXITSTATUS(wstatus), 3);
    const std::string err = readWholeFile(dir.file("err"));
    EXPECT_NE(err.find("'" + locked + "': " + std::strerror(EACCES)), std::string::npos) << err;
}

// FFmpeg's complaints about a damaged H.264 video reach standard error by default; with
// --quiet only the tool's own lines remain (the video is still named as ended early).
TEST(NewUser, QuietLeavesOutTheDecodersMessages) {
    TempDir dir;
    const std::string good = dir.file("good.mp4");
    ChildProcess make(
        {"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25",
         "-t", "4", "-c:v", "libx264", "-g", "250", good},
        dir.path());
    if (make.wait(std::chrono::minutes(2)) != 0) {
        GTEST_SKIP() << "ffmpeg with libx264 is not available";
    }
    std::string bytes = readWholeFile(good);
    ASSERT_GT(bytes.size(), 4000u);
    for (size_t i = bytes.size() / 3; i < bytes.size() / 3 + bytes.size() / 4; i += 37) {
        bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
    }
    const std::string damaged = dir.file("damaged.mp4");
    std::FILE* f = std::fopen(damaged.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    auto foreign = [](const std::string& err) {
        size_t n = 0;
        for (const std::string& line : linesOf(err)) {
            n += line.rfind("quarrow detect: ", 0) == 0 ? 0 : 1;
        }
        return n;
    };
    const std::vector<std::string> base = {"detect", "--engine-dir", kSamples + "/engines",
                                           damaged};
    const ToolRun loud = run(base, dir);
    EXPECT_EQ(loud.status, 3) << loud.err;
    EXPECT_GT(foreign(loud.err), 0u) << loud.err;
    std::vector<std::string> args = base;
    args.push_back("--quiet");
    const ToolRun quiet = run(args, dir);
    EXPECT_EQ(quiet.status, 3) << quiet.err;
    EXPECT_EQ(foreign(quiet.err), 0u) << quiet.err;
    EXPECT_NE(quiet.err.find("ended early"), std::string::npos) << quiet.err;
}

// Annotated copies written into the folder being analysed are not analysed next time.
TEST(NewUser, ADrawFolderInsideAnInputDirectoryIsWarnedAboutAndNotRead) {
    TempDir dir;
    const std::string images = dir.file("images");
    fs::copy(kSamples + "/images", images);
    const std::vector<std::string> args = {"detect", "--engine-dir",    kSamples + "/engines",
                                           "--draw", images + "/drawn", images};
    for (int runNumber = 0; runNumber < 2; ++runNumber) {
        SCOPED_TRACE(runNumber);
        const ToolRun r = run(args, dir);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(linesOf(r.out).size(), 3u) << r.out;
        EXPECT_NE(r.err.find("quarrow detect: warning: --draw '" + images +
                             "/drawn' lies in the input directory '" + images +
                             "': its files are not read as inputs"),
                  std::string::npos)
            << r.err;
    }
    EXPECT_TRUE(fs::exists(images + "/drawn/street_01.jpg"));
}
#endif

#ifdef QUARROW_DEMO_DIR
const std::string kDemo = QUARROW_DEMO_DIR;

// The quick start's run: the JSON Lines saved, a screenful of lines shown.
TEST(NewUser, TheDemoRunFitsOnAScreenAndSavesItsJsonLines) {
    TempDir dir;
    const std::string saved = dir.file("analyze.jsonl");
    const ToolRun r =
        run({"analyze", "--engine-dir", kDemo, "--draw", dir.file("out"), "--output", saved, kDemo},
            dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = linesOf(r.out);
    ASSERT_EQ(lines.size(), 17u) << r.out;  // 16 scenes and the summary
    EXPECT_LT(r.out.size(), 4000u);
    EXPECT_NE(lines[15].find("scene_16.jpg  no vehicle"), std::string::npos) << lines[15];
    EXPECT_EQ(lines[16].rfind("16 images, 40 vehicles, 40 plates (", 0), 0u) << lines[16];
    EXPECT_NE(
        lines[16].find("; annotated copies in " + dir.file("out") + "; JSON Lines in " + saved),
        std::string::npos);
    const auto records = linesOf(readWholeFile(saved));
    ASSERT_EQ(records.size(), 16u);
    for (const std::string& line : records) {
        EXPECT_TRUE(json::parse(line).contains("vehicles"));
    }
}

// A scene without vehicles has no feature to compare; it is not a fault of the file.
TEST(NewUser, CompareTakesRecordsWithNoVehicles) {
    TempDir dir;
    const std::string saved = dir.file("run.jsonl");
    const ToolRun a =
        run({"analyze", "--no-plates", "--engine-dir", kDemo, "--output", saved,
             kDemo + "/scene_03.jpg", kDemo + "/scene_08.jpg", kDemo + "/scene_16.jpg"},
            dir);
    ASSERT_EQ(a.status, 0) << a.err;
    const ToolRun c = run({"compare", saved, "--top", "1"}, dir);
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.err.find("skipped"), std::string::npos) << c.err;
    EXPECT_EQ(linesOf(c.out).size(), 5u) << c.out;  // the vehicles of scenes 03 and 08
    // Only empty scenes: nothing to compare, and no crash.
    const std::string empty = dir.file("empty.jsonl");
    ASSERT_EQ(
        run({"analyze", "--engine-dir", kDemo, "--output", empty, kDemo + "/scene_16.jpg"}, dir)
            .status,
        0);
    const ToolRun none = run({"compare", empty, saved}, dir);
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(none.out, "");
}
#endif

}  // namespace
