// The name a download is saved under.

#include "workspaces/download_name.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace lumaret::workspaces {
namespace {

TEST(DownloadNameTest, SuggestedNamesAreMadeSafeForOneFolder) {
    struct Case {
        std::string suggested;
        std::string expected;
    };
    // Only the part after the last slash or backslash is kept, then dots and spaces at the ends
    // go; if nothing is left, as with "dir/" or "..", the default name is used. A tab becomes a
    // space, while control characters and invalid UTF-8 become one "_" per byte, so the two-byte
    // C1 control gives "__". The NUL case passes its length, 12, because a plain literal would end
    // at the NUL.
    const std::vector<Case> cases = {
        {"report.pdf", "report.pdf"},
        {"Ảnh chụp màn hình.png", "Ảnh chụp màn hình.png"},
        {"../../x", "x"},
        {"/etc/passwd", "passwd"},
        {"..\\..\\windows\\evil.exe", "evil.exe"},
        {"dir/", kDefaultDownloadName},
        {".bashrc", "bashrc"},
        {"...hidden", "hidden"},
        {" .profile ", "profile"},
        {".", kDefaultDownloadName},
        {"..", kDefaultDownloadName},
        {"", kDefaultDownloadName},
        {"   ", kDefaultDownloadName},
        {"a\nb.txt", "a_b.txt"},
        {"a\rb\x01"
         "c\x7f.txt",
         "a_b_c_.txt"},
        {"tab\there.txt", "tab here.txt"},
        {std::string("nul\0byte.txt", 12), "nul_byte.txt"},
        {"bad\xff\xfeutf8.txt", "bad__utf8.txt"},
        {"over\xc0\xaflong.txt", "over__long.txt"},
        {"c1\xc2\x85line.txt", "c1__line.txt"},
        {"name.", "name"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(safe_download_name(c.suggested), c.expected) << "suggested: " << c.suggested;
    }
}

TEST(DownloadNameTest, LongNamesAreCutAtACharacterAndKeepTheirExtension) {
    struct Case {
        std::string suggested;
        std::string extension;  // what the result ends with
    };
    const std::string vietnamese = "ữ";  // three bytes
    std::string long_vi;
    // 120 characters of three bytes make 360 bytes, so a cut at a fixed byte count could land
    // inside one.
    for (int i = 0; i < 120; ++i) {
        long_vi += vietnamese;
    }
    const std::vector<Case> cases = {
        {std::string(300, 'a') + ".pdf", ".pdf"},
        {long_vi + ".jpeg", ".jpeg"},
        {std::string(300, 'b'), "bbb"},
        // An "extension" past the bound is only part of the name.
        {"x." + std::string(300, 'c'), "ccc"},
    };
    for (const auto& c : cases) {
        const std::string name = safe_download_name(c.suggested);
        EXPECT_LE(name.size(), kMaxDownloadNameBytes);
        // Stopping at a character edge may cost a byte or two, so the result can fall a little
        // short of the limit, but not by much.
        EXPECT_GT(name.size(), kMaxDownloadNameBytes - 8);
        EXPECT_EQ(name.substr(name.size() - c.extension.size()), c.extension);
        // Still whole characters: the cut name is exactly its own safe form.
        EXPECT_EQ(safe_download_name(name), name);
    }
}

// The number goes before the last dot only, so "archive.tar.gz" becomes "archive.tar (2).gz".
TEST(DownloadNameTest, TakenNamesGetTheNextFreeNumber) {
    struct Case {
        std::string name;
        std::set<std::string> taken;
        std::optional<std::string> expected;
    };
    std::set<std::string> full = {"x"};
    // Numbering starts at 2, the plain name being the first copy. With "x" and "x (2)" up to the
    // limit itself taken, there is no name left to offer and the result is empty.
    for (int i = 2; i <= kMaxDownloadCopies; ++i) {
        full.insert("x (" + std::to_string(i) + ")");
    }
    const std::vector<Case> cases = {
        {"report.pdf", {}, "report.pdf"},
        {"report.pdf", {"report.pdf"}, "report (2).pdf"},
        {"report.pdf", {"report.pdf", "report (2).pdf"}, "report (3).pdf"},
        {"report.pdf", {"report (2).pdf"}, "report.pdf"},
        {"notes", {"notes"}, "notes (2)"},
        {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar (2).gz"},
        {"x", full, std::nullopt},
    };
    for (const auto& c : cases) {
        std::vector<std::string> asked;
        const auto got = unique_download_name(c.name, [&](const std::string& candidate) {
            asked.push_back(candidate);
            return c.taken.count(candidate) != 0;
        });
        EXPECT_EQ(got, c.expected) << c.name;
        ASSERT_FALSE(asked.empty());
        // The plain name must be tried first, so it is used when free even if "report (2).pdf"
        // already exists.
        EXPECT_EQ(asked.front(), c.name);
    }
}

TEST(DownloadNameTest, FileAddressesEncodeEverythingButPlainBytes) {
    struct Case {
        std::string path;
        std::string uri;
    };
    // Slashes stay as they are, and other characters are encoded byte by byte, so "ả" becomes
    // %E1%BA%A3. "#", "?" and "%" have to be encoded, or they would start a fragment, a query or
    // an escape and the address would name another file.
    const std::vector<Case> cases = {
        {"/home/a/Downloads/report.pdf", "file:///home/a/Downloads/report.pdf"},
        {"/home/a/Tải về/x (2).pdf", "file:///home/a/T%E1%BA%A3i%20v%E1%BB%81/x%20%282%29.pdf"},
        {"/tmp/a#b?c%d", "file:///tmp/a%23b%3Fc%25d"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(file_uri(c.path), c.uri);
    }
}

}  // namespace
}  // namespace lumaret::workspaces
