#pragma once
// The libcurl (OpenSSL) implementation of HttpClient.

#include <memory>

#include "platform/http.h"

namespace lumaret::platform {

// Sets libcurl up for the process; make one at start-up, on the UI thread.
std::unique_ptr<HttpClient> make_curl_http_client();

}  // namespace lumaret::platform
