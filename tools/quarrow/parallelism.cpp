#include <sched.h>

#include <algorithm>

#include <quarrow/config.h>
#include <opencv2/core/utility.hpp>
#if QUARROW_PLATFORM_CPU
#include <quarrow/platform/cpu/engine_file.h>
#endif

#include "runs.h"

namespace quarrow {
namespace cli {

int availableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        return std::max(1, CPU_COUNT(&set));
    }
    return std::max(1, cv::getNumberOfCPUs());
}

namespace {

const size_t kMaxDefaultJobs = 8;

}  // namespace

bool replaysInCallOrder(const std::string& enginePath) {
#if QUARROW_PLATFORM_CPU
    try {
        const cpu::EngineDesc desc = cpu::readEngineFile(enginePath);
        return desc.kind == cpu::ExecutorKind::kRecorded && desc.recorded.size() > 1;
    } catch (const std::exception&) {
        return false;  // the front end that loads it says what is wrong
    }
#else
    (void)enginePath;
    return false;
#endif
}

Parallelism chooseParallelism(const CommonOptions& c, const InputList& inputs,
                              bool callOrderMatters) {
    Parallelism p;
    p.threads = c.threads;
    if (callOrderMatters) {
        return p;
    }
    if (c.jobs > 0) {
        p.jobs = c.jobs;
        return p;
    }
    size_t images = 0;
    bool framesMany = false;  // a video or live source: frames enough for every core
    for (const InputItem& item : inputs.items) {
        if (item.kind == InputKind::kImage) {
            ++images;
        } else {
            framesMany = true;
        }
    }
    // Each pipeline loads its own engines (under the runtime's engine lock, one after the
    // other): past a few pipelines the start-up and the memory outgrow the gain.
    const size_t cores = std::min<size_t>(static_cast<size_t>(availableCores()), kMaxDefaultJobs);
    const size_t jobs = framesMany ? cores : std::min(cores, images);
    p.jobs = static_cast<int>(std::max<size_t>(1, jobs));
    if (p.jobs > 1 && p.threads == 0) {
        p.threads = 1;
    }
    return p;
}

void applyThreads(const Parallelism& p) {
    if (p.threads > 0) {
        // TBB never runs more workers than the cores the process may use, and asking for
        // more prints a warning of its own on standard error
        cv::setNumThreads(p.threads == 1 ? 1 : std::min(p.jobs * p.threads, availableCores()));
    }
}

}  // namespace cli
}  // namespace quarrow
