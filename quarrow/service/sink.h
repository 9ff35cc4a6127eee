#pragma once

// A sink delivers messages to one consumer (a broker, a web service, a database) on its
// own thread, from its own bounded queue, so that a slow or absent consumer never holds
// up the analysis. What cannot be delivered waits: in the queue, and with a spool folder
// on disk, and is sent in order once the consumer is back, retried with bounded
// exponential back-off. A message the consumer refuses for good (an HTTP 400) is logged
// and counted as failed, never retried.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <quarrow/service/sink_message.h>
#include <quarrow/service/spool.h>

namespace quarrow {
namespace service {

enum class SendStatus {
    kDelivered,  // every message of the batch
    kRetry,      // the consumer is away or busy: try again later from `delivered` on
    kRejected,   // the message at `delivered` is refused for good
};

struct SendResult {
    SendStatus status = SendStatus::kDelivered;
    size_t delivered = 0;  // how many of the batch, from its start, went through
    std::string error;
    double retryAfter = 0.0;  // seconds the consumer asked to wait (0: none)
};

// The protocol half of a sink: sends batches, in order, on the sink's thread.
class SinkTransport {
  public:
    virtual ~SinkTransport() = default;
    // "mqtt://host:1883" and the like, without credentials: for messages and metrics.
    virtual std::string name() const = 0;
    virtual SendResult send(const std::vector<SinkMessage>& batch) = 0;
    // Called on the sink's thread before it ends (a last status message, a disconnect).
    virtual void close() {}
};

struct SinkOptions {
    // The queue in memory: messages beyond either bound push out the oldest (counted as
    // dropped). With a spool the sink's thread moves the queue to disk while the consumer
    // is away, so the queue fills only when the disk cannot keep up.
    size_t queueMessages = 10000;
    size_t queueBytes = 64u << 20;
    size_t batch = 64;
    double minBackoff = 0.5;  // seconds; doubled after each failed try up to maxBackoff
    double maxBackoff = 30.0;
    // Empty: no spool. Otherwise the folder and its bound.
    std::string spoolDir;
    uint64_t spoolBytes = 1ull << 30;
};

// Counts since the sink started; the depths are current.
struct SinkCounters {
    uint64_t produced = 0;
    uint64_t delivered = 0;
    uint64_t spooled = 0;  // messages written to the spool
    uint64_t failed = 0;   // refused for good by the consumer
    uint64_t dropped = 0;  // pushed out of a full queue or spool
    uint64_t retries = 0;  // failed tries
    uint64_t queued = 0;
    uint64_t spoolMessages = 0;
    uint64_t spoolBytes = 0;
    bool connected = false;  // the last try went through
};

class Sink {
  public:
    using MessageFn = std::function<void(const std::string&)>;

    // Opens the spool (if any) and starts the thread. Throws std::runtime_error when the
    // spool cannot be opened.
    Sink(std::unique_ptr<SinkTransport> transport, SinkOptions options, MessageFn onMessage);
    // close(0) if not closed yet.
    ~Sink();
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    // Queues m; never waits for the consumer or the disk.
    void publish(SinkMessage m);
    // Delivers what is queued for up to drainSeconds, then spools what is left (or,
    // without a spool, counts it as lost) and ends the thread.
    void close(double drainSeconds);

    std::string name() const { return m_name; }
    SinkCounters counters() const;
    // Messages neither delivered nor kept (dropped, refused, or left without a spool at
    // close).
    uint64_t lost() const;

  private:
    void run();
    void spoolQueue(std::unique_lock<std::mutex>& lock);
    bool takeBatch(std::unique_lock<std::mutex>& lock, std::vector<SinkMessage>& batch,
                   bool& fromSpool);
    void say(const std::string& text);

    std::unique_ptr<SinkTransport> m_transport;
    SinkOptions m_options;
    MessageFn m_onMessage;
    std::string m_name;
    std::unique_ptr<Spool> m_spool;

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<SinkMessage> m_queue;
    size_t m_queueBytes = 0;
    SinkCounters m_counters;
    uint64_t m_leftAtClose = 0;
    bool m_stop = false;
    std::chrono::steady_clock::time_point m_drainUntil;
    bool m_closed = false;
    std::thread m_thread;
};

}  // namespace service
}  // namespace quarrow
