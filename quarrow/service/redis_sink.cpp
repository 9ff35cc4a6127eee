/*
 * Appends batches of messages to Redis streams through hiredis, one XADD per message. The commands
 * of a batch are queued together and their replies then read in the same order, so the reply's
 * position tells which message it belongs to. The connection is opened by the first send, dropped
 * on a connection error and opened again by the next send. There is no locking, so calls on one
 * transport must not overlap.
 */
#include <quarrow/service/redis_sink.h>

#include <sys/time.h>

#include <cstdlib>

#include <hiredis/hiredis.h>

#include <quarrow/service/sink_url.h>

namespace quarrow {
namespace service {

namespace {

std::string replaceAll(std::string text, const std::string& key, const std::string& value) {
    // Continues behind the inserted text, so a value holding the key is not expanded again. The
    // key must not be empty, or the loop would not end.
    for (size_t at = text.find(key); at != std::string::npos;
         at = text.find(key, at + value.size())) {
        text.replace(at, key.size(), value);
    }
    return text;
}

timeval toTimeval(double seconds) {
    timeval tv;
    tv.tv_sec = static_cast<time_t>(seconds);
    // The fraction left after the whole seconds becomes microseconds: 2.5 gives tv_sec 2 and
    // tv_usec 500000.
    tv.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(tv.tv_sec)) * 1e6);
    return tv;
}

// Errors that pass: Redis loading, busy, failing over or out of memory.
bool transientError(const std::string& text) {
    for (const char* prefix : {"LOADING", "BUSY", "MASTERDOWN", "TRYAGAIN", "OOM", "CLUSTERDOWN"}) {
        // Searching backwards from position 0 can match only at the start, where Redis puts its
        // error code. A text beginning with OOM passes as transient, while one beginning with
        // WRONGTYPE does not and leads to kRejected.
        if (text.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

class RedisTransport : public SinkTransport {
  public:
    RedisTransport(const RedisSettings& s, const SinkUrl& url, int db)
        : m_settings(s),
          m_host(url.host),
          m_port(url.port != 0 ? url.port : 6379),
          m_user(url.user),
          m_db(db) {
        m_name = "redis://" + m_host + ":" + std::to_string(m_port) +
                 (db != 0 ? "/" + std::to_string(db) : "");
    }
    ~RedisTransport() override { disconnect(); }

    std::string name() const override { return m_name; }

    // r.delivered counts the messages accepted before the first error. On an error reply it is the
    // index of the message that failed, and the status says whether a retry may help.
    SendResult send(const std::vector<SinkMessage>& batch) override {
        SendResult r;
        std::string error;
        // A non-null m_ctx means a connection that is also logged in and on the right database,
        // since connect clears it on each failure.
        if (m_ctx == nullptr && !connect(error)) {
            r.status = SendStatus::kRetry;
            r.error = error;
            return r;
        }
        const std::string maxLen = std::to_string(m_settings.maxLen);
        for (const SinkMessage& m : batch) {
            const std::string key =
                replaceAll(replaceAll(m_settings.stream, "{source}", topicPart(m.source)), "{type}",
                           topicPart(m.type));
            std::vector<const char*> argv;
            std::vector<size_t> lens;
            // Stores pointers only, so each string passed in must live until the command is
            // appended. The separate lengths let a body contain zero bytes.
            auto add = [&](const std::string& s) {
                argv.push_back(s.data());
                lens.push_back(s.size());
            };
            // Named strings rather than literals in the calls: a literal would become a temporary
            // that is gone before the append reads its pointer.
            const std::string xadd = "XADD", maxlen = "MAXLEN", approx = "~", star = "*";
            const std::string fId = "id", fSource = "source", fType = "type", fData = "data";
            add(xadd);
            add(key);
            // With ~ Redis trims roughly, which is cheaper than an exact cut, and may keep
            // somewhat more than maxLen entries. At 0 the three arguments are left out and the
            // stream is not trimmed, leaving 11 arguments instead of 14.
            if (m_settings.maxLen > 0) {
                add(maxlen);
                add(approx);
                add(maxLen);
            }
            // The star lets Redis assign the entry id; the message's own id travels as the field
            // "id".
            add(star);
            add(fId);
            add(m.id);
            add(fSource);
            add(m.source);
            add(fType);
            add(m.type);
            add(fData);
            add(m.body);
            // hiredis formats the command into its output buffer here, so argv and the strings may
            // go at the end of the iteration. The first redisGetReply below writes the buffer out.
            redisAppendCommandArgv(m_ctx, static_cast<int>(argv.size()), argv.data(), lens.data());
        }
        // One reply is read for each command even after an error; one left unread would be taken
        // for the answer to a command of the next batch.
        for (size_t i = 0; i < batch.size(); ++i) {
            void* reply = nullptr;
            // A hiredis context cannot be used again after such an error, so it is dropped. The
            // error text is copied first because it lives inside the context.
            if (redisGetReply(m_ctx, &reply) != REDIS_OK || reply == nullptr) {
                r.status = SendStatus::kRetry;
                r.error = m_name + ": " + (m_ctx->errstr[0] != '\0' ? m_ctx->errstr : "no answer");
                disconnect();
                return r;
            }
            auto* rep = static_cast<redisReply*>(reply);
            const bool isError = rep->type == REDIS_REPLY_ERROR;
            // Copied with its length before the reply that owns it is freed.
            const std::string text = isError ? std::string(rep->str, rep->len) : "";
            freeReplyObject(rep);
            if (!isError) {
                // Only an unbroken run from the front counts: success, error, success leaves
                // delivered at 1.
                if (r.status == SendStatus::kDelivered && r.delivered == i) {
                    ++r.delivered;
                }
                continue;
            }
            // True for the first error only. delivered stays behind i from then on, so later
            // errors do not replace the status or the text.
            if (r.delivered == i) {
                r.status = transientError(text) ? SendStatus::kRetry : SendStatus::kRejected;
                r.error = m_name + ": " + text;
            }
        }
        return r;
    }

    void close() override { disconnect(); }

  private:
    // Login and database belong to the connection, so both are sent again on each reconnect. On
    // false m_ctx is null again.
    bool connect(std::string& error) {
        m_ctx = redisConnectWithTimeout(m_host.c_str(), m_port, toTimeval(m_settings.timeout));
        // hiredis reports most failures in a non-null context, which carries the message and still
        // has to be freed.
        if (m_ctx == nullptr || m_ctx->err != 0) {
            error = m_name + ": " + (m_ctx != nullptr ? m_ctx->errstr : "cannot connect");
            disconnect();
            return false;
        }
        // The timeout given at connect covers only the connecting; this one bounds the commands
        // and replies that follow.
        redisSetTimeout(m_ctx, toTimeval(m_settings.timeout));
        if (!m_settings.password.empty()) {
            // hiredis passes each %s as one argument, so a password with spaces is not split.
            // Without a password no AUTH is sent, even if the URL names a user.
            redisReply* rep =
                m_user.empty()
                    ? static_cast<redisReply*>(
                          redisCommand(m_ctx, "AUTH %s", m_settings.password.c_str()))
                    : static_cast<redisReply*>(redisCommand(m_ctx, "AUTH %s %s", m_user.c_str(),
                                                            m_settings.password.c_str()));
            if (!checkReply(rep, "AUTH", error)) {
                return false;
            }
        }
        if (m_db != 0) {
            auto* rep = static_cast<redisReply*>(redisCommand(m_ctx, "SELECT %d", m_db));
            if (!checkReply(rep, "SELECT", error)) {
                return false;
            }
        }
        return true;
    }

    // Takes ownership of rep and frees it in both cases. A null rep means the command got no reply
    // at all. On failure it also disconnects, so connect can simply return.
    bool checkReply(redisReply* rep, const char* what, std::string& error) {
        if (rep == nullptr || rep->type == REDIS_REPLY_ERROR) {
            error = m_name + ": " + what + " failed" +
                    (rep != nullptr ? std::string(": ") + std::string(rep->str, rep->len) : "");
            if (rep != nullptr) {
                freeReplyObject(rep);
            }
            disconnect();
            return false;
        }
        freeReplyObject(rep);
        return true;
    }

    void disconnect() {
        if (m_ctx != nullptr) {
            redisFree(m_ctx);
            m_ctx = nullptr;
        }
    }

    RedisSettings m_settings;
    std::string m_host;
    int m_port;
    std::string m_user;
    int m_db;
    std::string m_name;
    // Owned here; null while not connected.
    redisContext* m_ctx = nullptr;
};

}  // namespace

// Checks the settings without contacting the server, so an unreachable Redis shows up as kRetry
// from the first send.
std::unique_ptr<SinkTransport> makeRedisTransport(const RedisSettings& settings,
                                                  std::string& error) {
    SinkUrl url;
    const std::string shown = urlForDisplay(settings.url);
    if (!parseSinkUrl(settings.url, url, error)) {
        error = "--redis '" + shown + "': " + error;
        return nullptr;
    }
    if (url.scheme != "redis") {
        error = "--redis '" + shown + "': give redis://host[:port][/db]";
        return nullptr;
    }
    if (url.hasPassword) {
        error = "--redis '" + shown +
                "': a password in the URL is visible to every user of the machine; give it in a "
                "file (--redis-password-file) or QUARROW_REDIS_PASSWORD";
        return nullptr;
    }
    int db = 0;
    if (!url.path.empty() && url.path != "/") {
        const std::string d = url.path.substr(1);
        char* end = nullptr;
        const long v = std::strtol(d.c_str(), &end, 10);
        // The whole rest of the path must be a number: /3 gives 3, while /3x is refused because
        // parsing stops at the x. A number too large for long comes back as the largest long and
        // fails the upper bound, so the cast to int below fits.
        if (d.empty() || *end != '\0' || v < 0 || v > 1000000) {
            error = "--redis '" + shown + "': the path is the database number (redis://host/0)";
            return nullptr;
        }
        db = static_cast<int>(v);
    }
    if (settings.stream.empty()) {
        error = "--redis-stream: give a stream key, e.g. quarrow:events";
        return nullptr;
    }
    if (settings.maxLen < 0) {
        error = "--redis-maxlen: give a length from 0 up (0: no trimming)";
        return nullptr;
    }
    return std::make_unique<RedisTransport>(settings, url, db);
}

}  // namespace service
}  // namespace quarrow
