#include "platform/gtk/http_client.h"

// The library is reached through pointers (Curl below), so the macros that
// check setopt's argument types must not stand in for its name.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "util/log.h"

namespace lumaret::platform {
namespace {

using SteadyClock = std::chrono::steady_clock;
using Outcome = HttpResponse::Outcome;

// libcurl is loaded at the first request rather than with the program: it
// and the libraries it brings cost every start several milliseconds of
// symbol lookups, while only the update check, seconds later, uses it.
struct Curl {
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_setopt) easy_setopt = nullptr;
    decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&::curl_easy_perform) easy_perform = nullptr;
    decltype(&::curl_easy_strerror) easy_strerror = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    std::string error;  // why it cannot be used; empty when it can
};

template <typename F>
bool find_symbol(void* library, const char* name, F& out) {
    out = reinterpret_cast<F>(dlsym(library, name));
    return out != nullptr;
}

Curl load_curl(const std::string& name) {
    Curl api;
    // The OpenSSL build (Debian's libcurl4): the extra CA is added to an
    // OpenSSL context.
    void* library = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* why = dlerror();
        api.error = why != nullptr ? why : name + " could not be loaded";
    } else {
        decltype(&::curl_global_init) global_init = nullptr;
        if (!find_symbol(library, "curl_global_init", global_init) ||
            !find_symbol(library, "curl_easy_init", api.easy_init) ||
            !find_symbol(library, "curl_easy_setopt", api.easy_setopt) ||
            !find_symbol(library, "curl_easy_getinfo", api.easy_getinfo) ||
            !find_symbol(library, "curl_easy_perform", api.easy_perform) ||
            !find_symbol(library, "curl_easy_strerror", api.easy_strerror) ||
            !find_symbol(library, "curl_easy_cleanup", api.easy_cleanup)) {
            api.error = name + " lacks a function this program calls";
        } else if (global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            api.error = "curl_global_init failed";
        }
        // Kept loaded for the rest of the run, as a linked library would be.
    }
    if (!api.error.empty()) {
        log::error(log::kPlatform, "Updates cannot be checked: ", api.error);
    }
    return api;
}

struct Transfer {
    const HttpRequest& request;
    const Curl& api;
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
        t.api.easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
        // Only a success's body is used; a redirect or an error is decided
        // by its status alone.
        if (status < 200 || status > 299) {
            t.stopped_for_status = true;
            return kStop;
        }
        curl_off_t announced = -1;
        t.api.easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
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
        t.api.easy_getinfo(t.curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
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
    explicit CurlHttpClient(std::string library) : library_(std::move(library)) {}
    CurlHttpClient(const CurlHttpClient&) = delete;
    CurlHttpClient& operator=(const CurlHttpClient&) = delete;

    HttpResponse get(const HttpRequest& request) override {
        HttpResponse response;
        // Loaded once, by whichever thread asks first.
        std::call_once(loaded_, [this] { api_ = load_curl(library_); });
        const Curl& api = api_;
        if (!api.error.empty()) {
            response.outcome = Outcome::InitFailed;
            response.detail = api.error;
            return response;
        }
        std::unique_ptr<CURL, decltype(api.easy_cleanup)> curl(api.easy_init(), api.easy_cleanup);
        if (!curl) {
            response.outcome = Outcome::InitFailed;
            response.detail = "curl_easy_init failed";
            return response;
        }
        Transfer t{request, api, curl.get()};
        char error[CURL_ERROR_SIZE] = {};
        CURL* c = curl.get();
        bool set = api.easy_setopt(c, CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
                   api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK;
        if (!set) {
            response.outcome = Outcome::BadRequest;
            response.detail = "the address or scheme was refused";
            return response;
        }
        api.easy_setopt(c, CURLOPT_ERRORBUFFER, error);
        api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        // A cancelled transfer must not wait for a name lookup that hangs.
        api.easy_setopt(c, CURLOPT_QUICK_EXIT, 1L);
        api.easy_setopt(c, CURLOPT_HTTPGET, 1L);
        api.easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());
        // The caller decides where a redirect may lead.
        api.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
        // The path goes out as the manifest wrote it.
        api.easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
        // libcurl's connect phase covers name resolution and the TLS
        // handshake; a GET's request fits in the socket buffer, so sending
        // has nothing left to wait for.
        api.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                        to_ms(request.timeouts.resolve) + to_ms(request.timeouts.connect));
        api.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        api.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
        if (request.extra_ca_bundle) {
            api.easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, add_extra_ca);
            api.easy_setopt(c, CURLOPT_SSL_CTX_DATA, &*request.extra_ca_bundle);
        }
        api.easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
        api.easy_setopt(c, CURLOPT_HEADERDATA, &t);
        api.easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
        api.easy_setopt(c, CURLOPT_WRITEDATA, &t);
        api.easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        api.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
        api.easy_setopt(c, CURLOPT_XFERINFODATA, &t);

        const CURLcode rc = api.easy_perform(c);
        api.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
        response.detail = error[0] != '\0' ? error : api.easy_strerror(rc);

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
            if (api.easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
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
    std::string library_;
    std::once_flag loaded_;
    Curl api_;
};

}  // namespace

std::unique_ptr<HttpClient> make_curl_http_client(const char* library) {
    return std::make_unique<CurlHttpClient>(library);
}

}  // namespace lumaret::platform
