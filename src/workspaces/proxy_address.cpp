/*
 * Checks a proxy's host and port, then builds its URL from the checked pieces. The host must pass
 * a list of allowed characters, the port is printed again from its parsed number, and SOCKS5
 * credentials are percent-encoded. Both the builder and the host comparison strip IPv6 brackets
 * first, so "::1" and "[::1]" count as the same host.
 */
#include "workspaces/proxy_address.h"

#include <algorithm>

namespace lumaret::workspaces {
namespace {

// Plain ASCII ranges, independent of the locale: a byte above 0x7F is neither a digit nor a letter
// in these helpers.
bool is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}

bool is_hex_digit(unsigned char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_alnum(unsigned char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char lower(unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
}

bool bracketed(std::string_view host) {
    return host.size() >= 2 && host.front() == '[' && host.back() == ']';
}

std::string_view unbracketed(std::string_view host) {
    return bracketed(host) ? host.substr(1, host.size() - 2) : host;
}

// A name or IPv4 address, or an IPv6 address (bracketed or not). Nothing
// that would end the host part early or carry user information.
bool valid_host(std::string_view host) {
    const std::string_view bare = unbracketed(host);
    if (bare.empty()) {
        return false;
    }
    // A colon can only mean IPv6 here. "proxy:8080" therefore takes this branch and fails at the
    // "p", so a port cannot slip in with the host.
    if (bare.find(':') != std::string_view::npos) {
        // IPv4-suffixed forms ("::ffff:10.0.0.1") keep their dots.
        return std::all_of(bare.begin(), bare.end(),
                           [](unsigned char c) { return is_hex_digit(c) || c == ':' || c == '.'; });
    }
    if (bracketed(host)) {
        return false;  // brackets only ever hold an IPv6 address
    }
    return std::all_of(bare.begin(), bare.end(), [](unsigned char c) {
        return is_alnum(c) || c == '-' || c == '.' || c == '_';
    });
}

// The port's number, 0 when the text is not a port.
unsigned port_number(std::string_view port) {
    if (port.empty()) {
        return 0;
    }
    unsigned value = 0;
    for (unsigned char c : port) {
        if (!is_digit(c)) {
            return 0;
        }
        // The value is at most 65535 on entry, so this gives at most 655359 before the check
        // below. "0080" becomes 80; "0" stays 0, which the caller rejects like any other bad port.
        value = value * 10 + (c - '0');
        if (value > 65535) {
            return 0;  // also keeps a long text from overflowing
        }
    }
    return value;
}

}  // namespace

std::string percent_encoded(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // High four bits first: "@" is 0x40 and becomes "%40". The unsigned char keeps the
            // index within 0 to 15.
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

Result<std::string> proxy_address(const platform::ProxySpec& proxy) {
    if (!valid_host(proxy.host)) {
        return make_error("Invalid proxy host");
    }
    const unsigned port = port_number(proxy.port);
    if (port == 0) {
        return make_error("Invalid proxy port: it must be a number from 1 to 65535");
    }
    const std::string bare(unbracketed(proxy.host));
    // Brackets are put back whether or not the setting had them; without them the port's colon
    // would blend into the address.
    const std::string host = bare.find(':') != std::string::npos ? "[" + bare + "]" : bare;
    const std::string host_port = host + ":" + std::to_string(port);
    if (proxy.scheme == platform::ProxySpec::Scheme::Http) {
        return "http://" + host_port;
    }
    std::string user_info;
    // A password without a username is left out, and an empty password still gives "user:@".
    if (proxy.credentials && !proxy.credentials->username.empty()) {
        user_info = percent_encoded(proxy.credentials->username) + ":" +
                    percent_encoded(proxy.credentials->password) + "@";
    }
    return "socks5://" + user_info + host_port;
}

bool is_proxy_host(const platform::ProxySpec& proxy, std::string_view host) {
    const std::string_view a = unbracketed(proxy.host);
    const std::string_view b = unbracketed(host);
    // The sizes must be compared first: this form of std::equal takes no end for the second range
    // and would read past a shorter one.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](unsigned char x, unsigned char y) { return lower(x) == lower(y); });
}

}  // namespace lumaret::workspaces
