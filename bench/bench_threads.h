#pragma once

// QUARROW_BENCH_THREADS=N runs every benchmark with N OpenCV threads (steadier figures on
// a busy machine); by default OpenCV chooses. Prints the count the run used.

#include <cstdio>
#include <cstdlib>

#include <opencv2/core.hpp>

namespace quarrow_bench {

inline void setThreadsFromEnvironment() {
    if (const char* threads = std::getenv("QUARROW_BENCH_THREADS")) {
        cv::setNumThreads(std::atoi(threads));
    }
    std::printf("OpenCV threads: %d\n", cv::getNumThreads());
}

}  // namespace quarrow_bench
