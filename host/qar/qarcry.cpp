// qarcry.cpp - the encryption service: CRY_Encrypt, CRY_Decrypt, CRY_Free and the key file.
//
// Each value is sealed with XChaCha20-Poly1305 (libsodium's IETF AEAD) under the 32-byte
// key of the key file and a fresh random nonce; the text handed out is the standard
// base64 of nonce || ciphertext || tag. In the host's remote mode (CRY_SealTo) each value
// is a sealed box to the server's public key instead, and a server that loaded its key
// pair (CRY_OpenSealedWith) opens those besides the values of its key file. The key is read from
// its file on every call (the settings may change between calls) and wiped as soon as the call is
// done.
//
//   char *text = nullptr; int length = 0;
//   if (CRY_Encrypt(secret, secretLength, &text, &length, "default", "default") == CRY_OK) {
//       ...use text...
//       CRY_Free(text);
//   }
#include "qarcry.h"

#include <errno.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

namespace {

constexpr std::size_t kKeyBytes = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr int kBase64 = sodium_base64_VARIANT_ORIGINAL;
constexpr const char kSelector[] = "default";

static_assert(kKeyBytes == 32, "the key file holds a 32-byte key");

// Bytes that are wiped when they go out of scope.
template <std::size_t N>
struct SecretBytes {
    unsigned char bytes[N];
    SecretBytes() { sodium_memzero(bytes, N); }
    ~SecretBytes() { sodium_memzero(bytes, N); }
    SecretBytes(const SecretBytes &) = delete;
    SecretBytes &operator=(const SecretBytes &) = delete;
};
using Key = SecretBytes<kKeyBytes>;

// A malloc'd buffer released at scope end unless handed over.
struct Buffer {
    unsigned char *data = nullptr;
    explicit Buffer(std::size_t size) : data(static_cast<unsigned char *>(std::malloc(size))) {}
    ~Buffer() { std::free(data); }
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    char *release() {
        char *out = reinterpret_cast<char *>(data);
        data = nullptr;
        return out;
    }
};

// A file descriptor closed at scope end.
struct FileHandle {
    int fd;
    explicit FileHandle(int f) : fd(f) {}
    ~FileHandle() {
        if (fd >= 0) close(fd);
    }
    FileHandle(const FileHandle &) = delete;
    FileHandle &operator=(const FileHandle &) = delete;
};

bool isSelector(const char *selector) {
    return selector != nullptr && std::strcmp(selector, kSelector) == 0;
}

// The key file path in force: QAR_KEYFILE, else the XDG config folder (when absolute),
// else ~/.config; empty when none of these is set.
std::string keyFilePath() {
    const char *explicitPath = std::getenv("QAR_KEYFILE");
    if (explicitPath != nullptr && *explicitPath != '\0') return explicitPath;
    const char *configHome = std::getenv("XDG_CONFIG_HOME");
    if (configHome != nullptr && configHome[0] == '/') return std::string(configHome) + "/zcl/key";
    const char *home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') return std::string(home) + "/.config/zcl/key";
    return std::string();
}

// Reads exactly `size` bytes or up to end of file; returns the count or -1 on error.
ssize_t readFully(int fd, unsigned char *into, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t got = read(fd, into + done, size - done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

bool writeFully(int fd, const unsigned char *from, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t put = write(fd, from + done, size - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        done += static_cast<std::size_t>(put);
    }
    return true;
}

// Loads the key of the key file `path` into `key`. The file must be a regular file
// without group or other permission bits, holding exactly the key's bytes.
int loadKeyFrom(const std::string &path, Key &key) {
    if (path.empty()) return CRY_ERR_NO_KEY;
    // O_NONBLOCK: opening a FIFO left in its place must not hang the tool.
    FileHandle file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (file.fd < 0) return CRY_ERR_NO_KEY;
    struct stat info;
    if (fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) return CRY_ERR_NO_KEY;
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) return CRY_ERR_KEY_MODE;
    if (info.st_size != static_cast<off_t>(kKeyBytes)) return CRY_ERR_KEY_LENGTH;
    SecretBytes<kKeyBytes + 1> raw;  // one spare byte notices a file that grew meanwhile
    ssize_t got = readFully(file.fd, raw.bytes, sizeof raw.bytes);
    if (got < 0) return CRY_ERR_NO_KEY;
    if (got != static_cast<ssize_t>(kKeyBytes)) return CRY_ERR_KEY_LENGTH;
    std::memcpy(key.bytes, raw.bytes, kKeyBytes);
    return CRY_OK;
}

// Loads the key of the key file in force.
int loadKey(Key &key) {
    try {
        return loadKeyFrom(keyFilePath(), key);
    } catch (const std::bad_alloc &) {
        return CRY_ERR_NO_MEMORY;
    }
}

// ---- sealed values ----------------------------------------------------------------

static_assert(crypto_box_PUBLICKEYBYTES == CRY_PUBLIC_KEY_BYTES, "public key size");
static_assert(crypto_box_SECRETKEYBYTES == kKeyBytes, "a key file holds a box secret key");

// The process-wide settings of CRY_SealTo and CRY_OpenSealedWith.
struct SealSettings {
    std::mutex lock;
    bool sealTo = false;
    unsigned char sealKey[crypto_box_PUBLICKEYBYTES] = {};
    bool open = false;
    unsigned char openPublic[crypto_box_PUBLICKEYBYTES] = {};
    Key openSecret;
};

SealSettings &sealSettings() {
    static SealSettings settings;
    return settings;
}

// Base64 of `bytes`, malloc'd, into *output.
int handOut(const unsigned char *bytes, std::size_t length, char **output, int *outputLength) {
    const std::size_t textSize = sodium_base64_ENCODED_LEN(length, kBase64);
    if (textSize - 1 > static_cast<std::size_t>(INT_MAX)) return CRY_ERR_ARGUMENT;
    Buffer text(textSize);
    if (text.data == nullptr) return CRY_ERR_NO_MEMORY;
    sodium_bin2base64(reinterpret_cast<char *>(text.data), textSize, bytes, length, kBase64);
    *outputLength = static_cast<int>(textSize - 1);
    *output = text.release();
    return CRY_OK;
}

// Seals `input` to `publicKey`.
int seal(const char *input, std::size_t length, const unsigned char *publicKey, char **output,
         int *outputLength) {
    Buffer sealed(crypto_box_SEALBYTES + length);
    if (sealed.data == nullptr) return CRY_ERR_NO_MEMORY;
    if (crypto_box_seal(sealed.data, reinterpret_cast<const unsigned char *>(input), length,
                        publicKey) != 0)
        return CRY_ERR_ARGUMENT;
    return handOut(sealed.data, crypto_box_SEALBYTES + length, output, outputLength);
}

// Opens a sealed box with the key pair of CRY_OpenSealedWith into `plain` (room for
// sealedLength - crypto_box_SEALBYTES + 1 bytes). False when there is no such key pair
// or the box does not open with it.
bool openSealed(const unsigned char *sealed, std::size_t sealedLength, unsigned char *plain) {
    SealSettings &settings = sealSettings();
    std::lock_guard<std::mutex> guard(settings.lock);
    if (!settings.open || sealedLength < crypto_box_SEALBYTES) return false;
    return crypto_box_seal_open(plain, sealed, sealedLength, settings.openPublic,
                                settings.openSecret.bytes) == 0;
}

void clearOutput(char **output, int *outputLength) {
    *output = nullptr;
    *outputLength = 0;
}

// Creates each missing folder above `path` with mode 0700; existing ones stay as they are.
bool createParents(const std::string &path) {
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        std::string folder = path.substr(0, slash);
        if (folder.back() == '/') continue;  // a run of slashes
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// The key is written whole to a temporary file beside `path`, then linked to its name:
// another process never reads a key file that is still being written, and link() never
// replaces an existing file (nor follows a symbolic link in its place).
int writeNewKey(const std::string &path) {
    if (!createParents(path)) return CRY_ERR_IO;
    std::string temporary = path + ".new-XXXXXX";
    int fd = mkostemp(&temporary[0], O_CLOEXEC);
    if (fd < 0) return CRY_ERR_IO;
    FileHandle file(fd);
    Key key;
    randombytes_buf(key.bytes, kKeyBytes);
    // fchmod: a umask may have taken bits away from 0600 at creation.
    const bool written =
        fchmod(fd, 0600) == 0 && writeFully(fd, key.bytes, kKeyBytes) && fsync(fd) == 0;
    const int rc = !written                                     ? CRY_ERR_IO
                   : link(temporary.c_str(), path.c_str()) == 0 ? CRY_OK
                   : errno == EEXIST                            ? CRY_ERR_KEY_EXISTS
                                                                : CRY_ERR_IO;
    unlink(temporary.c_str());  // ours: made just now by mkostemp
    return rc;
}

}  // namespace

extern "C" {

int CRY_Encrypt(char *input, int inputLength, char **output, int *outputLength,
                const char *selector1, const char *selector2) {
    if (output == nullptr || outputLength == nullptr) return CRY_ERR_ARGUMENT;
    clearOutput(output, outputLength);
    if (input == nullptr || inputLength < 0) return CRY_ERR_ARGUMENT;
    if (!isSelector(selector1) || !isSelector(selector2)) return CRY_ERR_SELECTOR;
    std::size_t plainLength = static_cast<std::size_t>(inputLength);
    if (sodium_init() < 0) return CRY_ERR_INIT;
    {
        SealSettings &settings = sealSettings();
        std::lock_guard<std::mutex> guard(settings.lock);
        if (settings.sealTo)
            return seal(input, plainLength, settings.sealKey, output, outputLength);
    }
    std::size_t sealedLength = kNonceBytes + plainLength + kTagBytes;
    std::size_t textSize = sodium_base64_ENCODED_LEN(sealedLength, kBase64);  // NUL included
    if (textSize - 1 > static_cast<std::size_t>(INT_MAX)) return CRY_ERR_ARGUMENT;

    Key key;
    int status = loadKey(key);
    if (status != CRY_OK) return status;
    Buffer sealed(sealedLength);
    Buffer text(textSize);
    if (sealed.data == nullptr || text.data == nullptr) return CRY_ERR_NO_MEMORY;

    unsigned char *nonce = sealed.data;
    randombytes_buf(nonce, kNonceBytes);
    crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data + kNonceBytes, nullptr,
                                               reinterpret_cast<const unsigned char *>(input),
                                               plainLength, nullptr, 0, nullptr, nonce, key.bytes);
    sodium_bin2base64(reinterpret_cast<char *>(text.data), textSize, sealed.data, sealedLength,
                      kBase64);
    *outputLength = static_cast<int>(textSize - 1);
    *output = text.release();
    return CRY_OK;
}

int CRY_Decrypt(char *input, int inputLength, char **output, int *outputLength) {
    if (output == nullptr || outputLength == nullptr) return CRY_ERR_ARGUMENT;
    clearOutput(output, outputLength);
    if (input == nullptr || inputLength < 0) return CRY_ERR_ARGUMENT;
    if (sodium_init() < 0) return CRY_ERR_INIT;

    std::size_t textLength = static_cast<std::size_t>(inputLength);
    std::size_t sealedCapacity = textLength / 4 * 3 + 3;
    Buffer sealed(sealedCapacity);
    if (sealed.data == nullptr) return CRY_ERR_NO_MEMORY;
    std::size_t sealedLength = 0;
    // No end pointer: the whole text must be base64, padding and all.
    if (sodium_base642bin(sealed.data, sealedCapacity, input, textLength, nullptr, &sealedLength,
                          nullptr, kBase64) != 0 ||
        sealedLength < kNonceBytes + kTagBytes)
        return CRY_ERR_MALFORMED;

    if (sealedLength >= crypto_box_SEALBYTES) {
        const std::size_t openedLength = sealedLength - crypto_box_SEALBYTES;
        Buffer opened(openedLength + 1);
        if (opened.data == nullptr) return CRY_ERR_NO_MEMORY;
        if (openSealed(sealed.data, sealedLength, opened.data)) {
            opened.data[openedLength] = '\0';
            *outputLength = static_cast<int>(openedLength);
            *output = opened.release();
            return CRY_OK;
        }
    }
    Key key;
    int status = loadKey(key);
    if (status != CRY_OK) return status;
    std::size_t plainLength = sealedLength - kNonceBytes - kTagBytes;
    Buffer plain(plainLength + 1);
    if (plain.data == nullptr) return CRY_ERR_NO_MEMORY;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            plain.data, nullptr, nullptr, sealed.data + kNonceBytes, sealedLength - kNonceBytes,
            nullptr, 0, sealed.data, key.bytes) != 0)
        return CRY_ERR_AUTH;
    plain.data[plainLength] = '\0';
    *outputLength = static_cast<int>(plainLength);
    *output = plain.release();
    return CRY_OK;
}

void CRY_Free(char *output) { std::free(output); }

int CRY_SealTo(const unsigned char *publicKey) {
    if (sodium_init() < 0) return CRY_ERR_INIT;
    SealSettings &settings = sealSettings();
    std::lock_guard<std::mutex> guard(settings.lock);
    settings.sealTo = publicKey != nullptr;
    if (publicKey != nullptr) std::memcpy(settings.sealKey, publicKey, sizeof settings.sealKey);
    return CRY_OK;
}

int CRY_OpenSealedWith(const char *path, unsigned char *publicKey) {
    if (sodium_init() < 0) return CRY_ERR_INIT;
    SealSettings &settings = sealSettings();
    if (path == nullptr) {
        std::lock_guard<std::mutex> guard(settings.lock);
        settings.open = false;
        sodium_memzero(settings.openSecret.bytes, kKeyBytes);
        return CRY_OK;
    }
    if (publicKey == nullptr) return CRY_ERR_ARGUMENT;
    Key secret;
    int status;
    try {
        status = loadKeyFrom(path, secret);
    } catch (const std::bad_alloc &) {
        return CRY_ERR_NO_MEMORY;
    }
    if (status != CRY_OK) return status;
    std::lock_guard<std::mutex> guard(settings.lock);
    crypto_scalarmult_base(settings.openPublic, secret.bytes);
    std::memcpy(settings.openSecret.bytes, secret.bytes, kKeyBytes);
    std::memcpy(publicKey, settings.openPublic, sizeof settings.openPublic);
    settings.open = true;
    return CRY_OK;
}

const char *CRY_KeyFilePath(void) {
    // One copy per thread, replaced by the next call (copied into the block it holds, so
    // that the same path is not allocated anew at every call).
    thread_local std::string current;
    try {
        const std::string path = keyFilePath();
        current = path;
    } catch (const std::bad_alloc &) {
        current.clear();
    }
    return current.c_str();
}

int CRY_CreateKeyFile(const char *path) {
    if (sodium_init() < 0) return CRY_ERR_INIT;
    try {
        std::string target = path != nullptr ? std::string(path) : keyFilePath();
        if (target.empty()) return CRY_ERR_IO;
        return writeNewKey(target);
    } catch (const std::bad_alloc &) {
        return CRY_ERR_NO_MEMORY;
    }
}

int CRY_KeyFingerprint(char *text, int size) {
    if (text == nullptr || size < CRY_FINGERPRINT_SIZE) return CRY_ERR_ARGUMENT;
    text[0] = '\0';
    if (sodium_init() < 0) return CRY_ERR_INIT;
    Key key;
    const int rc = loadKey(key);
    if (rc != CRY_OK) return rc;
    // A hash keyed by the key itself over a fixed label: nothing about the key can be
    // learnt from it, and it differs for every key.
    static const unsigned char kLabel[] = "zcl store key fingerprint";
    unsigned char digest[(CRY_FINGERPRINT_SIZE - 1) / 2];
    crypto_generichash(digest, sizeof digest, kLabel, sizeof kLabel - 1, key.bytes, kKeyBytes);
    sodium_bin2hex(text, static_cast<std::size_t>(size), digest, sizeof digest);
    return CRY_OK;
}

const char *CRY_ErrorText(int code) {
    // Indexed by result code.
    static const char *const texts[] = {
        "success",
        "invalid argument (null pointer, negative or too large length)",
        "unknown key selector (only \"default\" is known)",
        "key file missing, unreadable or not a regular file",
        "key file is accessible by group or others (needs mode 0600)",
        "key file does not hold exactly 32 bytes",
        "the crypto library could not start",
        "out of memory",
        "encrypted text is not valid base64 or is too short",
        "encrypted text was altered or made with another key",
        "key file exists already",
        "cannot create or write the key file",
    };
    static_assert(sizeof texts / sizeof texts[0] == CRY_ERR_IO + 1, "one text per code");
    if (code < CRY_OK || code > CRY_ERR_IO) return "unknown error code";
    return texts[code];
}

}  // extern "C"
