#pragma once

// Several pipelines over one stream of frames: each worker thread owns its own task (its
// own front ends, so no instance is shared), frames go in once, in order, and results come
// out in the order the frames went in. The number of frames in flight is bounded by the
// caller taking results while the pool is full, so a slow pipeline holds the reader back
// (or, with trySubmit, makes a live source drop frames) instead of queueing without bound.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "tasks.h"

namespace quarrow {
namespace cli {

class TaskPool {
  public:
    using Factory = std::function<std::unique_ptr<ImageTask>()>;

    // One result, in submission order. error holds the message of a cv::Exception or
    // QuarrowError the task raised on this frame (out is then empty); ms is the task's
    // time for the frame.
    struct Result {
        cv::Mat frame;
        std::vector<json> out;
        std::string error;
        double ms = 0.0;
    };

    // Builds one task per worker, on the worker threads (engines load in parallel as far
    // as the runtime allows); rethrows the first construction failure after stopping
    // every worker. jobs < 1 counts as 1. At most `inFlight` frames (at least jobs) are
    // queued or running at a time.
    TaskPool(const Factory& make, int jobs, size_t inFlight);
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    int jobs() const { return static_cast<int>(m_workers.size()); }
    // The key of the tasks' results (every task of a pool has the same).
    const char* key() const { return m_key; }

    // Queues a frame. A caller keeps the pool bounded by taking results (next) while it
    // is full(); a live source calls trySubmit and drops the frame instead.
    void submit(cv::Mat frame);
    // Queues a frame unless the pool is full; false (and nothing queued) when it is.
    bool trySubmit(cv::Mat frame);
    // inFlight frames are submitted and not yet taken.
    bool full() const;
    // The next result in submission order: waits for it when wait is true, otherwise
    // returns false when it is not ready yet. false when every submitted frame has been
    // taken. Any other exception the task raised on that frame is rethrown here, on the
    // caller's thread.
    bool next(Result& result, bool wait);
    // Frames submitted and not yet taken with next().
    size_t pending() const;

  private:
    struct Done {
        Result result;
        std::exception_ptr fatal;
    };
    struct Job {
        size_t seq;
        cv::Mat frame;
    };
    void work(const Factory& make);
    void push(cv::Mat frame);

    size_t m_capacity;
    mutable std::mutex m_mutex;
    std::condition_variable m_jobReady;     // workers wait for m_queue
    std::condition_variable m_resultReady;  // next() waits for m_done[m_nextOut]
    std::condition_variable m_spaceFree;    // submit() waits for room
    std::condition_variable m_started;      // the constructor waits for the tasks
    std::deque<Job> m_queue;
    std::map<size_t, Done> m_done;
    size_t m_nextIn = 0;
    size_t m_nextOut = 0;
    int m_ready = 0;
    const char* m_key = "";
    bool m_stop = false;
    std::exception_ptr m_startError;
    std::vector<std::thread> m_workers;
};

}  // namespace cli
}  // namespace quarrow
