/*
 * Creates workspace records, judges proxy settings and turns free-form names into usable folder
 * names. Text passes through valid_utf8 before the platform helpers or the character decoder see
 * it, because both work on well-formed sequences. A folder name is cleaned of forbidden
 * characters, trimmed, cut to length and then checked against device names, and the folder path is
 * derived from that result. The functions keep no shared state and touch no files.
 */
#include "config/model.h"

#include <openssl/rand.h>

#include <chrono>
#include <cstdint>
#include <random>

#include "platform/text.h"
#include "util/hex.h"

namespace lumaret::config {
namespace {

constexpr std::string_view kDefaultFolderName = "Workspace";

// The text helpers expect valid UTF-8; names normally are, but a stray byte
// must not make them misbehave.
std::string valid_utf8(std::string_view text) {
    if (platform::text::is_valid_utf8(text)) {
        return std::string(text);
    }
    return platform::text::make_valid_utf8(text);
}

// Fills `out` completely either way: RAND_bytes reports success with 1, and any other result falls
// through to the seeded engine.
void random_bytes(uint8_t* out, size_t size) {
    if (RAND_bytes(out, static_cast<int>(size)) == 1) {
        return;
    }
    // OpenSSL's generator should never fail; if it does, a weaker source still
    // gives distinct ids, which is all an id needs.
    uint64_t seed =
        static_cast<uint64_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count());
    // The random device may throw where no entropy source exists; the seed then stays the clock
    // value alone.
    try {
        std::random_device device;
        seed ^= (static_cast<uint64_t>(device()) << 32) ^ device();
    } catch (...) {
    }
    std::mt19937_64 engine(seed);
    for (size_t i = 0; i < size; ++i) {
        out[i] = static_cast<uint8_t>(engine());
    }
}

// 32 lowercase hex digits of a random version-4 UUID, without hyphens.
std::string uuid_v4_hex() {
    uint8_t bytes[16];
    random_bytes(bytes, sizeof bytes);
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return to_hex(bytes);
}

// Length of the UTF-8 sequence that starts with `lead` (input is valid UTF-8).
size_t sequence_length(unsigned char lead) {
    // The lead byte's high bits give the length: 0xC3 matches 110xxxxx, so two bytes. The last
    // return takes whatever remains as four, which holds only for valid input.
    if (lead < 0x80) {
        return 1;
    }
    if ((lead & 0xE0) == 0xC0) {
        return 2;
    }
    if ((lead & 0xF0) == 0xE0) {
        return 3;
    }
    return 4;
}

// Joins the payload bits of one whole sequence, six from each continuation byte. For C3 A9 that is
// (0x03 << 6) | 0x29 = 0xE9, "é".
char32_t decode(std::string_view seq) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(seq[i]); };
    switch (seq.size()) {
        case 1:
            return byte(0);
        case 2:
            return (char32_t{byte(0) & 0x1Fu} << 6) | (byte(1) & 0x3Fu);
        case 3:
            return (char32_t{byte(0) & 0x0Fu} << 12) | (char32_t{byte(1) & 0x3Fu} << 6) |
                   (byte(2) & 0x3Fu);
        default:
            return (char32_t{byte(0) & 0x07u} << 18) | (char32_t{byte(1) & 0x3Fu} << 12) |
                   (char32_t{byte(2) & 0x3Fu} << 6) | (byte(3) & 0x3Fu);
    }
}

// Refuses both control ranges, below 0x20 and 0x7F to 0x9F, and the punctuation Windows does not
// allow in file names.
bool is_forbidden(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
        return true;
    }
    switch (c) {
        case U'"':
        case U'*':
        case U'/':
        case U':':
        case U'<':
        case U'>':
        case U'?':
        case U'\\':
        case U'|':
            return true;
        default:
            return false;
    }
}

// Expects upper case and a name without extension. "COM1" matches, while "COM0" and "COM10" do
// not.
bool is_device_name(std::string_view upper) {
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") {
        return true;
    }
    if (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT"))) {
        return upper[3] >= '1' && upper[3] <= '9';
    }
    return false;
}

}  // namespace

std::string_view palette_color(size_t index) {
    // Wraps round, so with eight colours index 8 gives the first one again.
    return kPalette[index % kPalette.size()];
}

std::string_view proxy_kind_name(ProxyKind kind) {
    switch (kind) {
        case ProxyKind::Http:
            return "http";
        case ProxyKind::Socks5:
            return "socks5";
        case ProxyKind::None:
            break;
    }
    return "none";
}

// The match is exact and case-sensitive: "HTTP" gives no value rather than falling back to None.
std::optional<ProxyKind> parse_proxy_kind(std::string_view name) {
    if (name == "none") {
        return ProxyKind::None;
    }
    if (name == "http") {
        return ProxyKind::Http;
    }
    if (name == "socks5") {
        return ProxyKind::Socks5;
    }
    return std::nullopt;
}

AccountProfile new_account(std::string name, size_t palette_index) {
    AccountProfile account;
    // Twelve digits are the first six bytes, ahead of the fixed version and variant bits, so all
    // 48 bits are random.
    account.id = uuid_v4_hex().substr(0, 12);
    // Must come before the next line, which moves `name` away.
    account.folder_name = sanitize_folder_name(name);
    account.name = std::move(name);
    account.color = std::string(palette_color(palette_index));
    return account;
}

AppConfig default_config() {
    AppConfig config;
    config.accounts.push_back(new_account("Workspace 1", 0));
    config.active_account_id = config.accounts.front().id;
    return config;
}

// Only asks whether host and port are non-blank; the port's digits and range are checked by
// proxy_problem.
bool is_proxy_active(const ProxySettings& proxy) {
    if (proxy.kind == ProxyKind::None) {
        return false;
    }
    return !platform::text::strip_white(valid_utf8(proxy.host)).empty() &&
           !platform::text::strip_white(valid_utf8(proxy.port)).empty();
}

std::optional<ProxyProblem> proxy_problem(const ProxySettings& proxy) {
    if (proxy.kind == ProxyKind::None) {
        return std::nullopt;
    }
    if (platform::text::strip_white(valid_utf8(proxy.host)).empty()) {
        return ProxyProblem::MissingHost;
    }
    const std::string port = platform::text::strip_white(valid_utf8(proxy.port));
    // The length and digit checks come first so that std::stoi can neither throw nor overflow: the
    // largest value to reach it is 99999. "00080" passes as 80.
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos) {
        return ProxyProblem::BadPort;
    }
    const int number = std::stoi(port);
    if (number < 1 || number > 65535) {
        return ProxyProblem::BadPort;
    }
    return std::nullopt;
}

ProxySettings edited_proxy(const ProxySettings& before, ProxySettings edited) {
    // An empty password still counts as present, so clearing the field also lets go of the locked
    // one.
    if (!edited.password && !edited.locked_password) {
        edited.locked_password = before.locked_password;
    }
    return edited;
}

std::string sanitize_folder_name(std::string_view name) {
    const std::string text = valid_utf8(name);

    std::string replaced;
    replaced.reserve(text.size());
    // Steps by whole characters, so a forbidden one becomes a single "_" however many bytes it
    // had: "a/b:c" gives "a_b_c".
    for (size_t i = 0; i < text.size();) {
        size_t len = sequence_length(static_cast<unsigned char>(text[i]));
        std::string_view seq(text.data() + i, len);
        if (is_forbidden(decode(seq))) {
            replaced.push_back('_');
        } else {
            replaced.append(seq);
        }
        i += len;
    }

    std::string stripped = platform::text::strip_white(replaced);
    size_t first = stripped.find_first_not_of(". ");
    // Nothing but dots and spaces is left, as with "..", which would otherwise name the parent
    // folder.
    if (first == std::string::npos) {
        return std::string(kDefaultFolderName);
    }
    size_t last = stripped.find_last_not_of(". ");
    // Cut before the device-name check: a cut may leave a bare device name.
    stripped = fit_folder_name(stripped.substr(first, last - first + 1), kMaxFolderNameBytes);

    // The device name counts even with an extension: " .CON.txt. " is trimmed to "CON.txt", its
    // stem is "CON", and the result is "Workspace_CON.txt". The prefix adds ten bytes, hence the
    // second fit.
    std::string stem = stripped.substr(0, stripped.find('.'));
    if (is_device_name(platform::text::to_upper(stem))) {
        return fit_folder_name(std::string(kDefaultFolderName) + "_" + stripped,
                               kMaxFolderNameBytes);
    }
    return stripped;
}

std::string fit_folder_name(std::string_view name, size_t limit) {
    if (name.size() <= limit) {
        return std::string(name);
    }
    // name[end] is the first byte dropped; it exists because the name is longer than the limit. If
    // it continues a character, the cut moves back to that character's start: "abcé" with limit 4
    // becomes "abc".
    size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) {
        --end;  // inside a character
    }
    std::string text = valid_utf8(name.substr(0, end));
    // Until nothing more goes: dropping a "." may bare white space before it.
    for (;;) {
        std::string trimmed = platform::text::strip_white(text);
        const size_t last = trimmed.find_last_not_of(". ");
        trimmed.resize(last == std::string::npos ? 0 : last + 1);
        if (trimmed == text) {
            break;
        }
        text = std::move(trimmed);
    }
    return text.empty() ? std::string(kDefaultFolderName) : text;
}

std::string account_folder(const AccountProfile& account) {
    // A stored folder name is sanitised again, since the file may have been edited by hand: "../x"
    // becomes "_x" and stays a single path component under "profiles".
    return sanitize_folder_name(account.folder_name ? *account.folder_name : account.name);
}

std::filesystem::path profile_dir(const std::filesystem::path& data_folder,
                                  const AccountProfile& account) {
    return data_folder / "profiles" / account_folder(account);
}

std::string fold_case(std::string_view text) {
    return platform::text::to_lower(valid_utf8(text));
}

}  // namespace lumaret::config
