/*
 * Fixes the naming rules of a backup archive: which folders and files are left out, what an entry
 * is called, and which entry names may be unpacked and where they land. Exclusion looks at a
 * single folder or file name, while the entry rules look at a whole path and take both kinds of
 * slash. Checking an entry's path and working out its target are separate steps, so a name can
 * pass the first and still have no target.
 */
#include "backup/archive_format.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace lumaret::backup {
namespace {

TEST(BackupFormat, ExcludedFolderNamesAreWholeNamesInAnyCase) {
    struct Case {
        std::string name;
        bool excluded;
    };
    // Names are compared whole, so "Cache_Data" and "cache " with its trailing blank are kept
    // although "Cache" is excluded. Blanks count too: "SafeBrowsing" is excluded and "Safe
    // Browsing" is not.
    const Case cases[] = {
        {"Cache", true},
        {"Code Cache", true},
        {"GPUCache", true},
        {"DawnGraphiteCache", true},
        {"DawnWebGPUCache", true},
        {"GrShaderCache", true},
        {"ShaderCache", true},
        {"Crashpad", true},
        {"component_crx_cache", true},
        {"extensions_crx_cache", true},
        {"Speech Recognition", true},
        {"optimization_guide_hint_cache_store", true},
        {"Safe Browsing", false},
        {"SafeBrowsing", true},
        {"TEMP", true},
        // Caches a long-used WebKit or Chromium profile grows beside those.
        {"CacheStorage", true},
        {"ScriptCache", true},
        {"WebKitCache", true},
        {"MediaCache", true},
        {"Media Cache", true},
        {"DawnCache", true},
        {"GraphiteDawnCache", true},
        {"GPUPersistentCache", true},
        {"Shared Dictionary", true},
        // The session.
        {"Cache_Data", false},
        {"localstorage", false},
        {"Local Storage", false},
        {"databases", false},
        {"indexeddb", false},
        {"IndexedDB", false},
        {"serviceworkers", false},
        {"Service Worker", false},
        {"mediakeys", false},
        {"cache ", false},
        {"Default", false},
        {"storage", false},
        // Full Unicode lower-casing: KELVIN SIGN lower-cases to "k".
        {"\u212Aache", false},
        {"C\u0041CHE", true},
        {std::string("ca\xffhe"), false},  // not UTF-8: never compared
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_excluded_dir_name(c.name), c.excluded) << c.name;
    }
}

TEST(BackupFormat, ExcludedFileNamesAndTheTmpSuffix) {
    struct Case {
        std::string name;
        bool excluded;
    };
    // Lock names match whole, so "LOCK.old" is kept, while .tmp counts as an ending in any case.
    // ".tmp" by itself is excluded, and "Session.tmp.1" is kept because its ending is different.
    const Case cases[] = {
        {"LOCK", true},
        {"lockfile", true},
        {"LockFile", true},
        {"BrowserMetrics-spare.pma", true},
        {"Session.tmp", true},
        {"x.TMP", true},
        {".tmp", true},
        {"Session.tmp.1", false},
        {"LOCK.old", false},
        {"Cookies", false},
        {"cookies.sqlite-wal", false},
        {std::string("\xfe.tmp"), false},  // not UTF-8: stored
        {"Ghi chú.TMP", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_excluded_file_name(c.name), c.excluded) << c.name;
    }
}

TEST(BackupFormat, TreeEntryNameUsesForwardSlashes) {
    EXPECT_EQ(tree_entry_name("Local State"), "EBWebView/Local State");
    EXPECT_EQ(tree_entry_name("Default/Network/Cookies"), "EBWebView/Default/Network/Cookies");
    // Backslashes become forward slashes, so a path gives the same entry name whichever separator
    // it came with.
    EXPECT_EQ(tree_entry_name("Default\\Network\\Cookies"), "EBWebView/Default/Network/Cookies");
}

TEST(BackupFormat, Utf8FlagOnlyForValidNonAsciiNames) {
    EXPECT_FALSE(needs_utf8_flag("EBWebView/Local State"));
    EXPECT_TRUE(needs_utf8_flag("EBWebView/Tệp"));
    // Bytes that are not UTF-8 get no flag, since the flag would declare an encoding the name does
    // not have.
    EXPECT_FALSE(needs_utf8_flag("EBWebView/\xff\xfe"));
}

TEST(BackupFormat, SafeEntryPathsAndWhereTheyLand) {
    struct Case {
        std::string name;
        bool safe;
        std::optional<std::string> target;  // when safe
        bool tree;
    };
    // A name may step back as long as it never climbs above its start:
    // "EBWebView/./Default/../Local State" stays inside, while "EBWebView/../../x" goes one level
    // too far. "a/.." is accepted but ends at the start itself, so it has no target. The tree flag
    // goes by the first component as written, so "./EBWebView/Local State" is no tree entry
    // although it lands in the same place. The length 13 keeps the zero byte and the b after it in
    // the string.
    const Case cases[] = {
        {"EBWebView/Local State", true, "EBWebView/Local State", true},
        {"EBWebView/./Default/../Local State", true, "EBWebView/Local State", true},
        {"EBWebView\\Default\\Cookies", true, "EBWebView/Default/Cookies", true},
        {"EBWebView//Default/", true, "EBWebView/Default", true},
        {"./EBWebView/Local State", true, "EBWebView/Local State", false},
        {"ebwebview/Local State", true, "ebwebview/Local State", false},
        {"EBWebViewX/a", true, "EBWebViewX/a", false},
        {"account_meta.json", true, "account_meta.json", false},
        {"a/..", true, std::nullopt, false},
        {"../x", false, std::nullopt, false},
        {"/x", false, std::nullopt, false},
        {"\\x", false, std::nullopt, false},
        {"C:/x", false, std::nullopt, false},
        {"c:x", false, std::nullopt, false},
        {"EBWebView/../../x", false, std::nullopt, false},
        {"a/../../x", false, std::nullopt, false},
        {"EBWebView\\..\\..\\x", false, std::nullopt, false},
        {std::string("EBWebView/a\0b", 13), false, std::nullopt, false},
        {"", false, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto safe = safe_entry_path(c.name);
        ASSERT_EQ(safe.has_value(), c.safe);
        if (safe) {
            // The check hands the name back as written; dots and backslashes are resolved in
            // entry_target_path alone.
            EXPECT_EQ(safe->string(), c.name);  // not rewritten
            EXPECT_EQ(is_tree_entry(*safe), c.tree);
        }
        // Asked for refused names as well, which must give no target either.
        const auto target = entry_target_path(c.name);
        EXPECT_EQ(target ? std::optional<std::string>(target->string()) : std::nullopt, c.target);
    }
}

TEST(BackupFormat, RecordNamesCompareByComponent) {
    struct Case {
        std::string name;
        bool match;
    };
    // A trailing slash is ignored, but "./" and "x/.." are not resolved first, and case counts. A
    // record is thus found only at the top level, under its exact name.
    const Case cases[] = {
        {"account_meta.json", true},
        {"account_meta.json/", true},
        {"./account_meta.json", false},
        {"x/../account_meta.json", false},
        {"/account_meta.json", false},
        {"Account_meta.json", false},
        {"EBWebView/account_meta.json", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_named_entry(c.name, kMetadataEntry), c.match) << c.name;
    }
    // The cookie record's name goes through the same comparison.
    EXPECT_TRUE(is_named_entry("cookies_export.json", kCookiesEntry));
}

}  // namespace
}  // namespace lumaret::backup
