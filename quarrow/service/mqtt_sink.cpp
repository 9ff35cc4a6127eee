/*
 * Publishes batches of messages to an MQTT broker through libmosquitto and reports how many
 * leading messages of a batch got through. makeMqttTransport checks the settings and starts the
 * client; the library's own thread then keeps the connection and runs the callbacks, while send
 * publishes and waits. The two sides meet in the fields under m_mutex: callbacks record connection
 * state and acknowledged message ids there and wake send through m_cv. m_session lets send notice
 * that the connection changed while it waited.
 */
#include <quarrow/service/mqtt_sink.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include <mosquitto.h>

#include <quarrow/service/sink_url.h>

namespace quarrow {
namespace service {

namespace {

std::string replaceAll(std::string text, const std::string& key, const std::string& value) {
    // The search resumes behind the inserted value, so a value that contains the key is not
    // expanded again: with key {type} and value a{type}, x/{type} becomes x/a{type} and the loop
    // ends. The key must not be empty, as an empty key matches at every position and the loop
    // would not finish.
    for (size_t at = text.find(key); at != std::string::npos;
         at = text.find(key, at + value.size())) {
        text.replace(at, key.size(), value);
    }
    return text;
}

class MqttTransport : public SinkTransport {
  public:
    MqttTransport(const MqttSettings& s, const SinkUrl& url) : m_settings(s) {
        // The library must be initialised before its other calls, and that call is not
        // thread-safe; the once flag makes it hold when several transports are created.
        static std::once_flag once;
        std::call_once(once, [] { mosquitto_lib_init(); });
        m_host = url.host;
        m_tls = url.scheme == "mqtts";
        m_port = url.port != 0 ? url.port : (m_tls ? 8883 : 1883);
        m_name = url.scheme + "://" +
                 (m_host.find(':') != std::string::npos ? "[" + m_host + "]" : m_host) + ":" +
                 std::to_string(m_port);
        if (m_settings.clientId.empty()) {
            // The zeroed buffer and the length one byte short keep the name terminated even if it
            // is cut.
            char host[256] = {0};
            ::gethostname(host, sizeof(host) - 1);
            // The process id keeps two processes on one host apart: a broker drops the older
            // connection when a second client arrives with the same id.
            m_settings.clientId = "quarrow-" + topicPart(host) + "-" + std::to_string(::getpid());
        }
        if (m_settings.username.empty()) {
            m_settings.username = url.user;
        }
        // Has to follow the choice of the client id above, or {client} would be filled from an
        // empty id when none was configured.
        m_statusTopic =
            replaceAll(m_settings.statusTopic, "{client}", topicPart(m_settings.clientId));
    }

    ~MqttTransport() override { shutdown(); }

    // Protocol, login, TLS and last will are set before connecting because they take effect in the
    // connection handshake. A broker that cannot be reached is no failure here; send reports that
    // later. On false, m_mosq may already exist and is freed by the destructor.
    bool start(std::string& error) {
        // true asks for a clean session. this comes back to the callbacks as obj, so the object
        // must stay at one address while the client lives.
        m_mosq = mosquitto_new(m_settings.clientId.c_str(), true, this);
        if (m_mosq == nullptr) {
            error = "cannot create an MQTT client";
            return false;
        }
        mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        // The password is passed on only together with a user name; without a password the name is
        // sent alone.
        if (!m_settings.username.empty() &&
            mosquitto_username_pw_set(
                m_mosq, m_settings.username.c_str(),
                m_settings.password.empty() ? nullptr : m_settings.password.c_str()) !=
                MOSQ_ERR_SUCCESS) {
            error = "cannot set the MQTT user";
            return false;
        }
        if (m_tls) {
            const char* ca = m_settings.caFile.empty() ? nullptr : m_settings.caFile.c_str();
            // The library needs a CA file or a CA directory, so the system directory is given only
            // when no file was configured.
            const char* caPath = ca == nullptr ? "/etc/ssl/certs" : nullptr;
            const int rc = mosquitto_tls_set(
                m_mosq, ca, caPath,
                m_settings.certFile.empty() ? nullptr : m_settings.certFile.c_str(),
                m_settings.keyFile.empty() ? nullptr : m_settings.keyFile.c_str(), nullptr);
            if (rc != MOSQ_ERR_SUCCESS) {
                error = std::string("TLS settings refused: ") + mosquitto_strerror(rc);
                return false;
            }
        }
        if (!m_statusTopic.empty()) {
            const char offline[] = "offline";
            // Registered as retained, so that clients subscribing after the connection dropped
            // still see it. The length leaves out the terminating zero: 7 bytes for "offline".
            if (mosquitto_will_set(m_mosq, m_statusTopic.c_str(), sizeof(offline) - 1, offline, 1,
                                   true) != MOSQ_ERR_SUCCESS) {
                error = "status topic '" + m_statusTopic + "' is not a valid MQTT topic";
                return false;
            }
        }
        mosquitto_connect_callback_set(m_mosq, &MqttTransport::onConnect);
        mosquitto_disconnect_callback_set(m_mosq, &MqttTransport::onDisconnect);
        mosquitto_publish_callback_set(m_mosq, &MqttTransport::onPublish);
        // Reconnects on its own, waiting 1 s, then longer up to 30 s.
        mosquitto_reconnect_delay_set(m_mosq, 1, 30, true);
        connectOnce();
        const int rc = mosquitto_loop_start(m_mosq);
        if (rc != MOSQ_ERR_SUCCESS) {
            error = std::string("cannot start the MQTT client: ") + mosquitto_strerror(rc);
            return false;
        }
        // Tells shutdown that there is a thread to stop; it stays false on each failure above.
        m_loopStarted = true;
        return true;
    }

    std::string name() const override { return m_name; }

    // Publishes the whole batch first and waits for acknowledgements once, rather than per
    // message. r.delivered counts messages from the front of the batch without a gap, so on kRetry
    // or kRejected it is also the index of the first message that did not get through.
    SendResult send(const std::vector<SinkMessage>& batch) override {
        SendResult r;
        // A first connection refused at once leaves the client idle: its loop reconnects
        // only once a connection was started, so it is started again from here.
        if (m_connectPending) {
            connectOnce();
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        // The two seconds apply only until the first successful connection. After that a dropped
        // connection gives kRetry at once instead of holding up the caller.
        if (!m_connected) {
            // A first connection may still be on its way.
            m_cv.wait_for(lock, std::chrono::milliseconds(m_everConnected ? 0 : 2000),
                          [&] { return m_connected; });
        }
        if (!m_connected) {
            r.status = SendStatus::kRetry;
            r.error =
                "not connected to " + m_name + (m_lastError.empty() ? "" : ": " + m_lastError);
            return r;
        }
        // Taken under the lock before the first publish, so that any later connect or disconnect
        // shows up as a different number in waitAcks.
        const uint64_t session = m_session;
        std::vector<int> mids;
        mids.reserve(batch.size());
        for (const SinkMessage& m : batch) {
            const std::string topic = mqttTopic(m_settings.topic, m);
            int mid = 0;
            // Published with the lock held so that no acknowledgement comes before the
            // message is counted as waiting for one.
            const int rc =
                mosquitto_publish(m_mosq, &mid, topic.c_str(), static_cast<int>(m.body.size()),
                                  m.body.data(), m_settings.qos, false);
            // These codes concern the message itself, so sending it again would fail the same way.
            // The messages before it are settled first: if the third of five is refused and the
            // first two are acknowledged, the result is kRejected with delivered 2. If an
            // acknowledgement is missing, the kRetry from waitAcks stands instead.
            if (rc == MOSQ_ERR_PAYLOAD_SIZE || rc == MOSQ_ERR_INVAL ||
                rc == MOSQ_ERR_MALFORMED_UTF8) {
                r.delivered = mids.size();
                waitAcks(lock, mids, session, r);
                if (r.status == SendStatus::kDelivered && r.delivered == mids.size()) {
                    r.status = SendStatus::kRejected;
                    r.error = "topic '" + topic + "' or payload refused: " + mosquitto_strerror(rc);
                }
                return r;
            }
            // Other failures may pass, so the result is kRetry, but the messages already handed
            // over are still waited for and counted.
            if (rc != MOSQ_ERR_SUCCESS) {
                r.delivered = mids.size();
                waitAcks(lock, mids, session, r);
                if (r.status == SendStatus::kDelivered) {
                    r.status = SendStatus::kRetry;
                    r.error = std::string("publish failed: ") + mosquitto_strerror(rc);
                }
                return r;
            }
            mids.push_back(mid);
            // At QoS 0 waitAcks returns without looking at the sets, so an id added here would not
            // be removed by it.
            if (m_settings.qos > 0) {
                m_waiting.insert(mid);
            }
        }
        r.delivered = mids.size();
        waitAcks(lock, mids, session, r);
        return r;
    }

    void close() override { shutdown(); }

  private:
    // Call it without holding m_mutex, which is locked here for m_lastError and is not recursive.
    // Success only means that the attempt has begun; onConnect reports the outcome.
    void connectOnce() {
        const int rc =
            mosquitto_connect_async(m_mosq, m_host.c_str(), m_port, m_settings.keepAlive);
        m_connectPending = rc != MOSQ_ERR_SUCCESS;
        if (m_connectPending) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lastError =
                rc == MOSQ_ERR_ERRNO ? std::string("connection refused") : mosquitto_strerror(rc);
        }
    }

    // Waits for the acknowledgements of mids; r.delivered becomes the count of the leading
    // ones acknowledged.
    void waitAcks(std::unique_lock<std::mutex>& lock, const std::vector<int>& mids,
                  uint64_t session, SendResult& r) {
        // The caller must have set r.delivered to mids.size() already; it is only ever lowered
        // here.
        r.status = SendStatus::kDelivered;
        if (m_settings.qos == 0) {
            return;  // handed to the socket: all QoS 0 promises
        }
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(m_settings.ackTimeout));
        auto allAcked = [&] {
            for (const int mid : mids) {
                if (m_waiting.count(mid) != 0) {
                    return false;
                }
            }
            return true;
        };
        // The wait releases the lock, which lets the callbacks in. A changed session ends it
        // early, since waiting out the deadline for a lost connection gains nothing.
        m_cv.wait_until(lock, deadline, [&] { return allAcked() || m_session != session; });
        // While the session is unchanged, an id gone from m_waiting has been acknowledged. With
        // ids 11, 12, 13 and only 12 still waiting, the count stops at 1, although 13 has arrived.
        size_t acked = 0;
        while (acked < mids.size() && m_waiting.count(mids[acked]) == 0 && m_session == session) {
            ++acked;
        }
        if (m_session != session) {
            // Acknowledgements of a connection that dropped are not trusted past the first gap.
            acked = 0;
            // Here only ids that onPublish recorded in m_acked count. If all of them are there,
            // the batch still counts as delivered despite the drop.
            while (acked < mids.size() && m_acked.count(mids[acked]) != 0) {
                ++acked;
            }
        }
        // Both sets are cleared of this batch, timed-out ids included. Message ids are 16 bits and
        // come round again, so a leftover could be mistaken for a later message.
        for (const int mid : mids) {
            m_waiting.erase(mid);
            m_acked.erase(mid);
        }
        if (acked < mids.size()) {
            r.status = SendStatus::kRetry;
            r.delivered = std::min(r.delivered, acked);
            r.error = m_session != session ? "connection to " + m_name + " lost"
                                           : "no acknowledgement from " + m_name;
        }
    }

    // Reached from both close and the destructor; the null m_mosq makes the second call do
    // nothing. It also cleans up after a start that failed halfway.
    void shutdown() {
        if (m_mosq == nullptr) {
            return;
        }
        bool wasConnected = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            wasConnected = m_connected;
        }
        if (wasConnected && !m_statusTopic.empty()) {
            // A clean disconnect sends no last will: say "offline" ourselves.
            const char offline[] = "offline";
            int mid = 0;
            std::unique_lock<std::mutex> lock(m_mutex);
            if (mosquitto_publish(m_mosq, &mid, m_statusTopic.c_str(), sizeof(offline) - 1, offline,
                                  1, true) == MOSQ_ERR_SUCCESS) {
                // Still under the lock of the publish, so onPublish cannot look for the id before
                // it is entered. The wait is bounded at two seconds and ends early if the
                // connection drops.
                m_waiting.insert(mid);
                m_cv.wait_for(lock, std::chrono::seconds(2),
                              [&] { return m_waiting.count(mid) == 0 || !m_connected; });
            }
        }
        // m_mutex must be free from here on: onDisconnect takes it on the library's thread, and
        // stopping that thread waits for it to end.
        mosquitto_disconnect(m_mosq);
        if (m_loopStarted) {
            mosquitto_loop_stop(m_mosq, true);
        }
        mosquitto_destroy(m_mosq);
        m_mosq = nullptr;
    }

    static void onConnect(struct mosquitto* mosq, void* obj, int rc) {
        auto* self = static_cast<MqttTransport*>(obj);
        std::lock_guard<std::mutex> lock(self->m_mutex);
        if (rc != 0) {
            self->m_lastError =
                std::string("broker refused the connection: ") + mosquitto_connack_string(rc);
            return;
        }
        self->m_connected = true;
        self->m_everConnected = true;
        // Connects are counted as well as disconnects, so a send that slept through a drop and a
        // reconnect still sees a new session.
        ++self->m_session;
        self->m_lastError.clear();
        if (!self->m_statusTopic.empty()) {
            const char online[] = "online";
            // Sent on each successful connection, because the last will may have left a retained
            // "offline" since the previous one.
            mosquitto_publish(mosq, nullptr, self->m_statusTopic.c_str(), sizeof(online) - 1,
                              online, 1, true);
        }
        self->m_cv.notify_all();
    }

    static void onDisconnect(struct mosquitto*, void* obj, int rc) {
        auto* self = static_cast<MqttTransport*>(obj);
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_connected = false;
        // Makes a waiting send stop and count only what was acknowledged before the drop.
        ++self->m_session;
        if (rc != 0) {
            self->m_lastError = "connection lost";
        }
        self->m_cv.notify_all();
    }

    static void onPublish(struct mosquitto*, void* obj, int mid) {
        auto* self = static_cast<MqttTransport*>(obj);
        std::lock_guard<std::mutex> lock(self->m_mutex);
        // Acknowledgements nobody waits for, such as the one for "online" or one that came after
        // the timeout, are dropped here, so m_acked does not collect them.
        if (self->m_waiting.erase(mid) != 0) {
            self->m_acked.insert(mid);
        }
        self->m_cv.notify_all();
    }

    MqttSettings m_settings;
    std::string m_host;
    int m_port = 1883;
    bool m_tls = false;
    std::string m_name;
    std::string m_statusTopic;
    struct mosquitto* m_mosq = nullptr;
    bool m_loopStarted = false;
    bool m_connectPending = false;  // the last connect was refused at once (sink thread only)

    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_connected = false;
    bool m_everConnected = false;
    uint64_t m_session = 0;  // counts connects and disconnects
    std::string m_lastError;
    std::set<int> m_waiting;  // message ids published, not acknowledged yet
    std::set<int> m_acked;    // acknowledged while send waited
};

}  // namespace

// With quarrow/{source}/{type} and topicPart giving cam1 and event, the topic is
// quarrow/cam1/event.
std::string mqttTopic(const std::string& pattern, const SinkMessage& m) {
    return replaceAll(replaceAll(pattern, "{source}", topicPart(m.source)), "{type}",
                      topicPart(m.type));
}

// Settings are checked before any client is created, and messages show the URL through
// urlForDisplay rather than as given. A returned transport may not be connected yet.
std::unique_ptr<SinkTransport> makeMqttTransport(const MqttSettings& settings, std::string& error) {
    SinkUrl url;
    if (!parseSinkUrl(settings.url, url, error)) {
        error = "--mqtt '" + urlForDisplay(settings.url) + "': " + error;
        return nullptr;
    }
    if (url.scheme != "mqtt" && url.scheme != "mqtts") {
        error = "--mqtt '" + urlForDisplay(settings.url) +
                "': give mqtt://host[:port] or mqtts://host[:port]";
        return nullptr;
    }
    if (url.hasPassword) {
        error = "--mqtt '" + urlForDisplay(settings.url) +
                "': a password in the URL is visible to every user of the machine; give it in a "
                "file (--mqtt-password-file) or QUARROW_MQTT_PASSWORD";
        return nullptr;
    }
    if (!url.path.empty() && url.path != "/") {
        error = "--mqtt '" + urlForDisplay(settings.url) +
                "': no path is taken; give the topic with --mqtt-topic";
        return nullptr;
    }
    if (settings.qos < 0 || settings.qos > 2) {
        error = "--mqtt-qos: give 0, 1 or 2";
        return nullptr;
    }
    // An empty status topic passes, as it means none is wanted; an empty message topic is refused
    // below.
    for (const std::string* t : {&settings.topic, &settings.statusTopic}) {
        if (t->find_first_of("+#") != std::string::npos) {
            error =
                "MQTT topic '" + *t + "': '+' and '#' are for subscriptions, not for publishing";
            return nullptr;
        }
    }
    if (settings.topic.empty()) {
        error = "--mqtt-topic: give a topic, e.g. quarrow/{source}/{type}";
        return nullptr;
    }
    auto t = std::make_unique<MqttTransport>(settings, url);
    // On failure t goes out of scope, and its destructor releases whatever start had created.
    if (!t->start(error)) {
        error = "--mqtt '" + urlForDisplay(settings.url) + "': " + error;
        return nullptr;
    }
    return t;
}

}  // namespace service
}  // namespace quarrow
