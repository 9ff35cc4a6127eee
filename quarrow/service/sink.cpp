/*
 * Moves messages from the publishing threads to one transport, on a thread that the constructor
 * starts and close ends. publish puts a message in the queue; run takes batches from the spool
 * first and the queue second, sends them, and keeps what did not go through in its place, so the
 * order holds. While a back-off lasts, spoolQueue moves the queue to disk. m_mutex guards the
 * queue, the counters and the stop flags; once the thread runs, it alone uses the spool and the
 * transport, so it does so without the lock.
 */
#include <quarrow/service/sink.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace quarrow {
namespace service {

using Clock = std::chrono::steady_clock;

namespace {

Clock::duration seconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// Refusals logged one by one before they are only counted.
constexpr uint64_t kLoggedRefusals = 10;

}  // namespace

// m_name is read through m_transport, as the parameter has been moved from by then; this relies on
// m_transport being declared before m_name. A spool that fails to open throws before the thread
// exists, so there is nothing to join.
Sink::Sink(std::unique_ptr<SinkTransport> transport, SinkOptions options, MessageFn onMessage)
    : m_transport(std::move(transport)),
      m_options(std::move(options)),
      m_onMessage(std::move(onMessage)),
      m_name(m_transport->name()) {
    // A batch of 0 would take nothing off the queue and run would loop without end; a queue bound
    // of 0 would push out each message as it is added.
    m_options.batch = std::max<size_t>(m_options.batch, 1);
    m_options.queueMessages = std::max<size_t>(m_options.queueMessages, 1);
    if (!m_options.spoolDir.empty()) {
        m_spool = std::make_unique<Spool>(m_options.spoolDir, m_options.spoolBytes);
        std::string error;
        std::vector<std::string> notes;
        if (!m_spool->open(error, &notes)) {
            throw std::runtime_error(m_name + ": " + error);
        }
        for (const std::string& n : notes) {
            say(n);
        }
        m_counters.spoolMessages = m_spool->messages();
        m_counters.spoolBytes = m_spool->bytes();
        if (!m_spool->empty()) {
            say(m_name + ": " + std::to_string(m_spool->messages()) +
                " messages held in the spool from before are sent first");
        }
    }
    // Started last: run uses the spool and the counters at once, and the lines above touch them
    // without the lock.
    m_thread = std::thread([this] { run(); });
}

Sink::~Sink() {
    close(0.0);
}

// Outside the constructor this runs with m_mutex held, so the callback must not call publish,
// counters, lost or close on this sink: the mutex is not recursive.
void Sink::say(const std::string& text) {
    if (m_onMessage) {
        m_onMessage(text);
    }
}

void Sink::publish(SinkMessage m) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Too late for the thread to take it: the message counts as lost, but not as produced.
    if (m_closed || m_stop) {
        ++m_leftAtClose;
        return;
    }
    ++m_counters.produced;
    m_queueBytes += m.body.size();
    m_queue.push_back(std::move(m));
    bool dropping = false;
    // With the default bound of 10000, message 10001 pushes out the first. The byte bound spares
    // the last message, so a single body larger than queueBytes is still queued.
    while (m_queue.size() > m_options.queueMessages ||
           (m_queueBytes > m_options.queueBytes && m_queue.size() > 1)) {
        m_queueBytes -= m_queue.front().body.size();
        m_queue.pop_front();
        // Becomes true only when the count leaves 0, so the notice below is given at most once in
        // the sink's life.
        dropping = m_counters.dropped++ == 0 || dropping;
    }
    m_counters.queued = m_queue.size();
    if (dropping) {
        say(m_name +
            ": queue full, dropping the oldest messages (counted in the sink's "
            "dropped messages)");
    }
    m_wake.notify_one();
}

SinkCounters Sink::counters() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_counters;
}

uint64_t Sink::lost() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_counters.dropped + m_counters.failed + m_leftAtClose;
}

void Sink::close(double drainSeconds) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_closed) {
            return;
        }
        m_closed = true;
        // Set under the lock, so that run cannot check its wait condition and then miss the
        // wake-up. A send in progress is not cut short: the join below waits for it, even past the
        // drain time.
        m_stop = true;
        m_drainUntil = Clock::now() + seconds(std::max(0.0, drainSeconds));
    }
    m_wake.notify_all();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

// Moves the queue to the end of the spool (called with the lock held; the disk is
// written without it).
void Sink::spoolQueue(std::unique_lock<std::mutex>& lock) {
    if (!m_spool || m_queue.empty()) {
        return;
    }
    std::deque<SinkMessage> moving;
    // Taken out whole, so that publish can go on filling m_queue while the disk is written.
    moving.swap(m_queue);
    m_queueBytes = 0;
    m_counters.queued = 0;
    // append can push old messages out of a full spool; the difference gives the number lost in
    // this call.
    const uint64_t droppedBefore = m_spool->dropped();
    lock.unlock();
    std::string error;
    size_t written = 0;
    for (; written < moving.size(); ++written) {
        if (!m_spool->append(moving[written], error)) {
            break;
        }
    }
    const uint64_t dropped = m_spool->dropped() - droppedBefore;
    lock.lock();
    m_counters.spooled += written;
    m_counters.spoolMessages = m_spool->messages();
    m_counters.spoolBytes = m_spool->bytes();
    if (dropped > 0) {
        if (m_counters.dropped == 0) {
            say(m_name + ": spool full, dropping the oldest messages (counted)");
        }
        m_counters.dropped += dropped;
    }
    if (written < moving.size()) {
        say(m_name + ": " + error + "; messages stay in memory");
        // Older than whatever came in meanwhile: back at the front.
        for (size_t i = moving.size(); i-- > written;) {
            m_queueBytes += moving[i].body.size();
            m_queue.push_front(std::move(moving[i]));
        }
        m_counters.queued = m_queue.size();
    }
}

void Sink::run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    double backoff = 0.0;
    Clock::time_point nextTry = Clock::now();
    bool away = false;
    uint64_t refusals = 0;
    std::vector<SinkMessage> batch;
    for (;;) {
        const bool spoolHolds = m_spool && !m_spool->empty();
        const bool work = spoolHolds || !m_queue.empty();
        const Clock::time_point now = Clock::now();
        // Once stopped, the loop goes on only while there is both work and drain time, so
        // close(0.0) ends it here with messages still waiting.
        if (m_stop && (!work || now >= m_drainUntil)) {
            break;
        }
        if (!work) {
            m_wake.wait(lock, [&] { return m_stop || !m_queue.empty(); });
            continue;
        }
        if (now < nextTry) {
            // The consumer is away: what waits goes to disk, memory stays small.
            spoolQueue(lock);
            // The next try would come after the drain time, so waiting for it is pointless; what
            // is left is dealt with after the loop.
            if (m_stop && nextTry >= m_drainUntil) {
                break;
            }
            // Woken each second meanwhile, so what comes in reaches the disk within about
            // a second, not only at the next try.
            const bool stopSeen = m_stop;
            const Clock::time_point until =
                std::min(m_spool ? now + std::chrono::seconds(1) : nextTry, nextTry);
            m_wake.wait_until(lock, m_stop ? std::min(until, m_drainUntil) : until,
                              [&] { return m_stop != stopSeen; });
            continue;
        }

        // The oldest first: the spool's front, else the queue's.
        bool fromSpool = spoolHolds;
        batch.clear();
        if (!fromSpool) {
            while (!m_queue.empty() && batch.size() < m_options.batch) {
                m_queueBytes -= m_queue.front().body.size();
                batch.push_back(std::move(m_queue.front()));
                m_queue.pop_front();
            }
            m_counters.queued = m_queue.size();
        }
        // Disk and network work follows, and publish and counters must not wait for it.
        lock.unlock();
        std::string spoolError;
        if (fromSpool && !m_spool->peek(m_options.batch, batch, spoolError)) {
            lock.lock();
            say(m_name + ": " + spoolError);
            // An unreadable spool is tried again after the longest back-off. Its messages are
            // older than the queue's, so the queue is not sent in the meantime.
            nextTry = Clock::now() + seconds(m_options.maxBackoff);
            continue;
        }
        SendResult r;
        if (!batch.empty()) {
            r = m_transport->send(batch);
            r.delivered = std::min(r.delivered, batch.size());
            if (r.status == SendStatus::kDelivered) {
                r.delivered = batch.size();
            }
        }
        // The refused message is done with too.
        const size_t done = r.delivered + (r.status == SendStatus::kRejected ? 1 : 0);
        // Removed from the spool only after the send: a crash in between repeats messages instead
        // of losing them, and consumers can drop the repeats by id.
        if (fromSpool && done > 0 && !m_spool->consume(std::min(done, batch.size()), spoolError)) {
            lock.lock();
            say(m_name + ": " + spoolError);
            lock.unlock();
        }
        lock.lock();
        m_counters.delivered += r.delivered;
        if (m_spool) {
            m_counters.spoolMessages = m_spool->messages();
            m_counters.spoolBytes = m_spool->bytes();
        }
        if (r.status == SendStatus::kRejected) {
            ++m_counters.failed;
            if (++refusals <= kLoggedRefusals) {
                say(m_name + ": message " + batch[r.delivered].id + " refused: " + r.error +
                    (refusals == kLoggedRefusals ? " (further refusals are only counted)" : ""));
            }
        }
        if (!fromSpool && done < batch.size()) {
            // Not sent yet: back to the front, older than whatever came in meanwhile (the
            // spool is empty, so the order holds when the queue is spooled).
            for (size_t i = batch.size(); i-- > done;) {
                m_queueBytes += batch[i].body.size();
                m_queue.push_front(std::move(batch[i]));
            }
            m_counters.queued = m_queue.size();
        }
        if (r.status == SendStatus::kRetry) {
            ++m_counters.retries;
            m_counters.connected = false;
            // With the defaults, failed tries in a row give 0.5, 1, 2, 4, 8, 16, 30 and then 30
            // seconds again.
            backoff = backoff == 0.0 ? m_options.minBackoff
                                     : std::min(backoff * 2.0, m_options.maxBackoff);
            // The consumer's own request can lengthen the wait but not shorten it, and counts for
            // at most 300 seconds: a request for 600 waits 300.
            const double wait = std::max(backoff, std::min(r.retryAfter, 300.0));
            nextTry = Clock::now() + seconds(wait);
            if (!away) {
                away = true;
                say(m_name + ": cannot deliver (" + r.error + "); retrying with back-off, " +
                    (m_spool ? "messages wait in the spool" : "messages wait in memory"));
            }
        } else {
            // A refusal ends up here too: the consumer answered, so it is not away, and the next
            // batch goes out without a wait.
            if (away) {
                say(m_name + ": delivering again");
            }
            away = false;
            backoff = 0.0;
            m_counters.connected = true;
        }
    }
    spoolQueue(lock);
    // Without a spool this is the whole queue, with one just what the disk did not take. publish
    // adds nothing to the queue once m_stop is set, so the count is final.
    m_leftAtClose += m_queue.size();
    if (!m_queue.empty()) {
        say(m_name + ": " + std::to_string(m_queue.size()) +
            " messages not delivered at the end (give --spool DIR to keep them)");
    }
    m_queue.clear();
    m_counters.queued = 0;
    if (m_spool && !m_spool->empty()) {
        say(m_name + ": " + std::to_string(m_spool->messages()) +
            " messages kept in the spool, sent on the next start");
    }
    // Closing the transport may take time; counters and lost stay available meanwhile.
    lock.unlock();
    m_transport->close();
}

}  // namespace service
}  // namespace quarrow
