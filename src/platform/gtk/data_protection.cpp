/*
 * Encrypts short secrets with AES-256-GCM under a key kept in the desktop keyring or in a private
 * file. protect and unprotect hold the mutex while load_keys fills two slots, one for each place,
 * a single time per object. key_for_protect then picks a key or makes one for seal, and unprotect
 * tries each key found through open_blob. How each slot's search ended also decides whether a new
 * key may be stored there and whether a failure means "damaged" or "not available now".
 */
#include <errno.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <libsecret/secret.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include "platform/gtk/data_protection_linux.h"
#include "platform/machine.h"
#include "util/atomic_file.h"
#include "util/fd.h"
#include "util/hex.h"
#include "util/log.h"

namespace lumaret::platform {
namespace {

namespace fs = std::filesystem;
using Key = LinuxDataProtection::Key;

constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// A blob is one version byte, the nonce, the ciphertext and the tag. GCM does not pad, so an
// 8-byte password becomes 8 + 29 = 37 bytes.
constexpr size_t kBlobOverhead = 1 + kNonceSize + kTagSize;
// Two hex digits for each of the 32 bytes of an AES-256 key.
constexpr size_t kKeyHexSize = 64;
// The lookup and the store both name the entry by this pair; after a change to either, keys
// already in the keyring would no longer be found.
constexpr const char* kAttributeName = "purpose";
constexpr const char* kAttributeValue = "proxy-passwords";
constexpr const char* kKeyLabel = "Lumaret Web proxy password key";

const SecretSchema* key_schema() {
    // Built once and kept for the whole run, so the returned pointer stays valid. The zeroed
    // struct also ends the attribute list, since the next name is null.
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = kKeySchemaName;
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0].name = kAttributeName;
        s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return s;
    }();
    return &schema;
}

// Wipes a text that held key digits before its memory is released.
struct WipedString {
    std::string text;
    // A plain memset just before the release could be optimised away; OPENSSL_cleanse is not.
    ~WipedString() { OPENSSL_cleanse(text.data(), text.size()); }
};

std::optional<Key> parse_key_hex(std::string_view digits) {
    // The exact length guarantees that the copy below has enough bytes to fill the key.
    if (digits.size() != kKeyHexSize) {
        return std::nullopt;
    }
    std::optional<std::vector<uint8_t>> bytes = from_hex(digits);
    if (!bytes) {
        return std::nullopt;
    }
    Key key;
    std::memcpy(key.data(), bytes->data(), key.size());
    // The decoded vector is a second copy of the key and would otherwise be freed with the bytes
    // still in it.
    OPENSSL_cleanse(bytes->data(), bytes->size());
    return key;
}

Result<Key> random_key() {
    Key key;
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
        return make_error("The system could not supply random bytes for a new key");
    }
    return key;
}

// Cancels a keyring call that has not finished in time.
class Deadline {
  public:
    // The helper thread sleeps until the destructor sets done_ or the timeout passes, and cancels
    // only in the second case. The blocking call must be given cancellable() and must end before
    // this object does.
    explicit Deadline(std::chrono::milliseconds timeout)
        : cancellable_(g_cancellable_new()), thread_([this, timeout] {
              std::unique_lock lock(mutex_);
              // The predicate covers false wake-ups as well as a call that finished before the
              // thread began to wait.
              if (!done_cv_.wait_for(lock, timeout, [this] { return done_; })) {
                  g_cancellable_cancel(cancellable_);
              }
          }) {}
    ~Deadline() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_all();
        // The join comes before the unref, so the thread cannot cancel an object that is already
        // released.
        thread_.join();
        g_object_unref(cancellable_);
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    GCancellable* cancellable() const { return cancellable_; }

  private:
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    GCancellable* cancellable_;
    // Declared last because members are built in this order: the thread uses the mutex, the
    // condition, the flag and the cancellable as soon as it starts.
    std::thread thread_;
};

// Takes over the error and frees it, so the caller must not touch it afterwards. Only a Deadline
// cancels these calls, which is why "cancelled" is reported as a timeout.
std::string keyring_error(GError* error, std::chrono::milliseconds timeout) {
    std::string text =
        g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)
            ? "The keyring did not answer within " + std::to_string(timeout.count()) + " ms"
            : std::string("The keyring failed: ") + error->message;
    g_error_free(error);
    return text;
}

Error file_error(const std::string& what, const fs::path& path, int err) {
    return make_error(ErrorCode::Io, what + " " + path.string() + ": " + std::strerror(err));
}

// The key file must be a regular file of this user that nobody else can
// read. Anything else is refused and left as it is.
Result<std::optional<Key>> read_key_file(const fs::path& path) {
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid()) {
        // Only a file that does not exist counts as "no key". Any other failure is an error, which
        // keeps key_for_protect from trying to create a file there.
        if (errno == ENOENT) {
            return std::optional<Key>{};
        }
        return file_error("Could not open the key file", path, errno);
    }
    struct stat st {};
    // Asking the open descriptor rather than the path means the checks apply to the very file that
    // is read below.
    if (::fstat(fd.get(), &st) != 0) {
        return file_error("Could not open the key file", path, errno);
    }
    if (!S_ISREG(st.st_mode)) {
        return make_error("The key file " + path.string() + " is not a regular file");
    }
    if (st.st_uid != ::geteuid()) {
        return make_error("The key file " + path.string() + " belongs to another user");
    }
    // Any permission bit for group or others refuses the file: 0600 passes, 0640 does not.
    if ((st.st_mode & 077) != 0) {
        return make_error("The key file " + path.string() + " is open to other users");
    }
    // 64 digits, or 65 bytes with the final newline that create_key_file writes.
    if (st.st_size != static_cast<off_t>(kKeyHexSize) &&
        st.st_size != static_cast<off_t>(kKeyHexSize + 1)) {
        return make_error("The key file " + path.string() + " is damaged");
    }
    WipedString content;
    // One byte more than the longest valid content, so a file that grew after the size check
    // yields 66 bytes and is rejected by its length.
    content.text.resize(kKeyHexSize + 2);
    size_t got = 0;
    // A read may return less than asked for or be interrupted by a signal, so it repeats until the
    // end of the file or a full buffer.
    while (got < content.text.size()) {
        ssize_t n = ::read(fd.get(), content.text.data() + got, content.text.size() - got);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return file_error("Could not read the key file", path, errno);
        }
        if (n == 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    std::string_view digits(content.text.data(), got);
    if (digits.size() == kKeyHexSize + 1 && digits.back() == '\n') {
        digits.remove_suffix(1);
    }
    std::optional<Key> key = parse_key_hex(digits);
    if (!key) {
        return make_error("The key file " + path.string() + " is damaged");
    }
    return key;
}

// Publishes the key without ever replacing a file: if another process got
// there first, its key wins and ours is dropped.
Result<Key> create_key_file(const fs::path& folder, const fs::path& path, const Key& key) {
    std::error_code ec;
    // The parent folders get default permissions; only the key's own folder is made private, by
    // the mkdir below. If that folder already exists, its mode is left as it is.
    fs::create_directories(folder.parent_path(), ec);
    if (ec) {
        return make_error("Could not create " + folder.parent_path().string() + ": " +
                          ec.message());
    }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return file_error("Could not create", folder, errno);
    }
    WipedString content{to_hex(key) + "\n"};
    Result<bool> created = create_file_atomically(path, content.text, 0600);
    if (!created) {
        return make_error("Could not write the key file: " + created.error());
    }
    // The caller must go on with the returned key, not the one it passed in: after a lost race
    // they differ, and blobs sealed with the dropped key could not be opened in a later run.
    if (*created) {
        return key;
    }
    log::info(log::kPlatform, "Another process created the key file ", path,
              " first; using its key");
    // The other process's file goes through the same checks on owner, mode and content as at
    // start-up.
    Result<std::optional<Key>> existing = read_key_file(path);
    if (!existing) {
        return std::move(existing).release_error();
    }
    if (!existing->has_value()) {
        return make_error(ErrorCode::NotFound,
                          "The key file " + path.string() + " vanished while being created");
    }
    return **existing;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

Result<std::vector<uint8_t>> seal(const Key& key, std::span<const uint8_t> plain) {
    // OpenSSL takes lengths as int, so the limit keeps the cast below from overflowing.
    if (plain.size() > static_cast<size_t>(INT_MAX) - kBlobOverhead) {
        return make_error("The text is too long to protect");
    }
    std::vector<uint8_t> blob(kBlobOverhead + plain.size());
    blob[0] = kBlobVersion;
    uint8_t* nonce = blob.data() + 1;
    uint8_t* cipher = nonce + kNonceSize;
    uint8_t* tag = cipher + plain.size();
    // GCM breaks down if a nonce is used twice with one key, so each blob gets a fresh random one,
    // stored in the clear beside the ciphertext.
    if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) {
        return make_error("The system could not supply random bytes");
    }
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int len = 0;
    // The cipher is set first, then the nonce length, then key and nonce, because the length has
    // to be known before the nonce is read. The last call has no output buffer: it feeds in the
    // version byte as authenticated data, so changing that byte later makes opening fail.
    bool ok = ctx != nullptr &&
              EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
              EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) == 1 &&
              EVP_EncryptUpdate(ctx.get(), nullptr, &len, blob.data(), 1) == 1;
    // Empty text is valid and gives a 29-byte blob whose tag still proves the key and the version.
    if (ok && !plain.empty()) {
        ok = EVP_EncryptUpdate(ctx.get(), cipher, &len, plain.data(),
                               static_cast<int>(plain.size())) == 1;
    }
    // The tag can be fetched only after the final call. That call writes no bytes in GCM mode, so
    // tag serves merely as a valid pointer.
    ok = ok && EVP_EncryptFinal_ex(ctx.get(), tag, &len) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) == 1;
    if (!ok) {
        return make_error("Encryption failed");
    }
    return blob;
}

// The blob must hold at least kBlobOverhead bytes, or the size below wraps round; unprotect checks
// this first. An empty result means a wrong key or altered data, which GCM cannot tell apart.
std::optional<std::vector<uint8_t>> open_blob(const Key& key, std::span<const uint8_t> blob) {
    const uint8_t* nonce = blob.data() + 1;
    const uint8_t* cipher = nonce + kNonceSize;
    size_t cipher_size = blob.size() - kBlobOverhead;
    uint8_t tag[kTagSize];
    std::memcpy(tag, cipher + cipher_size, kTagSize);
    std::vector<uint8_t> plain(cipher_size);
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int len = 0;
    bool ok = ctx != nullptr &&
              EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) == 1 &&
              EVP_DecryptUpdate(ctx.get(), nullptr, &len, blob.data(), 1) == 1;
    if (ok && cipher_size > 0) {
        ok = EVP_DecryptUpdate(ctx.get(), plain.data(), &len, cipher,
                               static_cast<int>(cipher_size)) == 1;
    }
    // The final call compares the tag, so it has to be set before. Until that call succeeds the
    // decrypted bytes are unverified and must not leave this function.
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
         EVP_DecryptFinal_ex(ctx.get(), plain.data() + cipher_size, &len) == 1;
    if (!ok) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return std::nullopt;
    }
    return plain;
}

}  // namespace

// Touches neither the keyring nor the disk; both wait for the first protect or unprotect.
LinuxDataProtection::LinuxDataProtection(fs::path config_dir, bool use_secret_service,
                                         std::chrono::milliseconds secret_timeout)
    : config_dir_(std::move(config_dir)),
      use_secret_service_(use_secret_service),
      secret_timeout_(secret_timeout) {}

LinuxDataProtection::~LinuxDataProtection() {
    OPENSSL_cleanse(secret_.key.data(), secret_.key.size());
    OPENSSL_cleanse(file_.key.data(), file_.key.size());
}

fs::path LinuxDataProtection::key_file_path() const {
    if (config_dir_.empty()) {
        return {};
    }
    return config_dir_ / kKeyFolderName / kKeyFileName;
}

// Both places are read once: the keyring's key is preferred for new blobs,
// and either key opens old ones, so passwords survive a keyring that comes
// and goes between runs.
void LinuxDataProtection::load_keys() {
    if (loaded_) {
        return;
    }
    // Set before the work, so a failed search is not repeated: a keyring that was down at first
    // use is not asked for its key again by this object.
    loaded_ = true;

    if (use_secret_service_) {
        Deadline deadline(secret_timeout_);
        GError* error = nullptr;
        gchar* text = secret_password_lookup_sync(key_schema(), deadline.cancellable(), &error,
                                                  kAttributeName, kAttributeValue, nullptr);
        // The lookup returns null both on failure and when there is no entry, so the error has to
        // be examined first.
        if (error != nullptr) {
            secret_.source = Source::Failed;
            secret_.error = keyring_error(error, secret_timeout_);
            log::warning(log::kPlatform, "No key from the keyring: ", secret_.error);
        } else if (text == nullptr) {
            // Missing is the one state in which key_for_protect stores a new key here. Failed
            // keeps it from replacing an entry that could not be read.
            secret_.source = Source::Missing;
        } else {
            std::optional<Key> key = parse_key_hex(text);
            secret_password_free(text);
            if (key) {
                secret_.source = Source::Found;
                secret_.key = *key;
                OPENSSL_cleanse(key->data(), key->size());
            } else {
                // Not ours to repair; the key file serves instead.
                secret_.source = Source::Failed;
                secret_.error = "The keyring holds a damaged key";
                log::warning(log::kPlatform, secret_.error, "; the key file serves instead");
            }
        }
    } else {
        secret_.source = Source::Unused;
        secret_.error = "The keyring is not used";
    }

    fs::path path = key_file_path();
    if (path.empty()) {
        // Without a folder the slot is Failed rather than Missing, so no key file is attempted
        // under an empty path.
        file_.source = Source::Failed;
        file_.error = "There is no configuration folder for the key file";
        return;
    }
    Result<std::optional<Key>> read = read_key_file(path);
    if (!read) {
        file_.source = Source::Failed;
        file_.error = read.error();
        log::warning(log::kPlatform, "The key file is not used: ", file_.error);
    } else if (read->has_value()) {
        file_.source = Source::Found;
        file_.key = **read;
        OPENSSL_cleanse(read->value().data(), read->value().size());
    } else {
        file_.source = Source::Missing;
    }
}

// Call with the mutex held. An existing key in either place goes before a new one: with an empty
// keyring and a good key file, the file's key is used and nothing is written to the keyring.
Result<LinuxDataProtection::Key> LinuxDataProtection::key_for_protect() {
    load_keys();
    if (secret_.source == Source::Found) {
        return secret_.key;
    }
    if (file_.source == Source::Found) {
        return file_.key;
    }
    // Not TRY: its temporary would hold a copy of the key that is never wiped.
    Result<Key> fresh = random_key();
    if (!fresh) {
        return fresh;
    }
    // Kept for the final message: it says why the keyring was no help if the key file fails as
    // well.
    std::string keyring_failure = secret_.error;
    if (secret_.source == Source::Missing) {
        Deadline deadline(secret_timeout_);
        GError* error = nullptr;
        WipedString digits{to_hex(*fresh)};
        gboolean stored = secret_password_store_sync(
            key_schema(), SECRET_COLLECTION_DEFAULT, kKeyLabel, digits.text.c_str(),
            deadline.cancellable(), &error, kAttributeName, kAttributeValue, nullptr);
        if (stored) {
            // Updating the slot makes later calls use this key without another trip to the
            // keyring.
            secret_.source = Source::Found;
            secret_.key = *fresh;
            OPENSSL_cleanse(fresh->data(), fresh->size());
            return secret_.key;
        }
        keyring_failure = error != nullptr ? keyring_error(error, secret_timeout_)
                                           : "The keyring did not store the key";
        log::warning(log::kPlatform, "Could not store a new key in the keyring: ", keyring_failure);
    }
    // Reached when the keyring is unused, failed or would not store the key. A key file that
    // exists but was refused is not replaced; that case ends in the error at the bottom.
    if (file_.source == Source::Missing) {
        Result<Key> created =
            create_key_file(config_dir_ / kKeyFolderName, key_file_path(), *fresh);
        OPENSSL_cleanse(fresh->data(), fresh->size());
        if (!created) {
            return make_error(ErrorCode::KeyUnavailable, keyring_failure + "; " + created.error());
        }
        file_.source = Source::Found;
        file_.key = *created;
        OPENSSL_cleanse(created->data(), created->size());
        return file_.key;
    }
    OPENSSL_cleanse(fresh->data(), fresh->size());
    return make_error(ErrorCode::KeyUnavailable, keyring_failure + "; " + file_.error);
}

Result<std::vector<uint8_t>> LinuxDataProtection::protect(std::span<const uint8_t> plain) {
    // The lock covers the choice of key too, so two threads that protect their first secrets at
    // once share one new key.
    std::lock_guard lock(mutex_);
    // Not TRY, for the same reason as in key_for_protect.
    Result<Key> key = key_for_protect();
    if (!key) {
        return std::move(key).release_error();
    }
    Result<std::vector<uint8_t>> blob = seal(*key, plain);
    OPENSSL_cleanse(key->data(), key->size());
    return blob;
}

// Damaged only when every key this user may have was tried. A keyring that
// failed may hold the key, and one that answers "no key" may be locked (a
// dismissed unlock looks the same), so then the key is only unavailable.
Result<std::vector<uint8_t>> LinuxDataProtection::unprotect(std::span<const uint8_t> blob) {
    // Needs no lock, as it looks only at the blob. It also upholds the minimum length that
    // open_blob relies on.
    if (blob.size() < kBlobOverhead || blob[0] != kBlobVersion) {
        return make_error(ErrorCode::DataDamaged,
                          "The data was not protected in a form this program reads");
    }
    std::lock_guard lock(mutex_);
    load_keys();
    bool any_key = false;
    // A failed attempt costs nothing but time, as the tag exposes a wrong key, so both are tried
    // in turn.
    for (const Slot* slot : {&secret_, &file_}) {
        if (slot->source != Source::Found) {
            continue;
        }
        any_key = true;
        if (std::optional<std::vector<uint8_t>> plain = open_blob(slot->key, blob)) {
            return std::move(*plain);
        }
    }
    // Collects the places that might still hold the right key. If the keyring's key fails and
    // there is no key file, this stays empty and the data counts as damaged. If the file's key
    // fails while the keyring reports none, the result is KeyUnavailable.
    std::string untried;
    if (secret_.source == Source::Missing) {
        untried = "The keyring holds no key";
    } else if (secret_.source == Source::Failed) {
        untried = secret_.error;
    }
    if (file_.source == Source::Failed) {
        untried += (untried.empty() ? "" : "; ") + file_.error;
    } else if (!any_key && file_.source == Source::Missing) {
        untried +=
            (untried.empty() ? "" : "; ") + ("There is no key file " + key_file_path().string());
    }
    if (!any_key || !untried.empty()) {
        return make_error(ErrorCode::KeyUnavailable,
                          "No protection key that opens the data is available now: " + untried);
    }
    return make_error(ErrorCode::DataDamaged,
                      "The data was protected for another user or has been altered");
}

DataProtection& user_data_protection() {
    // Built on the first call and shared by the whole process. If the machine names no
    // configuration folder, the path is empty and only the keyring can supply a key.
    static LinuxDataProtection instance(system_machine().user_config_dir().value_or(fs::path{}),
                                        true);
    return instance;
}

}  // namespace lumaret::platform
