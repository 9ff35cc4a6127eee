// What a new user meets first, driven through the built tool: the human form of a run on a
// terminal and its summary, the JSON Lines when redirected or saved with --output.

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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
    EXPECT_NE(shown.find("3 images, 4 vehicles, 4 plates (4 valid) in "), std::string::npos)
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
    EXPECT_EQ(lines[1].rfind("1 image, 2 vehicles, 2 plates (2 valid) in ", 0), 0u);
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
#endif

}  // namespace
