/*
 * Checks the text form of the two records a backup carries, the metadata object and the cookie
 * list, in both directions. Fixed builder values must produce the golden files byte for byte, and
 * reading those files must give the same values back. The table tests start from golden or
 * handwritten text, change one thing at a time, and state whether the reader accepts it. The
 * builders and the golden files therefore form one unit: changing a value in one without the other
 * breaks several tests at once.
 */
#include "backup/records.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "backup/archive_format.h"
#include "fakes/fakes.h"

namespace lumaret::backup {
namespace {

using lumaret::testing::golden_dir;
using lumaret::testing::read_file;
using nlohmann::ordered_json;

// The quotes, the tab and the Vietnamese letters make escaping and UTF-8 output visible in the
// golden text. The proxy password stays unset, which lets the password test compare against the
// same file.
BackupMetadata golden_metadata() {
    BackupMetadata m;
    m.version = 2;
    m.account_id = "0a1b2c3d4e5f";
    m.name = "Bán hàng \"Sài Gòn\"\tca 2";
    m.folder_name = "Ban hang";
    m.color = "#34C759";
    m.proxy.kind = config::ProxyKind::Socks5;
    m.proxy.host = "127.0.0.1";
    m.proxy.port = "1080";
    m.proxy.username = "nhân viên";
    m.auto_wake = true;
    m.backed_up_at = "2024-03-05 07:08:09";
    m.cookie_count = 3;
    return m;
}

// Each cookie covers a different edge. The first has quotes, a backslash, control characters and a
// four-byte UTF-8 character in its value; the second has an empty value and no optional fields;
// the third has a negative expiry time, which must survive the round trip.
std::vector<SavedCookie> golden_cookies() {
    return {
        {"zpsid", "a\"b\\c\td\n\x01\x1f é/😀", "zalo.me", "/", 1735689600, true, true, "Lax"},
        {"session", "", std::nullopt, std::nullopt, std::nullopt, false, false, std::nullopt},
        {"old", "x", "chat.zalo.me", "/api", -5, false, true, "None"},
    };
}

TEST(BackupRecords, MetadataTextMatchesTheGoldenFileAndReadsBack) {
    const std::string golden = read_file(golden_dir() / "backup_account_meta.json");
    EXPECT_EQ(metadata_to_json(golden_metadata()), golden);
    auto parsed = parse_metadata(golden);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(*parsed, golden_metadata());
}

TEST(BackupRecords, ProxyPasswordNeverEntersTheText) {
    BackupMetadata m = golden_metadata();
    m.proxy.password = "hunter2";
    const std::string text = metadata_to_json(m);
    // Equality with the file made from an account without a password rules out more than the
    // password itself: an empty or null password member would fail here too.
    EXPECT_EQ(text, read_file(golden_dir() / "backup_account_meta.json"));
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
}

TEST(BackupRecords, CookieTextMatchesTheGoldenFileAndReadsBack) {
    const std::string golden = read_file(golden_dir() / "backup_cookies_export.json");
    EXPECT_EQ(cookies_to_json(golden_cookies()), golden);
    auto parsed = parse_cookies(golden);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(*parsed, golden_cookies());
    EXPECT_EQ(cookies_to_json({}), "[]");
}

// ordered_json keeps the members in file order, so an edited copy differs from the golden text in
// the edited member alone. Parsing anew on each call keeps one case's edit out of the next.
ordered_json golden_metadata_json() {
    return ordered_json::parse(read_file(golden_dir() / "backup_account_meta.json"));
}

TEST(BackupRecords, MetadataReadingRules) {
    struct Case {
        const char* what;
        std::function<void(ordered_json&)> edit;
        bool accepted;
        // Runs on accepted input and may stay null when acceptance is all the case is about.
        std::function<void(const BackupMetadata&)> check = nullptr;
    };
    // Types are strict: a version of 2.0 is refused although it equals 2, and the port must be
    // text. Version numbers 1 and 7 both pass and are kept, so the reader does not limit itself to
    // the 2 in the golden file. Of the top-level members removed here, folder_name alone may be
    // missing, and null counts the same as missing.
    const Case cases[] = {
        {"as written", [](ordered_json&) {}, true},
        {"auto_wake missing", [](ordered_json& j) { j.erase("auto_wake"); }, false},
        {"cookie_count as a string", [](ordered_json& j) { j["cookie_count"] = "3"; }, false},
        {"cookie_count negative", [](ordered_json& j) { j["cookie_count"] = -1; }, false},
        {"backed_up_at missing", [](ordered_json& j) { j.erase("backed_up_at"); }, false},
        {"name as a number", [](ordered_json& j) { j["name"] = 5; }, false},
        {"color null", [](ordered_json& j) { j["color"] = nullptr; }, false},
        {"proxy missing", [](ordered_json& j) { j.erase("proxy"); }, false},
        {"proxy null", [](ordered_json& j) { j["proxy"] = nullptr; }, false},
        {"unknown proxy kind", [](ordered_json& j) { j["proxy"]["kind"] = "ftp"; }, false},
        {"proxy port as a number", [](ordered_json& j) { j["proxy"]["port"] = 1080; }, false},
        {"version 1", [](ordered_json& j) { j["version"] = 1; }, true,
         [](const BackupMetadata& m) { EXPECT_EQ(m.version, 1u); }},
        {"version 7", [](ordered_json& j) { j["version"] = 7; }, true,
         [](const BackupMetadata& m) { EXPECT_EQ(m.version, 7u); }},
        {"version negative", [](ordered_json& j) { j["version"] = -2; }, false},
        {"version as a float", [](ordered_json& j) { j["version"] = 2.0; }, false},
        {"folder_name null", [](ordered_json& j) { j["folder_name"] = nullptr; }, true,
         [](const BackupMetadata& m) { EXPECT_FALSE(m.folder_name); }},
        {"folder_name missing", [](ordered_json& j) { j.erase("folder_name"); }, true,
         [](const BackupMetadata& m) { EXPECT_FALSE(m.folder_name); }},
        {"extra members",
         [](ordered_json& j) {
             // The nested braces become the object {"x": [1, 2]}, because a pair that starts with
             // a string is taken as a member.
             j["future"] = {{"x", {1, 2}}};
         },
         true},
        {"proxy members missing take their defaults",
         [](ordered_json& j) { j["proxy"] = ordered_json::object(); }, true,
         [](const BackupMetadata& m) { EXPECT_EQ(m.proxy, config::ProxySettings{}); }},
        {"proxy with a password", [](ordered_json& j) { j["proxy"]["password"] = "pw"; }, true,
         [](const BackupMetadata& m) { EXPECT_EQ(m.proxy.password, "pw"); }},
        {"an array", [](ordered_json& j) { j = ordered_json::array({1}); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ordered_json j = golden_metadata_json();
        c.edit(j);
        // dump writes the float as 2.0, not 2, so the float case reaches the reader as a float.
        auto parsed = parse_metadata(j.dump(2));
        // ASSERT ends the test at the first case with the wrong outcome; the trace above names
        // that case.
        ASSERT_EQ(parsed.ok(), c.accepted) << (parsed.ok() ? "" : parsed.error());
        if (parsed.ok() && c.check) {
            c.check(*parsed);
        }
    }
}

TEST(BackupRecords, RecordBytesThatAreNotPlainJsonAreRejected) {
    const std::string golden = read_file(golden_dir() / "backup_account_meta.json");
    std::string padded = golden;
    // Trailing spaces are legal JSON, so size alone decides the first two cases. The golden file
    // must not be longer than kMaxRecordBytes, or the unsigned subtraction wraps to a huge count.
    padded.append(kMaxRecordBytes - golden.size(), ' ');
    struct Case {
        const char* what;
        std::string bytes;
        bool accepted;
    };
    // The replacement covers 3 bytes, which is "Bá" (one byte and two), and leaves the n in place.
    // For the repeated key, substr(1) drops the opening brace, so version appears twice in one
    // object; a plain nlohmann parse would accept that and keep the last value.
    const Case cases[] = {
        {"exactly the limit", padded, true},
        {"one byte over the limit", padded + " ", false},
        {"byte-order mark", "\xEF\xBB\xBF" + golden, false},
        {"invalid UTF-8 in a text", std::string(golden).replace(golden.find("Bán"), 3, "B\xff\xfe"),
         false},
        {"repeated key", "{\"version\": 2, " + golden.substr(1), false},
        {"text after the value", golden + " {}", false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_metadata(c.bytes).ok(), c.accepted) << c.what;
    }
}

TEST(BackupRecords, CookieReadingRules) {
    struct Case {
        const char* what;
        std::string text;
        bool accepted;
        // Left empty for rejected cases, where it is not compared, and for the empty list, where
        // it is the right answer.
        std::vector<SavedCookie> expected = {};
    };
    // Name alone is not enough, value is required too. Missing flags read as false and missing
    // optional fields as nullopt, while a member that is present with the wrong type fails the
    // whole list. An unknown same_site text is kept rather than mapped to a known one.
    const Case cases[] = {
        {"required members only",
         R"([{"name": "a", "value": "b"}])",
         true,
         {{"a", "b", std::nullopt, std::nullopt, std::nullopt, false, false, std::nullopt}}},
        {"same_site kept as written",
         R"([{"name": "a", "value": "b", "same_site": "Weird"}])",
         true,
         {{"a", "b", std::nullopt, std::nullopt, std::nullopt, false, false, "Weird"}}},
        {"empty list", "[]", true},
        {"value missing", R"([{"name": "a"}])", false},
        {"expires as a float", R"([{"name": "a", "value": "b", "expires_unix": 1.5}])", false},
        {"expires as a text", R"([{"name": "a", "value": "b", "expires_unix": "5"}])", false},
        {"flag as a text", R"([{"name": "a", "value": "b", "secure": "yes"}])", false},
        {"element not an object", R"([["a", "b"]])", false},
        {"an object", R"({"name": "a", "value": "b"})", false},
        {"extra members",
         R"([{"name": "a", "value": "b", "priority": "High"}])",
         true,
         {{"a", "b", std::nullopt, std::nullopt, std::nullopt, false, false, std::nullopt}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto parsed = parse_cookies(c.text);
        ASSERT_EQ(parsed.ok(), c.accepted) << (parsed.ok() ? "" : parsed.error());
        if (parsed.ok()) {
            EXPECT_EQ(*parsed, c.expected);
        }
    }
}

TEST(BackupRecords, LargeCookieListIsRejectedAsAWhole) {
    // The golden test reads this same cookie without error, so its content cannot be the reason
    // for the rejection. The text has to pass 3 MiB, 3145728 bytes, which takes about 105 bytes
    // for each of the 30000 copies; the assertion below guards that if the cookie text ever gets
    // shorter.
    std::vector<SavedCookie> many(30000, golden_cookies()[0]);
    const std::string text = cookies_to_json(many);
    ASSERT_GT(text.size(), size_t{3} << 20);
    EXPECT_FALSE(parse_cookies(text).ok());
}

}  // namespace
}  // namespace lumaret::backup
