#pragma once
// One HTTPS GET at a time, for the updater. The client follows no redirects
// itself: the caller decides which targets it may go on to.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/clock.h"

namespace lumaret::platform {

struct HttpTimeouts {
    Millis resolve{10000};
    Millis connect{10000};
    Millis send{15000};
    // The longest wait for the next bytes of the response.
    Millis receive{30000};
};

struct HttpRequest {
    // An https address; the client refuses any other scheme.
    std::string url;
    std::string user_agent;
    // The transfer stops before a body longer than this is kept.
    size_t max_body = 0;
    HttpTimeouts timeouts;
    // Certificates trusted besides the system's (test deployments only).
    std::optional<std::filesystem::path> extra_ca_bundle;
    // Set from any thread to end the transfer within about a second.
    const std::atomic<bool>* cancel = nullptr;
    // The transfer ends by then however steadily data keeps arriving.
    std::optional<std::chrono::steady_clock::time_point> deadline;
};

struct HttpResponse {
    enum class Outcome {
        Ok,
        // The client could not be set up at all.
        InitFailed,
        // The address was refused before anything was sent.
        BadRequest,
        // Name resolution, connection, TLS or sending failed.
        SendFailed,
        // Connected and sent, but no response header arrived.
        NoResponse,
        // The body would pass max_body.
        TooLarge,
        Cancelled,
        // The request's deadline passed.
        TimedOut,
    };
    Outcome outcome = Outcome::Ok;
    // The library's description of a failure, for the log.
    std::string detail;
    // With Ok: the status code, 0 when none could be read.
    long status = 0;
    // With Ok and a redirect status: the absolute address it points to.
    std::string redirect_url;
    // With Ok and a 2xx status: the body (bytes). A transfer that broke off
    // after the headers keeps what arrived and sets body_incomplete.
    std::string body;
    bool body_incomplete = false;
};

class HttpClient {
  public:
    virtual ~HttpClient() = default;
    // Blocking; safe to call from several threads at once.
    virtual HttpResponse get(const HttpRequest& request) = 0;
};

}  // namespace lumaret::platform
