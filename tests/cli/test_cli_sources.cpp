// The tool's sources beyond files: list files, wildcard patterns, cameras and network
// streams served on loopback by ffmpeg (started here, on a free port), frame times, the
// clean stop on a signal, and the live reader's bounded queue.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "sources.h"
#include "support/child_process.h"
#include "support/engine_builders.h"
#include "track_json.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quarrow::test::TempDir;
using Child = quarrow::test::ChildProcess;
using Clock = std::chrono::steady_clock;

std::vector<json> jsonLines(const std::string& text) {
    std::vector<json> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        out.push_back(json::parse(line));
    }
    return out;
}

// Whether s is a UTC time to the millisecond, as "2027-01-04T09:30:00.123Z".
bool isUtcMillis(const std::string& s) {
    const std::string form = "dddd-dd-ddTdd:dd:dd.dddZ";
    if (s.size() != form.size()) {
        return false;
    }
    for (size_t i = 0; i < form.size(); ++i) {
        const bool digit = std::isdigit(static_cast<unsigned char>(s[i])) != 0;
        if (form[i] == 'd' ? !digit : s[i] != form[i]) {
            return false;
        }
    }
    return true;
}

// True when name is an executable file in a folder of PATH.
bool haveProgram(const char* name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string file = (dir.empty() ? "." : dir) + "/" + name;
        if (access(file.c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

// A loopback port nobody listens on right now.
int freePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof(addr);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        return 0;
    }
    close(fd);
    return ntohs(addr.sin_port);
}

// ffmpeg serving one client an HTTP Motion JPEG stream of a test pattern for `seconds`
// (at real-time pace unless fast), then closing it.
std::vector<std::string> mjpegServer(int port, double seconds, bool fast = false,
                                     const char* size = "160x120") {
    std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin"};
    if (!fast) {
        argv.push_back("-re");
    }
    const std::vector<std::string> rest = {"-f",
                                           "lavfi",
                                           "-i",
                                           std::string("testsrc=size=") + size + ":rate=25",
                                           "-t",
                                           std::to_string(seconds),
                                           "-c:v",
                                           "mjpeg",
                                           "-q:v",
                                           "8",
                                           "-f",
                                           "mpjpeg",
                                           "-listen",
                                           "1",
                                           "http://127.0.0.1:" + std::to_string(port) + "/"};
    argv.insert(argv.end(), rest.begin(), rest.end());
    return argv;
}

class CliSources : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir = new TempDir();
        engines = dir->file("engines");
        fs::create_directories(engines);
        using quarrow::cpu::RecordedOutputs;
        // Every frame: one car at (8, 8, 32, 24) of a 64 x 64 canvas.
        RecordedOutputs out;
        out.tensors = {{0.9f, 0, 0, 0, 0, 0}, {8, 8, 40, 32, 0, 0, 0, 0}};
        quarrow::cpu::EngineDesc desc = quarrow::test::detectionEngine(1, 64, 64, 3, 2, 3);
        desc.recorded = {out};
        quarrow::cpu::writeEngineFile(engines + "/vehicle.engine", desc);
        images = dir->file("images");
        fs::create_directories(images);
        for (const char* name : {"a.png", "b.png", "c.jpg", "odd*name.png"}) {
            cv::imwrite(images + "/" + name, cv::Mat(64, 64, CV_8UC3, cv::Scalar(40, 80, 120)));
        }
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }

    struct Result {
        int status;
        std::string out, err;
        std::vector<json> lines() const { return jsonLines(out); }
    };
    static Result tool(std::vector<std::string> args, const std::string& stdinPath = "/dev/null",
                       std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        args.insert(args.begin(), QUARROW_CLI_EXE);
        args.push_back("--engine-dir");
        args.push_back(engines);
        Child c(args, dir->path(), stdinPath);
        const int status = c.wait(timeout);
        return {status, c.out(), c.err()};
    }

    static TempDir* dir;
    static std::string engines;
    static std::string images;
};
TempDir* CliSources::dir = nullptr;
std::string CliSources::engines;
std::string CliSources::images;

std::vector<std::string> sources(const std::vector<json>& lines) {
    std::vector<std::string> s;
    for (const json& l : lines) {
        s.push_back(l["source"].get<std::string>());
    }
    return s;
}

TEST_F(CliSources, ListFilesAndPatternsNameFilesOnly) {
    TempDir d;
    // CRLF line ends and blank lines are tolerated; a URL in a list is only a name.
    std::ofstream(d.file("list.txt")) << images << "/b.png\r\n\n"
                                      << images << "/a.png\n"
                                      << "http://127.0.0.1:1/\n";
    std::ofstream(d.file("stdin.txt")) << images << "/c.jpg\n";
    const Result r =
        tool({"detect", "--list", d.file("list.txt"), "--list", "-", images + "/*.png"},
             d.file("stdin.txt"));
    EXPECT_EQ(r.status, 3) << r.err;
    // Arguments first (the pattern in name order, the odd name matched as a name), then
    // each list in turn.
    EXPECT_EQ(
        sources(r.lines()),
        (std::vector<std::string>{images + "/a.png", images + "/b.png", images + "/odd*name.png",
                                  images + "/b.png", images + "/a.png", images + "/c.jpg"}));
    EXPECT_NE(r.err.find("cannot read 'http://127.0.0.1:1/': no such file or directory (for a "
                         "stream, give --stream URL)"),
              std::string::npos)
        << r.err;

    // An existing name with wildcard characters is that file, not a pattern.
    const Result odd = tool({"detect", images + "/odd*name.png"});
    EXPECT_EQ(odd.status, 0) << odd.err;
    EXPECT_EQ(sources(odd.lines()), std::vector<std::string>{images + "/odd*name.png"});

    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{images + "/*.gif"}, "no file matches the pattern"},
        {{"0"}, "(for a camera, give --camera 0)"},
        {{"-"}, "(to read names from standard input, give --list -)"},
        {{"--list", d.file("missing.txt")}, "cannot read the list"},
        {{"--list", d.path()}, "a directory"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.message);
        c.args.insert(c.args.begin(), "detect");
        const Result bad = tool(c.args);
        EXPECT_EQ(bad.status, 3);
        EXPECT_EQ(bad.out, "");
        EXPECT_NE(bad.err.find(c.message), std::string::npos) << bad.err;
    }
}

TEST_F(CliSources, ListLinesWithANulByteAreRefused) {
    TempDir d;
    // "a.png\0.txt" would open a.png if the name were cut at the NUL.
    const std::string line = images + "/a.png" + std::string(1, '\0') + ".txt\n";
    std::ofstream(d.file("list.txt"), std::ios::binary) << line << images << "/b.png\n";
    const Result r = tool({"detect", "--list", d.file("list.txt")});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(sources(r.lines()), std::vector<std::string>{images + "/b.png"});
    EXPECT_NE(r.err.find("line 1: holds a NUL byte"), std::string::npos) << r.err;
}

TEST_F(CliSources, StreamUrlsOutsideTheFourSchemesAreRefused) {
    const char* bad[] = {"file:///etc/passwd",
                         "ftp://127.0.0.1/clip.mp4",
                         "concat:a.mp4|b.mp4",
                         "/dev/video0",
                         "rtsp://",
                         "http://:8080/",
                         "http://host:99999/",
                         "http://host:/x",
                         "rtsp://[::1/x",
                         "http://a b/",
                         "https://host/\x01"};
    for (const char* url : bad) {
        SCOPED_TRACE(url);
        const Result r = tool({"detect", "--stream", url});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("--stream"), std::string::npos) << r.err;
    }
    std::string error;
    for (const char* url : {"rtsp://cam.local/live", "RTSPS://[::1]:322/a?b=c", "http://h:1/",
                            "https://user:pw@host/path"}) {
        EXPECT_TRUE(quarrow::cli::checkStreamUrl(url, error)) << url << ": " << error;
    }
}

TEST_F(CliSources, LiveOptionsCheckTheirValues) {
    const std::vector<std::vector<std::string>> bad = {{"detect", "--camera", "-1"},
                                                       {"detect", "--camera", "x"},
                                                       {"detect", "--max-frames", "0"},
                                                       {"detect", "--duration", "-5", "x.png"},
                                                       {"detect", "--reconnect", "-1", "x.png"},
                                                       {"color", "--crops", "--camera", "0"},
                                                       {"track", "--track-hits", "0", "x.png"},
                                                       {"track", "--track-low", "2", "x.png"}};
    for (const auto& args : bad) {
        SCOPED_TRACE(args[1] + " " + args[2]);
        const Result r = tool(args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(r.out, "");
    }
    const Result help = tool({"track", "--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* text : {"--stream URL", "--camera N", "--track-timeout", "Exit status"}) {
        EXPECT_NE(help.out.find(text), std::string::npos) << text << "\n" << help.out;
    }
}

TEST_F(CliSources, APasswordInAStreamUrlNeverShows) {
    const int port = freePort();
    ASSERT_NE(port, 0);
    const std::string url = "rtsp://viewer:s3cret@127.0.0.1:" + std::to_string(port) + "/live";
    const Result r = tool({"detect", "--stream", url, "--reconnect", "1"});
    EXPECT_EQ(r.status, 3) << r.err;  // nobody serves it: skipped after the retries
    EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("viewer:***@127.0.0.1"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("retry 1 of 1"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("giving up"), std::string::npos) << r.err;
}

TEST(RedactUrl, OnlyAPasswordIsMasked) {
    struct Case {
        const char* url;
        const char* shown;
    } cases[] = {
        {"rtsp://viewer:s3cret@10.0.0.2:554/live", "rtsp://viewer:***@10.0.0.2:554/live"},
        {"http://u:p@h:1/p@q", "http://u:***@h:1/p@q"},  // an @ in the path is not the user's
        {"rtsp://u:pa:ss@h/", "rtsp://u:***@h/"},        // the password runs up to the @
        // A user name alone is no secret, and the port after the host is no password.
        {"http://u@h/", "http://u@h/"},
        {"rtsp://user@host:554/live", "rtsp://user@host:554/live"},
        {"rtsp://host:554/live", "rtsp://host:554/live"},
        {"rtsp://host/a:b@c", "rtsp://host/a:b@c"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quarrow::cli::redactUrl(c.url), c.shown) << c.url;
    }
}

TEST_F(CliSources, CameraThatCannotBeOpenedIsReportedAndSkipped) {
    // No V4L2 device can be faked here (v4l2loopback needs a kernel module), so a camera
    // index nobody has stands for a camera that is gone.
    const Result r = tool({"detect", "--camera", "63", "--reconnect", "0"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("camera 63: cannot be opened; giving up after 1 attempt"),
              std::string::npos)
        << r.err;
}

TEST_F(CliSources, RealCameraGivesTimedFrames) {
    if (!fs::exists("/dev/video0")) {
        GTEST_SKIP() << "no V4L2 camera at /dev/video0 (and v4l2loopback, which could fake "
                        "one, needs a kernel module this machine cannot load)";
    }
    const Result r = tool({"detect", "--camera", "0", "--max-frames", "3"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = r.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0]["source"], "camera:0");
    EXPECT_TRUE(lines[2].contains("wallTime"));
}

TEST_F(CliSources, VideoRecordsCarryContainerTimes) {
    if (!haveProgram("ffmpeg")) {
        GTEST_SKIP() << "ffmpeg is not installed (scripts/install-deps.sh installs it)";
    }
    TempDir d;
    // Frame n at n * n / 10 seconds: times a frame rate cannot give.
    Child make({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i",
                "testsrc=size=64x64:rate=10", "-frames:v", "5", "-vf", "setpts=N*N/TB/10",
                "-fps_mode", "passthrough", "-c:v", "mjpeg", d.file("vfr.mkv")},
               d.path());
    ASSERT_EQ(make.wait(std::chrono::seconds(30)), 0) << make.err();
    const Result r = tool({"detect", d.file("vfr.mkv")});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = r.lines();
    ASSERT_EQ(lines.size(), 5u);
    for (size_t n = 0; n < lines.size(); ++n) {
        EXPECT_NEAR(lines[n]["time"].get<double>(), n * n / 10.0, 1e-6) << n;
        EXPECT_FALSE(lines[n].contains("wallTime"));  // files have no capture time
    }

    // Without timestamps (OpenCV's own AVI reader): index / fps, here every 2nd of 5 fps.
    const std::string avi = d.file("clip.avi");
    {
        cv::VideoWriter w(avi, cv::CAP_OPENCV_MJPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'),
                          5.0, cv::Size(64, 64));
        ASSERT_TRUE(w.isOpened());
        for (int i = 0; i < 5; ++i) {
            w.write(cv::Mat(64, 64, CV_8UC3, cv::Scalar(i * 40, 0, 0)));
        }
    }
    const Result every = tool({"detect", "--every", "2", avi});
    ASSERT_EQ(every.status, 0) << every.err;
    std::vector<double> times;
    for (const json& l : every.lines()) {
        times.push_back(l["time"].get<double>());
    }
    EXPECT_EQ(times, (std::vector<double>{0.0, 0.4, 0.8}));
    // A still image has no time.
    const Result still = tool({"detect", images + "/a.png"});
    EXPECT_FALSE(still.lines().at(0).contains("time"));
}

TEST_F(CliSources, StreamSurvivesAServerRestartAndEndsOnMaxFrames) {
    if (!haveProgram("ffmpeg")) {
        GTEST_SKIP() << "ffmpeg is not installed (scripts/install-deps.sh installs it)";
    }
    const int port = freePort();
    ASSERT_NE(port, 0);
    TempDir d;
    // The first server streams for a second and quits; the second comes up on the same
    // port half a second later, while the tool is retrying.
    auto first = std::make_unique<Child>(mjpegServer(port, 1.0), d.path());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<std::string> args = {
        QUARROW_CLI_EXE, "detect",
        "--engine-dir",  engines,
        "--stream",      "http://127.0.0.1:" + std::to_string(port) + "/",
        "--max-frames",  "50",
        "--reconnect",   "6"};
    Child quarrowRun(args, d.path());
    ASSERT_GE(first->wait(std::chrono::seconds(20)), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Child second(mjpegServer(port, 30.0), d.path());
    const int status = quarrowRun.wait(std::chrono::seconds(40));
    const std::string err = quarrowRun.err();
    ASSERT_EQ(status, 0) << err;
    const auto lines = jsonLines(quarrowRun.out());
    ASSERT_EQ(lines.size(), 50u);
    EXPECT_NE(err.find("lost; retry 1 of 6"), std::string::npos) << err;
    EXPECT_NE(err.find("reconnected"), std::string::npos) << err;
    long lastIndex = -1;
    double lastTime = -1, biggestStep = 0;
    for (const json& l : lines) {
        EXPECT_GT(l["frame"].get<long>(), lastIndex);
        const double t = l["time"].get<double>();
        EXPECT_GE(t, lastTime);
        if (lastTime >= 0) {
            biggestStep = std::max(biggestStep, t - lastTime);
        }
        lastIndex = l["frame"].get<long>();
        lastTime = t;
        EXPECT_TRUE(isUtcMillis(l["wallTime"].get<std::string>())) << l["wallTime"];
        EXPECT_EQ(l["width"], 160);
        EXPECT_EQ(l["vehicles"].size(), 1u);
    }
    // The outage shows as a step in time: the half second the server was away at least.
    EXPECT_GT(biggestStep, 0.4);
}

TEST_F(CliSources, SignalStopsAfterTheCurrentFrameWithCompleteOutput) {
    if (!haveProgram("ffmpeg")) {
        GTEST_SKIP() << "ffmpeg is not installed (scripts/install-deps.sh installs it)";
    }
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
        const int port = freePort();
        ASSERT_NE(port, 0);
        TempDir d;
        Child server(mjpegServer(port, 30.0), d.path());
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        Child run({QUARROW_CLI_EXE, "detect", "--engine-dir", engines, "--stream",
                   "http://127.0.0.1:" + std::to_string(port) + "/"},
                  d.path());
        const auto until = Clock::now() + std::chrono::seconds(20);
        while (jsonLines(run.out()).size() < 5 && Clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        run.signal(sig);
        EXPECT_EQ(run.wait(std::chrono::seconds(20)), 0) << run.err();
        const std::string out = run.out();
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.back(), '\n');
        EXPECT_GE(jsonLines(out).size(), 5u);  // every line whole JSON
        EXPECT_NE(run.err().find("stopped on request after"), std::string::npos) << run.err();
    }
}

TEST_F(CliSources, ProgressLineOfAStreamShowsItsRateAndDrops) {
    if (!haveProgram("ffmpeg")) {
        GTEST_SKIP() << "ffmpeg is not installed (scripts/install-deps.sh installs it)";
    }
    const int port = freePort();
    ASSERT_NE(port, 0);
    TempDir d;
    // As fast as ffmpeg can: with annotated copies to write, the tool may fall behind.
    Child server(mjpegServer(port, 60.0, true, "320x240"), d.path());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<std::string> args = {
        QUARROW_CLI_EXE, "detect",   "--engine-dir",
        engines,         "--stream", "http://127.0.0.1:" + std::to_string(port) + "/",
        "--max-frames",  "300",      "--draw",
        d.file("drawn")};
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        setenv("QUARROW_PROGRESS_DELAY", "0", 1);
        execv(argv[0], argv.data());
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    std::string shown;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(master, buf, sizeof(buf));
        if (n <= 0) {
            break;  // EIO once the child has exited
        }
        shown.append(buf, static_cast<size_t>(n));
    }
    int ws = 0;
    waitpid(pid, &ws, 0);
    close(master);
    ASSERT_TRUE(WIFEXITED(ws));
    EXPECT_EQ(WEXITSTATUS(ws), 0) << shown;
    EXPECT_NE(shown.find("0/1 inputs"), std::string::npos) << shown;
    EXPECT_NE(shown.find("frames/s"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("ETA"), std::string::npos) << shown;  // a stream has no end
    // Drops, when there were any, were on the line before the closing count.
    if (shown.find("frames dropped (the analysis was slower") != std::string::npos) {
        EXPECT_NE(shown.find(" dropped  elapsed"), std::string::npos) << shown;
    }
}

TEST_F(CliSources, DurationEndsALiveRun) {
    if (!haveProgram("ffmpeg")) {
        GTEST_SKIP() << "ffmpeg is not installed (scripts/install-deps.sh installs it)";
    }
    const int port = freePort();
    ASSERT_NE(port, 0);
    TempDir d;
    Child server(mjpegServer(port, 30.0), d.path());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto start = Clock::now();
    const Result r = tool({"detect", "--stream", "http://127.0.0.1:" + std::to_string(port) + "/",
                           "--duration", "1.5"});
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(r.status, 0) << r.err;
    const auto lines = r.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_LT(lines.back()["time"].get<double>(), 1.5);
    EXPECT_LT(took, 10.0);  // the engine load and the stream's start, then 1.5 s
}

TEST_F(CliSources, LiveReaderDropsTheOldestFramesWhenTheConsumerIsSlow) {
    if (!haveProgram("ffmpeg")) {
        GTEST_SKIP() << "ffmpeg is not installed (scripts/install-deps.sh installs it)";
    }
    const int port = freePort();
    ASSERT_NE(port, 0);
    TempDir d;
    Child server(mjpegServer(port, 30.0), d.path());  // 25 frames/s
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    quarrow::cli::LiveOptions options;
    options.queue = 2;
    quarrow::cli::LiveReader reader(-1, "http://127.0.0.1:" + std::to_string(port) + "/", options);
    reader.start();
    // Take a frame every 200 ms: about four of five frames have to go.
    std::vector<long> indices;
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (indices.size() < 8 && Clock::now() < until) {
        quarrow::cli::LiveFrame f;
        const int got = reader.next(f, std::chrono::milliseconds(100));
        ASSERT_GE(got, 0);
        if (got == 1) {
            EXPECT_EQ(f.image.size(), cv::Size(160, 120));
            indices.push_back(f.index);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    reader.stop();
    ASSERT_EQ(indices.size(), 8u);
    for (size_t i = 1; i < indices.size(); ++i) {
        EXPECT_GT(indices[i], indices[i - 1]);
    }
    // Frames come out in order, so every frame older than one taken and never taken was
    // dropped, and counted.
    const long skipped = indices.back() + 1 - static_cast<long>(indices.size());
    EXPECT_GE(reader.dropped(), skipped);
    EXPECT_GT(reader.dropped(), 10);
}

// The wall times of a live source's track records: those of the track's first and last
// frames, through the real tracker. Car 1 is seen on frames 0-9 (30 frames lost end it on
// frame 39); car 2 once on frame 3 (dropped: not confirmed), then from frame 12 to the end,
// so it is confirmed on frame 14 and its first frame, 12, is older than that frame.
TEST(TrackWallTimes, RecordsOfALiveSourceGiveTheCaptureTimesOfTheirFirstAndLastFrames) {
    using quarrow::TrackDetection;
    using quarrow::TrackRecord;
    const auto wallOf = [](long frame) {
        char s[64];
        std::snprintf(s, sizeof s, "2026-12-21T10:%02ld:%02ld.500Z", frame / 60, frame % 60);
        return std::string(s);
    };
    const auto car = [](int x, int y) {
        TrackDetection d;
        d.box.x = x;
        d.box.y = y;
        d.box.width = 200;
        d.box.height = 100;
        d.box.score = 0.9f;
        d.box.label = "car";
        return d;
    };
    for (const bool live : {true, false}) {
        SCOPED_TRACE(live ? "camera" : "file");
        quarrow::TrackerOptions options;
        quarrow::VehicleTracker tracker(options);
        quarrow::cli::TrackWallTimes wall(options.minHits);
        std::vector<json> records;
        const auto write = [&](const std::vector<TrackRecord>& ended) {
            for (const TrackRecord& r : ended) {
                records.push_back(json::parse(
                    quarrow::cli::trackRecordToJson(r, "camera:0", wall.take(r)).dump()));
            }
        };
        for (long f = 0; f < 50; ++f) {
            std::vector<TrackDetection> dets;
            if (f < 10) {
                dets.push_back(car(20 + 10 * static_cast<int>(f), 40));
            }
            if (f == 3 || f >= 12) {
                dets.push_back(car(900 - 5 * static_cast<int>(f), 500));
            }
            std::vector<int> ids;
            std::vector<TrackRecord> ended;
            tracker.update(f, f / 10.0, dets, ids, ended);
            wall.frame(f, live ? wallOf(f) : std::string(), ids);
            write(ended);
        }
        std::vector<TrackRecord> ended;
        tracker.finish(ended);
        write(ended);
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0]["firstFrame"], 0);
        EXPECT_EQ(records[0]["lastFrame"], 9);
        EXPECT_EQ(records[1]["firstFrame"], 12);
        EXPECT_EQ(records[1]["lastFrame"], 49);
        for (const json& r : records) {
            if (!live) {
                EXPECT_FALSE(r.contains("firstWallTime")) << r;
                EXPECT_FALSE(r.contains("lastWallTime")) << r;
                continue;
            }
            EXPECT_EQ(r.value("firstWallTime", ""), wallOf(r["firstFrame"].get<long>())) << r;
            EXPECT_EQ(r.value("lastWallTime", ""), wallOf(r["lastFrame"].get<long>())) << r;
        }
        // Ended tracks are forgotten: a track that was never seen has no times.
        TrackRecord unknown;
        unknown.id = 1;
        EXPECT_TRUE(wall.take(unknown).first.empty());
    }
}

}  // namespace
