#include "sources.h"

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

#include <opencv2/videoio.hpp>

namespace quarrow {
namespace cli {

namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Where the authority (user, host, port) of a URL starts and ends; npos when there is no
// "scheme://".
bool authority(const std::string& url, size_t& begin, size_t& end) {
    const size_t sep = url.find("://");
    if (sep == std::string::npos) {
        return false;
    }
    begin = sep + 3;
    end = url.find_first_of("/?#", begin);
    if (end == std::string::npos) {
        end = url.size();
    }
    return true;
}

volatile sig_atomic_t g_stop = 0;

extern "C" void onStopSignal(int) {
    g_stop = 1;
}

}  // namespace

bool checkStreamUrl(const std::string& url, std::string& error) {
    if (url.size() > 4096) {
        error = "the URL is too long";
        return false;
    }
    for (unsigned char c : url) {
        if (c <= 0x20 || c == 0x7f) {
            error = "the URL holds a space or a control character";
            return false;
        }
    }
    size_t begin = 0, end = 0;
    if (!authority(url, begin, end)) {
        error = "not a URL (expected rtsp://, rtsps://, http:// or https://)";
        return false;
    }
    const std::string scheme = lower(url.substr(0, url.find("://")));
    if (scheme != "rtsp" && scheme != "rtsps" && scheme != "http" && scheme != "https") {
        error = "the scheme '" + scheme + "' is not one of rtsp, rtsps, http, https";
        return false;
    }
    std::string host = url.substr(begin, end - begin);
    const size_t at = host.rfind('@');
    if (at != std::string::npos) {
        host = host.substr(at + 1);
    }
    std::string port;
    if (!host.empty() && host[0] == '[') {
        const size_t close = host.find(']');
        if (close == std::string::npos) {
            error = "the URL has an unclosed IPv6 address";
            return false;
        }
        if (close + 1 < host.size()) {
            if (host[close + 1] != ':') {
                error = "the URL has text after its IPv6 address";
                return false;
            }
            port = host.substr(close + 2);
        }
        host = host.substr(1, close - 1);
    } else if (host.find(':') != std::string::npos) {
        port = host.substr(host.find(':') + 1);
        host = host.substr(0, host.find(':'));
    }
    if (host.empty()) {
        error = "the URL names no host";
        return false;
    }
    if (url.find(':', begin) < end && at == std::string::npos && port.empty()) {
        error = "the URL has an empty port";
        return false;
    }
    if (!port.empty()) {
        const bool digits = port.size() <= 5 && std::all_of(port.begin(), port.end(), [](char c) {
                                return std::isdigit(static_cast<unsigned char>(c)) != 0;
                            });
        if (!digits || std::stol(port) < 1 || std::stol(port) > 65535) {
            error = "the URL's port '" + port + "' is not a number from 1 to 65535";
            return false;
        }
    }
    return true;
}

std::string redactUrl(const std::string& url) {
    size_t begin = 0, end = 0;
    if (!authority(url, begin, end)) {
        return url;
    }
    const size_t at = url.rfind('@', end);
    if (at == std::string::npos || at < begin) {
        return url;
    }
    const size_t colon = url.find(':', begin);
    if (colon == std::string::npos || colon > at) {
        return url;  // a user name alone is not a secret
    }
    return url.substr(0, colon + 1) + "***" + url.substr(at);
}

std::string isoUtc(std::chrono::system_clock::time_point t) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char buf[40];
    const size_t n = std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tm);
    char frac[8];
    std::snprintf(frac, sizeof(frac), ".%03dZ", static_cast<int>(ms % 1000));
    return std::string(buf, n) + frac;
}

bool plausibleMsec(double msec) {
    // Ten years of video at most: beyond that the value is not a timestamp.
    return std::isfinite(msec) && msec >= 0 && msec < 3.2e11;
}

double StreamClock::time(double msec, double clock) {
    if (m_frames == 0) {
        m_firstMsec = msec;
        m_usable = plausibleMsec(msec);
    } else if (!plausibleMsec(msec) || msec < m_lastMsec ||
               (m_frames >= 2 && msec <= m_firstMsec)) {
        m_usable = false;
    }
    ++m_frames;
    m_lastMsec = msec;
    return m_usable ? m_base + (msec - m_firstMsec) / 1000.0 : clock;
}

LiveReader::LiveReader(int camera, std::string url, const LiveOptions& options)
    : m_camera(camera),
      m_url(std::move(url)),
      m_shown(camera >= 0 ? "camera " + std::to_string(camera)
                          : "stream '" + redactUrl(m_url) + "'"),
      m_options(options) {}

LiveReader::~LiveReader() {
    stop();
}

void LiveReader::start() {
    if (!m_thread.joinable()) {
        m_thread = std::thread([this] { run(); });
    }
}

void LiveReader::stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_ready.notify_all();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void LiveReader::say(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_messages.push_back(m_shown + ": " + text);
}

std::vector<std::string> LiveReader::takeMessages() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> out;
    out.swap(m_messages);
    return out;
}

int LiveReader::next(LiveFrame& frame, std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_ready.wait_for(lock, wait, [&] { return !m_frames.empty() || m_ended; });
    if (!m_frames.empty()) {
        frame = std::move(m_frames.front());
        m_frames.pop_front();
        return 1;
    }
    return m_ended ? -1 : 0;
}

void LiveReader::run() {
    using Clock = std::chrono::steady_clock;
    int failures = 0;
    auto backoff = m_options.backoff;
    bool haveOrigin = false;
    Clock::time_point origin;
    long index = 0;
    double lastTime = 0.0;
    bool connectedBefore = false;
    auto pause = [&](std::chrono::milliseconds d) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_ready.wait_for(lock, d, [&] { return m_stop.load(); });
    };
    while (!m_stop) {
        cv::VideoCapture capture;
        bool opened = false;
        try {
            if (m_camera >= 0) {
                opened = capture.open(m_camera, cv::CAP_V4L2) && capture.isOpened();
            } else {
                const std::vector<int> params = {
                    cv::CAP_PROP_OPEN_TIMEOUT_MSEC, m_options.timeoutMs,
                    cv::CAP_PROP_READ_TIMEOUT_MSEC, m_options.timeoutMs};
                opened = capture.open(m_url, cv::CAP_FFMPEG, params) && capture.isOpened();
            }
        } catch (const cv::Exception&) {
            opened = false;
        }
        long framesThisTime = 0;
        if (opened) {
            if (connectedBefore) {
                say("reconnected");
            }
            // Timestamps of this connection, mapped onto the run's clock: a reopened stream
            // starts its own timestamps again.
            std::unique_ptr<StreamClock> stamps;
            cv::Mat image;
            while (!m_stop) {
                bool ok = false;
                try {
                    ok = capture.read(image) && !image.empty();
                } catch (const cv::Exception&) {
                    ok = false;
                }
                if (!ok) {
                    break;
                }
                const auto steadyNow = Clock::now();
                const auto wallNow = std::chrono::system_clock::now();
                if (!haveOrigin) {
                    origin = steadyNow;
                    haveOrigin = true;
                }
                const double clock = std::chrono::duration<double>(steadyNow - origin).count();
                if (!stamps) {
                    stamps = std::make_unique<StreamClock>(clock);
                }
                double time = stamps->time(capture.get(cv::CAP_PROP_POS_MSEC), clock);
                time = std::max(time, lastTime);  // never backwards
                lastTime = time;
                ++framesThisTime;
                failures = 0;
                backoff = m_options.backoff;
                connectedBefore = true;
                m_everOpened = true;
                LiveFrame f;
                f.image = image.clone();  // the capture reuses its buffer
                f.index = index++;
                f.time = time;
                f.wallTime = isoUtc(wallNow);
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    while (m_frames.size() >= std::max<size_t>(1, m_options.queue)) {
                        m_frames.pop_front();
                        ++m_dropped;
                    }
                    m_frames.push_back(std::move(f));
                }
                m_ready.notify_all();
            }
            if (m_stop) {
                break;
            }
        }
        ++failures;
        if (failures > m_options.retries) {
            say(connectedBefore
                    ? "lost; no frames after " + std::to_string(m_options.retries) +
                          " attempts to reconnect, giving up"
                    : "cannot be opened; giving up after " + std::to_string(m_options.retries + 1) +
                          (m_options.retries == 0 ? " attempt" : " attempts"));
            break;
        }
        char wait[32];
        std::snprintf(wait, sizeof(wait), "%.1f", backoff.count() / 1000.0);
        say(std::string(opened ? "lost" : "cannot be opened") + "; retry " +
            std::to_string(failures) + " of " + std::to_string(m_options.retries) + " in " + wait +
            " s");
        pause(backoff);
        backoff = std::min(backoff * 2, m_options.maxBackoff);
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ended = true;
    }
    m_ready.notify_all();
}

void limitFfmpegProtocols(bool network) {
    if (std::getenv("OPENCV_FFMPEG_CAPTURE_OPTIONS") != nullptr) {
        return;
    }
    // With the variable set OpenCV no longer asks for RTSP over TCP by itself.
    const char* value = network ? "protocol_whitelist;file,crypto,data,tcp,tls,udp,rtp,srtp,"
                                  "rtsp,rtsps,http,https,httpproxy|rtsp_transport;tcp"
                                : "protocol_whitelist;file,crypto,data";
    setenv("OPENCV_FFMPEG_CAPTURE_OPTIONS", value, 1);
}

void installStopHandlers() {
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    // The first signal asks for a clean stop; the next one gets the default action.
    sa.sa_flags = SA_RESETHAND | SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

bool stopRequested() {
    return g_stop != 0;
}

}  // namespace cli
}  // namespace quarrow
