#pragma once
// The address a browser view reaches its workspace's proxy at.

#include <string>
#include <string_view>

#include "platform/web_view.h"
#include "util/result.h"

namespace lumaret::workspaces {

// "http://host:port", or "socks5://[user:password@]host:port" with user and
// password percent-encoded (SOCKS5 proxies never challenge, so the
// credentials travel in the address; HTTP credentials never do). An IPv6
// host is bracketed; the port is written without leading zeros. A host or
// port that would change the address's meaning (user information, a path, a
// port that is not a number in 1..65535) is an error. Errors never quote the
// host: a user who typed "user:password@host" there would see the password
// in the log.
Result<std::string> proxy_address(const platform::ProxySpec& proxy);

// Every byte outside the unreserved characters (ASCII letters and digits,
// "-", ".", "_", "~") as "%XX" with upper-case hex digits.
std::string percent_encoded(std::string_view text);

// Whether an authentication challenge from `host` comes from the proxy:
// ASCII case and IPv6 brackets make no difference.
bool is_proxy_host(const platform::ProxySpec& proxy, std::string_view host);

}  // namespace lumaret::workspaces
