/*
 * Fetches one address with GET, following redirects in its own loop so that each hop passes
 * validate_update_url before a request goes out. fetch_options turns the deployment into the
 * allow-list and certificate bundle that fetch_url reads; a deadline, cancel flag or other
 * timeouts are the caller's to add. Transport failures become fixed texts through failure_text,
 * while HTTP statuses are judged in the loop.
 */
#include "updater/fetch.h"

#include <chrono>

#include "updater/url.h"
#include "util/log.h"

namespace lumaret::updater {
namespace {

using Outcome = platform::HttpResponse::Outcome;

bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string failure_text(Outcome outcome) {
    switch (outcome) {
        case Outcome::Ok:
            break;
        case Outcome::InitFailed:
            return "Could not initialize the HTTP client";
        case Outcome::BadRequest:
            return "Could not create HTTP request";
        case Outcome::SendFailed:
            return "Failed to send update request";
        case Outcome::NoResponse:
            return "Update server did not respond";
        case Outcome::TooLarge:
            return "Update response exceeded maximum allowed size";
        case Outcome::Cancelled:
            return "Update cancelled";
        case Outcome::TimedOut:
            return "Update server did not answer in time";
    }
    // Ok ends here, though fetch_url does not ask for its text; without a default label, compilers
    // can warn when a new outcome lacks one.
    return {};
}

}  // namespace

FetchOptions fetch_options(const Deployment& deployment) {
    FetchOptions options;
    options.allowed_hosts = allowed_update_hosts(deployment);
    options.extra_ca_bundle = deployment.extra_ca_bundle;
    return options;
}

Result<std::string> fetch_url(platform::HttpClient& http, std::string_view url, size_t limit,
                              const FetchOptions& options) {
    std::string address(url);
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (options.deadline) {
        // Fixed once before the first request, so redirects share one budget: with 60000 ms, a
        // redirect answered after 20 s leaves 40 s for the rest.
        deadline = std::chrono::steady_clock::now() + *options.deadline;
    }
    for (int redirects = 0;; ++redirects) {
        auto validated = validate_update_url(address, options.allowed_hosts);
        if (!validated) {
            return std::move(validated).release_error();
        }
        platform::HttpRequest request;
        // Built from the validated parts rather than the received text, so the address requested
        // is the one that was checked.
        request.url = request_address(*validated);
        request.user_agent = kUserAgent;
        request.max_body = limit;
        request.timeouts = options.timeouts;
        request.extra_ca_bundle = options.extra_ca_bundle;
        request.cancel = options.cancel;
        request.deadline = deadline;
        platform::HttpResponse response = http.get(request);

        if (response.outcome != Outcome::Ok) {
            // The user sees the fixed text; the library's reason goes here.
            log::warning(log::kUpdater, "Request to ", validated->host,
                         " failed: ", response.detail);
            return make_error(ErrorCode::Io, failure_text(response.outcome));
        }
        // A redirect status without a target falls through to the status check and is reported as
        // an error, such as HTTP 302.
        if (is_redirect(response.status) && !response.redirect_url.empty()) {
            // The counter holds the redirects already followed: five are followed, and a redirect
            // in answer to the sixth request fails.
            if (redirects == kMaxRedirects) {
                return make_error("Update server redirected too many times");
            }
            // The next round validates the target like any other address.
            address = response.redirect_url;
            continue;
        }
        // A status that could not be read counts as success, as a short
        // body is caught by the callers' own checks.
        if (response.status != 0 && (response.status < 200 || response.status > 299)) {
            return make_error("Update server returned HTTP " + std::to_string(response.status));
        }
        // A body cut short is still returned as a success, so callers must verify what they get.
        if (response.body_incomplete) {
            log::warning(log::kUpdater, "The response from ", validated->host,
                         " ended early after ", response.body.size(), " bytes: ", response.detail);
        }
        return std::move(response.body);
    }
}

}  // namespace lumaret::updater
