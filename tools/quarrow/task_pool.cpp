#include "task_pool.h"

#include <quarrow/models/quarrow_error.h>

#include <algorithm>
#include <chrono>
#include <utility>

namespace quarrow {
namespace cli {

TaskPool::TaskPool(const Factory& make, int jobs, size_t inFlight)
    : m_capacity(std::max(inFlight, static_cast<size_t>(std::max(jobs, 1)))) {
    const int n = std::max(jobs, 1);
    m_workers.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        m_workers.emplace_back([this, &make] { work(make); });
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    m_started.wait(lock, [this, n] { return m_ready == n || m_startError; });
    if (m_startError) {
        std::exception_ptr error = m_startError;
        m_stop = true;
        lock.unlock();
        m_jobReady.notify_all();
        for (std::thread& t : m_workers) {
            t.join();
        }
        std::rethrow_exception(error);
    }
}

TaskPool::~TaskPool() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_jobReady.notify_all();
    for (std::thread& t : m_workers) {
        if (t.joinable()) {
            t.join();
        }
    }
}

void TaskPool::work(const Factory& make) {
    std::unique_ptr<ImageTask> task;
    try {
        task = make();
    } catch (...) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_startError) {
            m_startError = std::current_exception();
        }
        m_started.notify_one();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_key = task->key();
        ++m_ready;
    }
    m_started.notify_one();
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_jobReady.wait(lock, [this] { return m_stop || !m_queue.empty(); });
            if (m_stop) {
                return;  // results not taken yet are dropped with the pool
            }
            job = std::move(m_queue.front());
            m_queue.pop_front();
        }
        Done done;
        const auto started = std::chrono::steady_clock::now();
        try {
            std::vector<cv::Mat> batch{job.frame};
            task->run(batch, done.result.out);
        } catch (const cv::Exception& e) {
            done.result.out.clear();
            done.result.error = e.what();
        } catch (const QuarrowError& e) {
            done.result.out.clear();
            done.result.error = e.what();
        } catch (...) {
            done.fatal = std::current_exception();
        }
        done.result.ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                .count();
        done.result.frame = std::move(job.frame);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done.emplace(job.seq, std::move(done));
        }
        m_resultReady.notify_all();
    }
}

void TaskPool::push(cv::Mat frame) {
    m_queue.push_back({m_nextIn++, std::move(frame)});
}

void TaskPool::submit(cv::Mat frame) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        push(std::move(frame));
    }
    m_jobReady.notify_one();
}

bool TaskPool::full() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nextIn - m_nextOut >= m_capacity;
}

bool TaskPool::trySubmit(cv::Mat frame) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_nextIn - m_nextOut >= m_capacity) {
            return false;
        }
        push(std::move(frame));
    }
    m_jobReady.notify_one();
    return true;
}

bool TaskPool::next(Result& result, bool wait) {
    Done done;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_nextOut == m_nextIn) {
            return false;
        }
        auto ready = [this] { return m_done.count(m_nextOut) != 0; };
        if (wait) {
            m_resultReady.wait(lock, ready);
        } else if (!ready()) {
            return false;
        }
        auto it = m_done.find(m_nextOut);
        done = std::move(it->second);
        m_done.erase(it);
        ++m_nextOut;
    }
    if (done.fatal) {
        std::rethrow_exception(done.fatal);
    }
    result = std::move(done.result);
    return true;
}

size_t TaskPool::pending() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nextIn - m_nextOut;
}

}  // namespace cli
}  // namespace quarrow
