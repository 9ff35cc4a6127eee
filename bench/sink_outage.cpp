// Memory and spool of a sink while its broker is away: publishes analyze-sized records
// at a live source's rate to an MQTT sink whose broker is down, with a spool, sampling
// the process's resident memory and the spool; then starts the broker (mosquitto) and
// times until everything spooled has been delivered, counting what a subscriber got.
//
//   sink_outage [--seconds 600] [--rate 25] [--vehicles 3] [--spool-size 1G] [--up-first 5]
//
// The broker is up for the first --up-first seconds of the run, then killed (SIGKILL).
//
// Prints one line per sample and a summary line of JSON at the end.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <mosquitto.h>
#include <nlohmann/json.hpp>

#include <quarrow/service/sink_set.h>

#include "support/local_servers.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

double residentMiB() {
    std::ifstream in("/proc/self/statm");
    long pages = 0, resident = 0;
    in >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

// A frame record as `quarrow analyze` writes it, with n vehicles.
nlohmann::ordered_json frameRecord(long frame, int vehicles) {
    nlohmann::ordered_json r;
    r["source"] = "rtsp://camera.local/live";
    r["frame"] = frame;
    r["time"] = static_cast<double>(frame) / 25.0;
    r["wallTime"] = "2027-01-04T12:00:00.000Z";
    r["width"] = 1920;
    r["height"] = 1080;
    r["timeMs"] = 38.125;
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (int v = 0; v < vehicles; ++v) {
        nlohmann::ordered_json x;
        x["box"] = {100 + v * 300, 400, 280, 190};
        x["score"] = 0.91;
        x["label"] = "car";
        x["track"] = 17 + v;
        x["color"] = {{"label", "white"}, {"score", 0.88}};
        x["type"] = {{"label", "sedan"}, {"score", 0.79}};
        x["plates"] = {
            {{"box", {210 + v * 300, 540, 90, 30}}, {"color", "blue"}, {"text", "京A12345"}}};
        list.push_back(x);
    }
    r["vehicles"] = list;
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 600, rate = 25;
    int vehicles = 3;
    double upFirst = 5;
    std::string spoolSize = "1G";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--seconds") {
            seconds = std::atof(argv[i + 1]);
        } else if (a == "--rate") {
            rate = std::atof(argv[i + 1]);
        } else if (a == "--vehicles") {
            vehicles = std::atoi(argv[i + 1]);
        } else if (a == "--up-first") {
            upFirst = std::atof(argv[i + 1]);
        } else if (a == "--spool-size") {
            spoolSize = argv[i + 1];
        }
    }
    char pattern[] = "/tmp/quarrow-outage-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        return 1;
    }
    const std::string dirPath = pattern;
    const int port = quarrow::test::freePort();
    quarrow::service::SinkPlan plan;
    quarrow::service::MqttSettings m;
    m.url = "mqtt://127.0.0.1:" + std::to_string(port);
    plan.mqtt.push_back(m);
    plan.spoolDir = dirPath + "/spool";
    plan.spoolBytes = std::strtoull(spoolSize.c_str(), nullptr, 10)
                      << (spoolSize.back() == 'G'   ? 30
                          : spoolSize.back() == 'M' ? 20
                                                    : 0);
    plan.drainSeconds = 600;
    quarrow::service::SinkSet sinks;
    std::string error;
    // Up for the first seconds, then killed: the sink has to notice a connection that
    // drops, not only one that never came.
    auto first = quarrow::test::makeMosquitto(dirPath, port);
    if (upFirst > 0 && !first->start(error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    if (!sinks.start(plan, nullptr, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    const double startMiB = residentMiB();
    double peakMiB = startMiB;
    const auto start = Clock::now();
    const long frames = static_cast<long>(seconds * rate);
    size_t recordBytes = 0;
    for (long f = 0; f < frames; ++f) {
        const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(static_cast<double>(f) / rate));
        std::this_thread::sleep_until(due);
        const nlohmann::ordered_json r = frameRecord(f, vehicles);
        if (f == 0) {
            recordBytes = r.dump().size();
        }
        sinks.publish(r);
        if (upFirst > 0 && f == static_cast<long>(upFirst * rate)) {
            first->kill();
        }
        if (f % static_cast<long>(rate * 30) == 0 || f == frames - 1) {
            const auto c = sinks.sinks()[0]->counters();
            peakMiB = std::max(peakMiB, residentMiB());
            std::printf("t=%5.0fs frames=%ld rss=%.1fMiB queued=%llu spool=%.1fMiB dropped=%llu\n",
                        std::chrono::duration<double>(Clock::now() - start).count(), f + 1,
                        residentMiB(), static_cast<unsigned long long>(c.queued),
                        c.spoolBytes / 1048576.0, static_cast<unsigned long long>(c.dropped));
            std::fflush(stdout);
        }
    }
    const auto before = sinks.sinks()[0]->counters();

    // The broker comes back; a subscriber counts what arrives.
    auto broker = quarrow::test::makeMosquitto(dirPath, port);
    if (!broker->start(error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::mutex mutex;
    std::set<std::string> ids;
    mosquitto_lib_init();
    struct Ctx {
        std::mutex* mutex;
        std::set<std::string>* ids;
    } ctx{&mutex, &ids};
    mosquitto* sub = mosquitto_new(nullptr, true, &ctx);
    mosquitto_message_callback_set(sub, [](mosquitto*, void* p, const mosquitto_message* msg) {
        auto* c = static_cast<Ctx*>(p);
        const auto j = nlohmann::json::parse(std::string(static_cast<const char*>(msg->payload),
                                                         static_cast<size_t>(msg->payloadlen)),
                                             nullptr, false);
        if (j.is_object() && j.contains("id")) {
            std::lock_guard<std::mutex> lock(*c->mutex);
            c->ids->insert(j["id"].get<std::string>());
        }
    });
    mosquitto_connect(sub, "127.0.0.1", port, 30);
    mosquitto_subscribe(sub, nullptr, "quarrow/+/frame", 1);
    mosquitto_loop_start(sub);
    const auto back = Clock::now();
    for (;;) {
        const auto c = sinks.sinks()[0]->counters();
        peakMiB = std::max(peakMiB, residentMiB());
        if (c.delivered >= c.produced - c.dropped || Clock::now() - back > 900s) {
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    const double drainSeconds = std::chrono::duration<double>(Clock::now() - back).count();
    std::this_thread::sleep_for(1s);
    sinks.close();
    mosquitto_disconnect(sub);
    mosquitto_loop_stop(sub, true);
    size_t received = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        received = ids.size();
    }
    nlohmann::ordered_json out;
    out["seconds"] = seconds;
    out["rate"] = rate;
    out["recordBytes"] = recordBytes;
    out["produced"] = before.produced;
    out["deliveredBeforeOutage"] = before.delivered;
    out["spooledBytesAtEnd"] = before.spoolBytes;
    out["queuedAtEnd"] = before.queued;
    out["dropped"] = before.dropped;
    out["rssStartMiB"] = startMiB;
    out["rssPeakMiB"] = peakMiB;
    out["drainSeconds"] = drainSeconds;
    out["receivedDistinct"] = received;
    std::printf("%s\n", out.dump().c_str());
    std::error_code ec;
    std::filesystem::remove_all(dirPath, ec);
    // What the first broker took before it was killed had no subscriber to go to.
    return received == before.produced - before.delivered - before.dropped ? 0 : 1;
}
