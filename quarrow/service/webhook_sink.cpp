#include <quarrow/service/webhook_sink.h>

#include <mutex>

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <quarrow/service/sink_url.h>

namespace quarrow {
namespace service {

namespace {

size_t discardBody(char*, size_t size, size_t count, void*) {
    return size * count;
}

class WebhookTransport : public SinkTransport {
  public:
    explicit WebhookTransport(const WebhookSettings& s) : m_settings(s) {
        static std::once_flag once;
        std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
        m_name = urlForDisplay(s.url);
        m_curl = curl_easy_init();
    }
    ~WebhookTransport() override {
        if (m_curl != nullptr) {
            curl_easy_cleanup(m_curl);
        }
    }

    bool ok() const { return m_curl != nullptr; }
    std::string name() const override { return m_name; }

    SendResult send(const std::vector<SinkMessage>& batch) override {
        SendResult r;
        for (const SinkMessage& m : batch) {
            std::string error;
            long status = 0;
            double retryAfter = 0.0;
            const CURLcode rc = post(m, status, retryAfter, error);
            if (rc != CURLE_OK) {
                r.status = SendStatus::kRetry;
                r.error = error;
                return r;
            }
            if (status >= 200 && status < 300) {
                ++r.delivered;
                continue;
            }
            r.error = m_name + " answered HTTP " + std::to_string(status);
            if (status == 408 || status == 429 || status >= 500) {
                r.status = SendStatus::kRetry;
                r.retryAfter = retryAfter;
            } else {
                r.status = SendStatus::kRejected;
            }
            return r;
        }
        return r;
    }

  private:
    CURLcode post(const SinkMessage& m, long& status, double& retryAfter, std::string& error) {
        curl_easy_reset(m_curl);
        char errbuf[CURL_ERROR_SIZE] = {0};
        curl_slist* headers = nullptr;
        headers = curl_slist_append(headers, "Content-Type: application/json");
        headers = curl_slist_append(headers, ("X-Quarrow-Event-Id: " + m.id).c_str());
        if (!m_settings.secret.empty()) {
            headers = curl_slist_append(
                headers,
                ("X-Quarrow-Signature: " + webhookSignature(m_settings.secret, m.body)).c_str());
        }
        curl_easy_setopt(m_curl, CURLOPT_URL, m_settings.url.c_str());
        curl_easy_setopt(m_curl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(m_curl, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(m_curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(m_curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(m_curl, CURLOPT_POST, 1L);
        curl_easy_setopt(m_curl, CURLOPT_POSTFIELDS, m.body.data());
        curl_easy_setopt(m_curl, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(m.body.size()));
        curl_easy_setopt(m_curl, CURLOPT_TIMEOUT_MS,
                         static_cast<long>(m_settings.timeout * 1000.0));
        curl_easy_setopt(m_curl, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(std::min(m_settings.timeout, 10.0) * 1000.0));
        curl_easy_setopt(m_curl, CURLOPT_USERAGENT, "quarrow");
        curl_easy_setopt(m_curl, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, &discardBody);
        if (!m_settings.caFile.empty()) {
            curl_easy_setopt(m_curl, CURLOPT_CAINFO, m_settings.caFile.c_str());
        }
        const CURLcode rc = curl_easy_perform(m_curl);
        curl_slist_free_all(headers);
        if (rc != CURLE_OK) {
            error =
                m_name + ": " + (errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc));
            return rc;
        }
        curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &status);
        curl_off_t after = 0;
        if (curl_easy_getinfo(m_curl, CURLINFO_RETRY_AFTER, &after) == CURLE_OK && after > 0) {
            retryAfter = static_cast<double>(after);
        }
        return rc;
    }

    WebhookSettings m_settings;
    std::string m_name;
    CURL* m_curl = nullptr;
};

}  // namespace

std::string webhookSignature(const std::string& key, const std::string& body) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest, &length);
    static const char hex[] = "0123456789abcdef";
    std::string out = "sha256=";
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

std::unique_ptr<SinkTransport> makeWebhookTransport(const WebhookSettings& settings,
                                                    std::string& error) {
    SinkUrl url;
    const std::string shown = urlForDisplay(settings.url);
    if (!parseSinkUrl(settings.url, url, error)) {
        error = "--webhook '" + shown + "': " + error;
        return nullptr;
    }
    if (url.scheme != "http" && url.scheme != "https") {
        error = "--webhook '" + shown + "': give an http:// or https:// URL";
        return nullptr;
    }
    if (url.hasPassword) {
        error = "--webhook '" + shown +
                "': a password in the URL is visible to every user of the machine; sign the "
                "requests with --webhook-secret-file instead";
        return nullptr;
    }
    if (!(settings.timeout > 0.0) || settings.timeout > 3600.0) {
        error = "--webhook-timeout: give seconds above 0, at most 3600";
        return nullptr;
    }
    auto t = std::make_unique<WebhookTransport>(settings);
    if (!t->ok()) {
        error = "--webhook '" + shown + "': cannot set up the HTTP client";
        return nullptr;
    }
    return t;
}

}  // namespace service
}  // namespace quarrow
