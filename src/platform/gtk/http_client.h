#pragma once
// The libcurl (OpenSSL) implementation of HttpClient.

#include <memory>
#include <string>

#include "platform/http.h"

namespace lumaret::platform {

// Loads `library` (the OpenSSL build of libcurl) and sets it up at the
// first request, on whichever thread makes it; a library that cannot be
// loaded makes every request fail with InitFailed and the loader's reason.
std::unique_ptr<HttpClient> make_curl_http_client(const char* library = "libcurl.so.4");

}  // namespace lumaret::platform
