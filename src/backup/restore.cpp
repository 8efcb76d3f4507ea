#include "backup/restore.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unzip.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <utility>

#include "backup/archive_format.h"
#include "config/profiles.h"
#include "platform/text.h"
#include "util/fd.h"
#include "util/log.h"

namespace lumaret::backup {
namespace {

namespace fs = std::filesystem;

constexpr size_t kCopyBlock = size_t{64} << 10;
constexpr uLong kEncryptedFlag = 1;
constexpr unsigned kUnixHost = 3;

std::string describe(int err) {
    return std::error_code(err, std::generic_category()).message();
}

std::string unzip_text(int code) {
    switch (code) {
        case UNZ_ERRNO:
            return describe(errno);
        case UNZ_EOF:
            return "unexpected end of data";
        case UNZ_PARAMERROR:
            return "invalid parameter";
        case UNZ_BADZIPFILE:
            return "damaged or unsupported archive data";
        case UNZ_INTERNALERROR:
            return "internal error of the ZIP reader";
        case UNZ_CRCERROR:
            return "checksum mismatch";
        default:
            break;
    }
    // A negative read result is zlib's own error code.
    return "decompression failed (" + std::to_string(code) + ")";
}

int system_rename(const fs::path& from, const fs::path& to) {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

void remove_tree(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) {
        log::warning(log::kBackup, "Could not remove ", path, ": ", ec.message());
    }
}

bool exists_no_follow(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool is_real_dir(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class Unzip {
  public:
    explicit Unzip(unzFile file) : file_(file) {}
    ~Unzip() {
        if (file_ != nullptr) {
            unzClose(file_);
        }
    }
    Unzip(const Unzip&) = delete;
    Unzip& operator=(const Unzip&) = delete;
    unzFile get() const { return file_; }

  private:
    unzFile file_;
};

constexpr uint64_t kNoSize = 0xFFFFFFFFu;

struct EntryInfo {
    std::string name;
    unz_file_info64 info{};
    // The uncompressed size the directory claims, large-file record read.
    uint64_t size = 0;

    bool is_dir_name() const {
        return !name.empty() && (name.back() == '/' || name.back() == '\\');
    }
    bool is_symlink() const {
        return (info.version >> 8) == kUnixHost &&
               ((info.external_fa >> 16) & S_IFMT) == static_cast<uLong>(S_IFLNK);
    }
};

uint64_t little_endian(const std::string& bytes, size_t at, size_t width) {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) {
        value |= uint64_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
    }
    return value;
}

// The uncompressed size from a large-file record (id 1), where it comes
// first when the directory's own field says 0xFFFFFFFF. The ZIP library
// misses it in Info-ZIP's archives.
std::optional<uint64_t> large_file_size(const std::string& extra) {
    size_t at = 0;
    while (at + 4 <= extra.size()) {
        const uint64_t id = little_endian(extra, at, 2);
        const uint64_t size = little_endian(extra, at + 2, 2);
        if (at + 4 + size > extra.size()) {
            break;
        }
        if (id == 1 && size >= 8) {
            return little_endian(extra, at + 4, 8);
        }
        at += 4 + size;
    }
    return std::nullopt;
}

Result<EntryInfo> current_entry(unzFile zip) {
    EntryInfo entry;
    unz_file_info64 info{};
    int rc = unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0);
    if (rc != UNZ_OK) {
        return make_error(ErrorCode::InvalidData, "Zip read error: " + unzip_text(rc));
    }
    entry.name.resize(info.size_filename);
    std::string extra(info.size_file_extra, '\0');
    rc = unzGetCurrentFileInfo64(zip, &entry.info, entry.name.data(), entry.name.size(),
                                 extra.data(), extra.size(), nullptr, 0);
    if (rc != UNZ_OK) {
        return make_error(ErrorCode::InvalidData, "Zip read error: " + unzip_text(rc));
    }
    entry.size = entry.info.uncompressed_size;
    if (entry.size == kNoSize) {
        entry.size = large_file_size(extra).value_or(entry.size);
    }
    return entry;
}

// Opens the current entry; the reader would hand out an encrypted entry's
// bytes undecrypted, so encryption is refused here.
Status open_entry(unzFile zip, const EntryInfo& entry) {
    if ((entry.info.flag & kEncryptedFlag) != 0) {
        return make_error(ErrorCode::InvalidData, "Zip read error: encrypted entry " + entry.name);
    }
    const int rc = unzOpenCurrentFile(zip);
    if (rc != UNZ_OK) {
        return make_error(ErrorCode::InvalidData,
                          "Zip read error: " + unzip_text(rc) + " in " + entry.name);
    }
    return ok_status();
}

// One record entry, at most kMaxRecordBytes + 1 of it: a longer one is
// absent anyway. None when its data is damaged: a damaged record counts as
// absent too, like any other that does not fit.
Result<std::optional<std::string>> read_record(unzFile zip, const EntryInfo& entry) {
    TRY(open_entry(zip, entry));
    std::string bytes;
    uLong crc = crc32(0, nullptr, 0);
    char block[kCopyBlock];
    bool ended = false;
    while (bytes.size() <= kMaxRecordBytes) {
        const int n = unzReadCurrentFile(zip, block, sizeof block);
        if (n < 0) {
            unzCloseCurrentFile(zip);
            return std::optional<std::string>();
        }
        if (n == 0) {
            ended = true;
            break;
        }
        bytes.append(block, static_cast<size_t>(n));
        crc = crc32(crc, reinterpret_cast<const Bytef*>(block), static_cast<uInt>(n));
    }
    const int closed = unzCloseCurrentFile(zip);
    if (ended && (closed != UNZ_OK || bytes.size() != entry.size || crc != entry.info.crc)) {
        return std::optional<std::string>();
    }
    return std::optional<std::string>(std::move(bytes));
}

struct Survey {
    std::optional<BackupMetadata> metadata;
    std::vector<SavedCookie> cookies;
    bool tree_seen = false;
    std::optional<std::string> limit_error;
};

// First pass: every entry opened once, the records read, and the limits
// checked against what the headers claim, the way the second pass counts.
Result<Survey> survey(unzFile zip, const RestoreSeams& seams) {
    Survey s;
    uint64_t unsafe = 0;
    uint64_t files = 0;
    uint64_t claimed = 0;
    for (int rc = unzGoToFirstFile(zip); rc != UNZ_END_OF_LIST_OF_FILE; rc = unzGoToNextFile(zip)) {
        if (rc != UNZ_OK) {
            // The directory itself is damaged.
            return make_error(ErrorCode::InvalidData, "Invalid backup archive: " + unzip_text(rc));
        }
        const EntryInfo entry = TRY(current_entry(zip));
        if (!safe_entry_path(entry.name)) {
            ++unsafe;
            TRY(open_entry(zip, entry));
            unzCloseCurrentFile(zip);
            continue;
        }
        if (is_named_entry(entry.name, kMetadataEntry)) {
            const std::optional<std::string> bytes = TRY(read_record(zip, entry));
            if (!bytes) {
                log::warning(log::kBackup, "Ignored the archive's description: damaged data");
            } else if (auto parsed = parse_metadata(*bytes)) {
                s.metadata = std::move(parsed).value();
            } else {
                log::warning(log::kBackup, "Ignored the archive's description: ", parsed.error());
            }
            continue;
        }
        if (is_named_entry(entry.name, kCookiesEntry)) {
            const std::optional<std::string> bytes = TRY(read_record(zip, entry));
            if (!bytes) {
                log::warning(log::kBackup, "Ignored the archive's cookie list: damaged data");
            } else if (auto parsed = parse_cookies(*bytes)) {
                s.cookies = std::move(parsed).value();
            } else {
                log::warning(log::kBackup, "Ignored the archive's cookie list: ", parsed.error());
            }
            continue;
        }
        TRY(open_entry(zip, entry));
        unzCloseCurrentFile(zip);
        if (!is_tree_entry(*safe_entry_path(entry.name))) {
            continue;
        }
        s.tree_seen = true;
        if (entry.is_dir_name() || entry.is_symlink() || s.limit_error) {
            continue;
        }
        if (files >= seams.max_files) {
            s.limit_error = "Backup exceeds maximum allowed file count";
        } else if (claimed >= seams.max_bytes || entry.size > seams.max_bytes - claimed) {
            s.limit_error = "Backup exceeds maximum restore size limit";
        }
        ++files;
        claimed += entry.size;
    }
    if (unsafe > 0) {
        log::warning(log::kBackup, "Ignored ", unsafe,
                     " entries of a backup archive whose names are not safe");
    }
    return s;
}

struct Extraction {
    uint64_t files = 0;
    uint64_t bytes = 0;
};

// One file entry into `target`, never writing past the byte limit plus one.
Status extract_file(unzFile zip, const EntryInfo& entry, const fs::path& target, Extraction& done,
                    const RestoreSeams& seams) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) {
        return make_error(ErrorCode::Io, "Could not create subfolder: " + ec.message());
    }
    // Nothing below the staging folder is a link (none is ever made), and
    // O_NOFOLLOW keeps it so.
    Fd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) {
        return make_error(ErrorCode::Io,
                          "Could not write " + target.string() + ": " + describe(errno));
    }
    ++done.files;
    TRY(open_entry(zip, entry));
    const auto extract_error = [&](const std::string& what) {
        return make_error(ErrorCode::Io, "Extract error " + target.string() + ": " + what);
    };
    const uint64_t allowed = seams.max_bytes + 1 - done.bytes;
    // One byte past the claimed size shows that the header lies.
    const uint64_t wanted = entry.size == UINT64_MAX ? entry.size : entry.size + 1;
    const uint64_t cap = std::min(allowed, wanted);
    uint64_t copied = 0;
    uLong crc = crc32(0, nullptr, 0);
    char block[kCopyBlock];
    bool ended = false;
    while (copied < cap) {
        const auto want = static_cast<unsigned>(std::min<uint64_t>(sizeof block, cap - copied));
        const int n = unzReadCurrentFile(zip, block, want);
        if (n < 0) {
            unzCloseCurrentFile(zip);
            return extract_error(unzip_text(n));
        }
        if (n == 0) {
            ended = true;
            break;
        }
        if (int err = write_all(fd.get(), std::string_view(block, static_cast<size_t>(n)));
            err != 0) {
            unzCloseCurrentFile(zip);
            return extract_error(describe(err));
        }
        copied += static_cast<uint64_t>(n);
        crc = crc32(crc, reinterpret_cast<const Bytef*>(block), static_cast<uInt>(n));
        if (seams.on_write) {
            seams.on_write(done.bytes + copied);
        }
    }
    done.bytes += copied;
    const int closed = unzCloseCurrentFile(zip);
    if (!ended && copied >= allowed) {
        return make_error(ErrorCode::InvalidData, "Backup exceeds maximum restore size limit");
    }
    if (copied > entry.size) {
        return extract_error("longer than its header says");
    }
    if (closed != UNZ_OK) {
        return extract_error(unzip_text(closed));
    }
    if (copied != entry.size) {
        return extract_error("shorter than its header says");
    }
    // The ZIP library checks only entries that reach the size it read.
    if (crc != entry.info.crc) {
        return extract_error(unzip_text(UNZ_CRCERROR));
    }
    if (done.bytes > seams.max_bytes) {
        return make_error(ErrorCode::InvalidData, "Backup exceeds maximum restore size limit");
    }
    if (int err = fd.close(); err != 0) {
        return extract_error(describe(err));
    }
    return ok_status();
}

// Second pass: the tree entries into the staging folder.
Result<uint64_t> unpack(unzFile zip, const fs::path& staging, const RestoreSeams& seams) {
    Extraction done;
    uint64_t links = 0;
    for (int rc = unzGoToFirstFile(zip); rc != UNZ_END_OF_LIST_OF_FILE; rc = unzGoToNextFile(zip)) {
        if (rc != UNZ_OK) {
            return make_error(ErrorCode::InvalidData, "Zip read error: " + unzip_text(rc));
        }
        const EntryInfo entry = TRY(current_entry(zip));
        const auto safe = safe_entry_path(entry.name);
        if (!safe || !is_tree_entry(*safe)) {
            continue;
        }
        const auto relative = entry_target_path(entry.name);
        if (!relative) {
            continue;
        }
        const fs::path target = staging / *relative;
        if (entry.is_dir_name()) {
            std::error_code ec;
            fs::create_directories(target, ec);
            continue;
        }
        if (entry.is_symlink()) {
            // The writer stores files only; a link could lead anywhere.
            ++links;
            continue;
        }
        if (done.files >= seams.max_files) {
            return make_error(ErrorCode::InvalidData, "Backup exceeds maximum allowed file count");
        }
        if (done.bytes >= seams.max_bytes) {
            return make_error(ErrorCode::InvalidData, "Backup exceeds maximum restore size limit");
        }
        TRY(extract_file(zip, entry, target, done, seams));
        if (seams.progress) {
            seams.progress(RestoreProgress{done.files, done.bytes});
        }
    }
    if (links > 0) {
        log::warning(log::kBackup, "Ignored ", links, " link entries of a backup archive");
    }
    return done.files;
}

void report(const RestoreSeams& seams, FileStep step, const fs::path& path) {
    if (seams.after_step) {
        seams.after_step(step, path);
    }
}

// The unpacked files are written without a flush each: one flush of their
// file system gets them all to the disk at once.
void flush_tree(const fs::path& tree, const RestoreSeams& seams) {
    Fd fd(::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid() || ::syncfs(fd.get()) != 0) {
        log::warning(log::kBackup, "Could not flush ", tree, ": ", describe(errno));
        return;
    }
    report(seams, FileStep::Flushed, tree);
}

void flush_folder(const fs::path& folder, const RestoreSeams& seams) {
    Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid() || ::fsync(fd.get()) != 0) {
        log::warning(log::kBackup, "Could not flush the folder ", folder, ": ", describe(errno));
        return;
    }
    report(seams, FileStep::FolderFlushed, folder);
}

// Swaps the staged tree in. The live tree is moved aside only once the new
// one is complete (on the disk too), moved back when the new one cannot take
// its place, and removed only once the new one's name is on the disk: after
// a power cut the profile holds the old tree or the new one, never a new
// name over files whose data never got written.
Status commit(const fs::path& profile, const fs::path& staging, const RestoreSeams& seams) {
    const fs::path staged = staging / std::string(kTreeFolder);
    const fs::path live = profile / std::string(kTreeFolder);
    const fs::path old = profile / std::string(kOldTreeFolder);
    if (!is_real_dir(staged)) {
        return ok_status();
    }
    const auto rename = seams.rename ? seams.rename : system_rename;
    platform::Sleeper& sleeper = seams.sleeper ? *seams.sleeper : platform::system_sleeper();
    if (seams.durable) {
        flush_tree(staged, seams);
    }
    if (exists_no_follow(old)) {
        remove_tree(old);
        report(seams, FileStep::Removed, old);
    }
    if (exists_no_follow(live)) {
        int err = 0;
        for (int attempt = 1; attempt <= kCommitAttempts; ++attempt) {
            err = rename(live, old);
            if (err == 0) {
                break;
            }
            if (attempt < kCommitAttempts) {
                sleeper.sleep_for(kCommitPause);
            }
        }
        if (err != 0) {
            log::warning(log::kBackup, "Could not move ", live, " aside: ", describe(err));
            return make_error(ErrorCode::Io,
                              "Workspace session folder is busy; please try again in a moment.");
        }
        report(seams, FileStep::Renamed, old);
    }
    if (int err = rename(staged, live); err != 0) {
        if (exists_no_follow(old)) {
            if (int back = rename(old, live); back != 0) {
                log::error(log::kBackup, "Could not move ", old, " back: ", describe(back));
            }
        }
        return make_error(ErrorCode::Io, "Could not commit restored session: " + describe(err));
    }
    report(seams, FileStep::Renamed, live);
    if (seams.durable) {
        flush_folder(profile, seams);
    }
    if (exists_no_follow(old)) {
        remove_tree(old);
        report(seams, FileStep::Removed, old);
    }
    return ok_status();
}

std::string random_hex32() {
    uint8_t bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        // Uniqueness is all the name needs; a fresh id's randomness will do.
        const std::string a = config::new_account("", 0).id;
        const std::string b = config::new_account("", 0).id;
        const std::string c = config::new_account("", 0).id;
        return (a + b + c).substr(0, 32);
    }
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0F];
    }
    return out;
}

bool id_taken(const config::AppConfig& config, const std::string& id) {
    return std::any_of(config.accounts.begin(), config.accounts.end(),
                       [&](const config::AccountProfile& a) { return a.id == id; });
}

std::string fresh_id(const config::AppConfig& config) {
    std::string id;
    do {
        id = config::new_account("", 0).id;
    } while (id_taken(config, id));
    return id;
}

bool is_import_folder_name(std::string_view name) {
    if (!name.starts_with(kImportPrefix) || name.size() != kImportPrefix.size() + 32) {
        return false;
    }
    return std::all_of(name.begin() + static_cast<ptrdiff_t>(kImportPrefix.size()), name.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

platform::Sleeper& sleeper_of(const RestoreSeams& seams) {
    return seams.sleeper ? *seams.sleeper : platform::system_sleeper();
}

}  // namespace

Result<RestoredArchive> restore_archive_into(const fs::path& archive, const fs::path& profile,
                                             const RestoreSeams& seams) {
    {
        Fd probe(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
        if (!probe.valid()) {
            return make_error(ErrorCode::Io,
                              "Could not open backup " + archive.string() + ": " + describe(errno));
        }
        struct stat st {};
        if (::fstat(probe.get(), &st) == 0 && !S_ISREG(st.st_mode)) {
            return make_error(ErrorCode::InvalidData, "Invalid backup archive: not a regular file");
        }
    }
    Unzip zip(unzOpen64(archive.c_str()));
    if (zip.get() == nullptr) {
        return make_error(ErrorCode::InvalidData,
                          "Invalid backup archive: no ZIP central directory found");
    }

    Survey s = TRY(survey(zip.get(), seams));
    if (!s.metadata && !s.tree_seen && s.cookies.empty()) {
        return make_error(ErrorCode::InvalidData,
                          "Archive does not look like a Lumaret Web backup");
    }
    if (s.limit_error) {
        return make_error(ErrorCode::InvalidData, *s.limit_error);
    }

    std::error_code ec;
    fs::create_directories(profile, ec);
    if (ec) {
        return make_error(ErrorCode::Io, "Could not create profile folder: " + ec.message());
    }
    const fs::path staging = profile / std::string(kStagingFolder);
    if (exists_no_follow(staging)) {
        remove_tree(staging);
    }
    fs::create_directories(staging, ec);
    if (ec) {
        return make_error(ErrorCode::Io,
                          "Could not create restore staging folder: " + ec.message());
    }

    auto unpacked = unpack(zip.get(), staging, seams);
    if (!unpacked) {
        remove_tree(staging);
        return std::move(unpacked).release_error();
    }
    if (Status committed = commit(profile, staging, seams); !committed.ok()) {
        remove_tree(staging);
        return std::move(committed).release_error();
    }
    remove_tree(staging);

    RestoredArchive result;
    result.cookies = std::move(s.cookies);
    result.metadata = std::move(s.metadata);
    result.files = *unpacked;
    return result;
}

std::optional<fs::path> find_workspace_archive(const std::optional<fs::path>& folder,
                                               const config::AccountProfile& account) {
    if (!folder) {
        return std::nullopt;
    }
    const std::string name = config::account_folder(account);
    const fs::path sub = *folder / name;
    std::error_code ec;
    if (fs::is_regular_file(sub / (name + ".zip"), ec)) {
        return sub / (name + ".zip");
    }
    const auto first_file = [](const fs::path& dir, const auto& wanted) -> std::optional<fs::path> {
        std::error_code list_ec;
        fs::directory_iterator it(dir, list_ec);
        for (; !list_ec && it != fs::directory_iterator(); it.increment(list_ec)) {
            std::error_code type_ec;
            if (it->is_regular_file(type_ec) && wanted(it->path())) {
                return it->path();
            }
        }
        return std::nullopt;
    };
    if (auto found = first_file(sub, [](const fs::path& p) { return p.extension() == ".zip"; })) {
        return found;
    }
    const std::string suffix = "_" + account.id + ".zip";
    return first_file(*folder,
                      [&](const fs::path& p) { return p.filename().string().ends_with(suffix); });
}

std::string filtered_account_id(std::string_view id) {
    std::string out;
    for (char c : id) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_') {
            out += c;
        }
    }
    return out;
}

Result<RestoreOutcome> restore_workspace(config::AppConfig& config, const fs::path& data_folder,
                                         const std::string& id, const fs::path& archive,
                                         const ReleaseProfile& release, const RestoreSeams& seams) {
    auto it = std::find_if(config.accounts.begin(), config.accounts.end(),
                           [&](const config::AccountProfile& a) { return a.id == id; });
    if (it == config.accounts.end()) {
        return make_error(ErrorCode::NotFound, "Workspace not found");
    }
    const config::AccountProfile account = *it;
    if (release) {
        release(id);
    }
    RestoredArchive restored =
        TRY(restore_archive_into(archive, config::profile_dir(data_folder, account), seams));
    config.active_account_id = id;

    RestoreOutcome outcome;
    outcome.id = id;
    outcome.name = account.name;
    outcome.files = restored.files;
    outcome.cookies = std::move(restored.cookies);
    return outcome;
}

Result<RestoreOutcome> import_workspace(config::AppConfig& config, const fs::path& data_folder,
                                        const fs::path& archive, const ReleaseProfile& release,
                                        const RestoreSeams& seams) {
    const fs::path profiles = data_folder / "profiles";
    const fs::path temp = profiles / (std::string(kImportPrefix) + random_hex32());
    auto restored = restore_archive_into(archive, temp, seams);
    if (!restored) {
        // Whatever got created is gone now rather than at the next start.
        if (exists_no_follow(temp)) {
            remove_tree(temp);
        }
        return std::move(restored).release_error();
    }

    config::AccountProfile account;
    if (const auto& meta = restored->metadata) {
        if (id_taken(config, meta->account_id)) {
            remove_tree(temp);
            auto outcome = TRY(
                restore_workspace(config, data_folder, meta->account_id, archive, release, seams));
            outcome.name = meta->name;
            return outcome;
        }
        account.id = filtered_account_id(meta->account_id);
        if (account.id.empty() || id_taken(config, account.id)) {
            account.id = fresh_id(config);
        }
        account.name = meta->name;
        account.color = meta->color;
        account.proxy = meta->proxy;
        account.proxy.password.reset();
        account.proxy.locked_password.reset();
        account.auto_wake = meta->auto_wake;
        account.last_backup_at = meta->backed_up_at;
    } else {
        const fs::path stem = archive.stem();
        std::string name = stem.string();
        if (name.empty() || !platform::text::is_valid_utf8(name)) {
            name = "Imported Workspace";
        }
        account = config::new_account(name, config.accounts.size());
        while (id_taken(config, account.id)) {
            account.id = fresh_id(config);
        }
    }
    account.folder_name = config::unique_folder_name(account.name, config.accounts, std::nullopt);
    account.backup_dir.reset();
    const fs::path target = profiles / *account.folder_name;
    if (Status renamed = config::rename_profile_folder(temp, target, sleeper_of(seams));
        !renamed.ok()) {
        remove_tree(temp);
        return std::move(renamed).release_error();
    }
    config.accounts.push_back(account);
    config.active_account_id = account.id;

    RestoreOutcome outcome;
    outcome.id = account.id;
    outcome.name = account.name;
    outcome.files = restored->files;
    outcome.cookies = std::move(restored->cookies);
    outcome.created = true;
    return outcome;
}

void recover_interrupted_restores(const fs::path& data_folder, const config::AppConfig& config) {
    std::vector<std::string> own_folders;
    for (const config::AccountProfile& account : config.accounts) {
        const fs::path profile = config::profile_dir(data_folder, account);
        own_folders.push_back(config::fold_case(config::account_folder(account)));
        const fs::path live = profile / std::string(kTreeFolder);
        const fs::path old = profile / std::string(kOldTreeFolder);
        if (is_real_dir(old)) {
            if (!exists_no_follow(live)) {
                // Stopped between the two moves: the old tree is the session.
                if (int err = system_rename(old, live); err != 0) {
                    log::error(log::kBackup, "Could not put ", old, " back as ", live, ": ",
                               describe(err));
                } else {
                    log::warning(log::kBackup,
                                 "Put back the session tree of an interrupted restore in ",
                                 profile);
                }
            } else {
                log::info(log::kBackup, "Removing the previous tree of a finished restore in ",
                          profile);
                remove_tree(old);
            }
        }
        const fs::path staging = profile / std::string(kStagingFolder);
        if (exists_no_follow(staging)) {
            log::info(log::kBackup, "Removing a leftover restore staging folder in ", profile);
            remove_tree(staging);
        }
    }
    const fs::path profiles = data_folder / "profiles";
    std::vector<fs::path> leftovers;
    std::error_code ec;
    fs::directory_iterator it(profiles, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (is_import_folder_name(name) &&
            std::find(own_folders.begin(), own_folders.end(), config::fold_case(name)) ==
                own_folders.end()) {
            leftovers.push_back(it->path());
        }
    }
    for (const fs::path& path : leftovers) {
        log::info(log::kBackup, "Removing the leftover import folder ", path);
        remove_tree(path);
    }
}

}  // namespace lumaret::backup
