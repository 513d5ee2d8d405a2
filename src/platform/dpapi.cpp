/*
 * Seals bytes into a self-describing blob with AES-256-GCM and opens such blobs again, under one
 * random key kept in a file. Both directions fetch the key through userKey(), but sealing may
 * create it while opening may not. The blob's header travels in clear text yet is covered by the
 * tag, so a changed description makes opening fail just as changed cipher text does. Results are
 * built in local buffers and moved to the caller at the end, so a failed call leaves the output
 * argument as it was.
 */
#include "platform/dpapi.h"

#include <cstring>
#include <memory>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "platform/atomic_file.h"
#include "platform/file_lock.h"
#include "platform/sysroot.h"

namespace platform {

namespace {

namespace fs = std::filesystem;

constexpr uint8_t kMagic[4] = {'Q', 'D', 'P', '1'};
constexpr size_t kKeySize = 32;
constexpr size_t kIvSize = 12;
constexpr size_t kTagSize = 16;
// A description is a short label; a longer one in a blob means damage.
constexpr size_t kMaxDescriptionBytes = 1024;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

bool readKey(const fs::path &file, uint8_t key[kKeySize]) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const ssize_t n = ::read(fd, key, kKeySize);
    ::close(fd);
    // A file with fewer than 32 bytes counts as no key; bytes beyond the first 32 are not looked
    // at.
    return n == static_cast<ssize_t>(kKeySize);
}

// The user's key; made on first use under a lock, so two processes agree on one key.
bool userKey(uint8_t key[kKeySize], bool create) {
    const fs::path file = dpapiKeyFile();
    if (file.empty()) {
        return false; // no sysroot: no key, rather than one beside the working folder
    }
    if (readKey(file, key)) {
        return true;
    }
    // Opening a blob stops here: a newly made key could not open anything sealed earlier.
    if (!create) {
        return false;
    }
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    FileLock lock(fs::path(file).concat(".lock"), FileLock::Mode::Exclusive);
    // Read again under the lock, because another process may have written its key since the first
    // try. Without this the second writer would replace that key, and blobs sealed under it would
    // no longer open.
    if (readKey(file, key)) {
        return true;
    }
    if (RAND_bytes(key, kKeySize) != 1) {
        return false;
    }
    return writeFileAtomically(file, std::string_view(reinterpret_cast<const char *>(key), kKeySize),
                               FileAccess::Secret) == 0;
}

// Least significant byte first, whatever the machine's byte order: 0x0102 is stored as 02 01 00
// 00.
void appendU32(std::vector<uint8_t> &out, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

} // namespace

fs::path dpapiKeyFile() {
    // An empty folder is passed on as it is; joining the names to it would give a path relative to
    // the working folder.
    const fs::path roaming = knownFolder(KnownFolder::RoamingAppData);
    return roaming.empty() ? roaming : roaming / "Microsoft" / "Protect" / "user.key";
}

bool cryptProtectData(const std::vector<uint8_t> &data, const std::u16string &description, std::vector<uint8_t> &blob) {
    uint8_t key[kKeySize];
    if (!userKey(key, true)) {
        return false;
    }
    std::string desc;
    for (char16_t c : description) {
        desc.push_back(static_cast<char>(c & 0xFF));
        desc.push_back(static_cast<char>(c >> 8));
    }
    // The description limit is the one the reader enforces, 512 UTF-16 units at most. The data
    // limit keeps the size within the int that OpenSSL takes.
    if (desc.size() > kMaxDescriptionBytes || data.size() > (1u << 30)) {
        return false;
    }
    // Layout: magic, description length, description (UTF-16LE), IV, tag, cipher text.
    std::vector<uint8_t> out(kMagic, kMagic + 4);
    appendU32(out, static_cast<uint32_t>(desc.size()));
    out.insert(out.end(), desc.begin(), desc.end());
    // With the description "ab" and 5 bytes of data the header is 8 + 4 = 12 bytes, the IV starts
    // at 12, the tag at 24 and the cipher text at 40, 45 bytes in all. GCM needs no padding, so
    // the cipher text is as long as the data.
    const size_t header = out.size();
    out.resize(header + kIvSize + kTagSize + data.size());
    uint8_t *iv = out.data() + header;
    uint8_t *tag = iv + kIvSize;
    uint8_t *cipher = tag + kTagSize;
    // A fresh IV for each blob: GCM loses its protection when one key and IV pair seals two
    // messages.
    if (RAND_bytes(iv, kIvSize) != 1) {
        return false;
    }
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int len = 0;
    // The update with a null output feeds the header in as authenticated data. The tag exists once
    // the final step has run, so it is fetched last into the space left for it.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, iv) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, out.data(), static_cast<int>(header)) != 1 ||
        (!data.empty() &&
         EVP_EncryptUpdate(ctx.get(), cipher, &len, data.data(), static_cast<int>(data.size())) != 1) ||
        EVP_EncryptFinal_ex(ctx.get(), cipher + data.size(), &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) != 1) {
        return false;
    }
    OPENSSL_cleanse(key, kKeySize);
    blob = std::move(out);
    return true;
}

bool cryptUnprotectData(const std::vector<uint8_t> &blob, std::vector<uint8_t> &data) {
    if (blob.size() < 8 + kIvSize + kTagSize || std::memcmp(blob.data(), kMagic, 4) != 0) {
        return false;
    }
    uint32_t descSize = 0;
    for (int i = 0; i < 4; ++i) {
        descSize |= static_cast<uint32_t>(blob[4 + i]) << (8 * i);
    }
    // The length comes from the blob itself, so it is bounded before any offset is computed from
    // it.
    if (descSize > kMaxDescriptionBytes || blob.size() < 8 + descSize + kIvSize + kTagSize) {
        return false;
    }
    const size_t header = 8 + descSize;
    const uint8_t *iv = blob.data() + header;
    const uint8_t *tag = iv + kIvSize;
    const uint8_t *cipher = tag + kTagSize;
    const size_t cipherSize = blob.size() - header - kIvSize - kTagSize;
    uint8_t key[kKeySize];
    if (!userKey(key, false)) {
        return false;
    }
    std::vector<uint8_t> plain(cipherSize);
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int len = 0;
    // Mirrors the sealing order: header first, then cipher text. The expected tag must be set
    // before the final step, which compares it and fails on a mismatch.
    const bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, iv) == 1 &&
                    EVP_DecryptUpdate(ctx.get(), nullptr, &len, blob.data(), static_cast<int>(header)) == 1 &&
                    (cipherSize == 0 ||
                     EVP_DecryptUpdate(ctx.get(), plain.data(), &len, cipher, static_cast<int>(cipherSize)) == 1) &&
                    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, const_cast<uint8_t *>(tag)) == 1 &&
                    EVP_DecryptFinal_ex(ctx.get(), plain.data() + cipherSize, &len) == 1;
    OPENSSL_cleanse(key, kKeySize);
    if (!ok) {
        // The update has already written plain text that the tag did not confirm, so it is wiped,
        // not handed out.
        OPENSSL_cleanse(plain.data(), plain.size());
        return false;
    }
    data = std::move(plain);
    return true;
}

} // namespace platform
