#include "platform/gtk/http_client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <string>

namespace lumaret::platform {
namespace {

using SteadyClock = std::chrono::steady_clock;
using Outcome = HttpResponse::Outcome;

struct Transfer {
    const HttpRequest& request;
    CURL* curl;
    std::string body{};
    bool checked_status = false;
    bool stopped_for_status = false;
    bool too_large = false;
    bool cancelled = false;
    bool receive_timed_out = false;
    bool deadline_passed = false;
    // The request has gone out; from here the receive timeout counts.
    bool sent = false;
    SteadyClock::time_point last_activity{};
};

// Stops a transfer from inside a write callback.
constexpr size_t kStop = 0;

size_t on_header(char*, size_t size, size_t count, void* user) {
    static_cast<Transfer*>(user)->last_activity = SteadyClock::now();
    return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t length = size * count;
    t.last_activity = SteadyClock::now();
    if (!t.checked_status) {
        t.checked_status = true;
        long status = 0;
        curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
        // Only a success's body is used; a redirect or an error is decided
        // by its status alone.
        if (status < 200 || status > 299) {
            t.stopped_for_status = true;
            return kStop;
        }
        curl_off_t announced = -1;
        curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        if (announced > 0 && static_cast<uint64_t>(announced) > t.request.max_body) {
            t.too_large = true;
            return kStop;
        }
        // Room for exactly the announced body, rather than a doubling
        // buffer that could hold up to twice the limit.
        if (announced > 0) {
            t.body.reserve(static_cast<size_t>(announced));
        }
    }
    // Checked before the chunk is kept: the limit itself is fine, one byte
    // more is not.
    if (length > t.request.max_body - t.body.size()) {
        t.too_large = true;
        return kStop;
    }
    t.body.append(data, length);
    return length;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& t = *static_cast<Transfer*>(user);
    if (t.request.cancel != nullptr && t.request.cancel->load()) {
        t.cancelled = true;
        return 1;
    }
    const auto now = SteadyClock::now();
    // Each byte of a trickle resets the receive timeout; this does not.
    if (t.request.deadline && now >= *t.request.deadline) {
        t.deadline_passed = true;
        return 1;
    }
    if (!t.sent) {
        // Until the request is sent the connect timeout governs.
        curl_off_t pretransfer = 0;
        curl_easy_getinfo(t.curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
        if (pretransfer > 0) {
            t.sent = true;
            t.last_activity = now;
        }
        return 0;
    }
    if (now - t.last_activity > t.request.timeouts.receive) {
        t.receive_timed_out = true;
        return 1;
    }
    return 0;
}

CURLcode add_extra_ca(CURL*, void* ssl_ctx, void* user) {
    const auto* bundle = static_cast<const std::filesystem::path*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    if (store == nullptr || X509_STORE_load_file(store, bundle->c_str()) != 1) {
        return CURLE_SSL_CACERT_BADFILE;
    }
    return CURLE_OK;
}

long to_ms(Millis m) {
    return static_cast<long>(m.count());
}

class CurlHttpClient final : public HttpClient {
  public:
    CurlHttpClient() : ready_(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK) {}
    ~CurlHttpClient() override {
        if (ready_) {
            curl_global_cleanup();
        }
    }
    CurlHttpClient(const CurlHttpClient&) = delete;
    CurlHttpClient& operator=(const CurlHttpClient&) = delete;

    HttpResponse get(const HttpRequest& request) override {
        HttpResponse response;
        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(
            ready_ ? curl_easy_init() : nullptr, &curl_easy_cleanup);
        if (!curl) {
            response.outcome = Outcome::InitFailed;
            response.detail = "curl_easy_init failed";
            return response;
        }
        Transfer t{request, curl.get()};
        char error[CURL_ERROR_SIZE] = {};
        CURL* c = curl.get();
        bool set = curl_easy_setopt(c, CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
                   curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK;
        if (!set) {
            response.outcome = Outcome::BadRequest;
            response.detail = "the address or scheme was refused";
            return response;
        }
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        // A cancelled transfer must not wait for a name lookup that hangs.
        curl_easy_setopt(c, CURLOPT_QUICK_EXIT, 1L);
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());
        // The caller decides where a redirect may lead.
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
        // The path goes out as the manifest wrote it.
        curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
        // libcurl's connect phase covers name resolution and the TLS
        // handshake; a GET's request fits in the socket buffer, so sending
        // has nothing left to wait for.
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                         to_ms(request.timeouts.resolve) + to_ms(request.timeouts.connect));
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
        if (request.extra_ca_bundle) {
            curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, add_extra_ca);
            curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &*request.extra_ca_bundle);
        }
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

        const CURLcode rc = curl_easy_perform(c);
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
        response.detail = error[0] != '\0' ? error : curl_easy_strerror(rc);

        if (t.cancelled) {
            response.outcome = Outcome::Cancelled;
            response.detail = "cancelled";
        } else if (t.deadline_passed) {
            response.outcome = Outcome::TimedOut;
            response.detail =
                "the deadline passed after " + std::to_string(t.body.size()) + " bytes of the body";
        } else if (t.too_large) {
            response.outcome = Outcome::TooLarge;
            response.detail = "more than " + std::to_string(request.max_body) + " bytes";
        } else if (rc == CURLE_OK || t.stopped_for_status || response.status != 0) {
            // Headers arrived: whatever broke off later only shortens the body.
            response.outcome = Outcome::Ok;
            response.body_incomplete = rc != CURLE_OK && !t.stopped_for_status;
            if (t.receive_timed_out) {
                response.detail =
                    "no data for " + std::to_string(to_ms(request.timeouts.receive)) + " ms";
            }
            char* location = nullptr;
            if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
                location != nullptr) {
                response.redirect_url = location;
            }
            response.body = std::move(t.body);
        } else if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) {
            response.outcome = Outcome::BadRequest;
        } else if (t.sent) {
            response.outcome = Outcome::NoResponse;
            if (t.receive_timed_out) {
                response.detail =
                    "no response for " + std::to_string(to_ms(request.timeouts.receive)) + " ms";
            }
        } else {
            response.outcome = Outcome::SendFailed;
        }
        return response;
    }

  private:
    bool ready_;
};

}  // namespace

std::unique_ptr<HttpClient> make_curl_http_client() {
    return std::make_unique<CurlHttpClient>();
}

}  // namespace lumaret::platform
