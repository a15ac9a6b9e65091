// files.cpp - configuration files written whole, hashes and base64 (agent.h).
//
//   zclagent::writeWhole("/etc/zcl/db1:UD/prod.ini", text, false, &why);
//
// A reader of the file sees the old content or the new one, never a mix, also when the
// agent is killed in the middle: the new content goes to a temp file beside it, which is
// synced and renamed over it, and the folder is synced so that the rename holds.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "agent.h"

namespace zclagent {
namespace {

// "/etc/a.ini" gives "/etc", "/a.ini" gives "/" and "a.ini" gives ".".
std::string folderOf(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Reads errno, so no call that may change it can stand between the failing one and this.
bool fail(std::string *why, const std::string &what) {
    *why = what + ": " + std::strerror(errno);
    return false;
}

bool writeAll(int fd, const std::string &content) {
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes counts as failure, since retrying it could loop forever. Empty
        // content never gets here and succeeds.
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool syncFolder(const std::string &folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool synced = fsync(fd) == 0;
    close(fd);
    return synced;
}

}  // namespace

bool writeWhole(const std::string &path, const std::string &content, bool secret,
                std::string *why) {
    struct stat old {};
    // lstat does not follow a symbolic link, so a link at `path` is refused here; the rename would
    // otherwise replace the link itself.
    const bool existed = ::lstat(path.c_str(), &old) == 0;
    if (existed && !S_ISREG(old.st_mode)) {
        *why = path + " is not a regular file";
        return false;
    }
    // An existing file of mode 0640 keeps it for clear content and becomes 0600 for secret
    // content.
    mode_t mode = existed ? (old.st_mode & 07777) : (secret ? 0600 : 0644);
    if (secret) mode = 0600;
    // Beside the target because rename is atomic only within one file system. mkostemp puts the
    // real name into this string.
    std::string temp = path + ".XXXXXX";
    const int fd = mkostemp(&temp[0], O_CLOEXEC);
    if (fd < 0) return fail(why, "cannot make a temp file beside " + path);
    // A failed fchown counts only for root, as other users generally may not give files away. The
    // fsync must precede the rename, or a crash could leave the new name on missing data.
    bool done = fchmod(fd, mode) == 0 &&
                (!existed || fchown(fd, old.st_uid, old.st_gid) == 0 || geteuid() != 0) &&
                writeAll(fd, content) && fsync(fd) == 0;
    done = close(fd) == 0 && done;
    if (!done || ::rename(temp.c_str(), path.c_str()) != 0) {
        // unlink may change errno, which fail() still has to report.
        const int saved = errno;
        ::unlink(temp.c_str());
        errno = saved;
        return fail(why, "cannot write " + path);
    }
    // When this fails the new content is already in place, so false does not mean the file is
    // unchanged; apply() restores the old one.
    if (!syncFolder(folderOf(path))) return fail(why, "cannot sync the folder of " + path);
    return true;
}

bool readWhole(const std::string &path, std::string *content) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    std::stringstream buffer;
    buffer << file.rdbuf();
    *content = buffer.str();
    return !file.bad();
}

std::string sha256Hex(const std::string &bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
    // Two digits per byte and a final NUL: 65 characters for 32 bytes.
    char hex[2 * sizeof digest + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

std::string base64(const std::string &bytes) {
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(&text[0], text.size(), reinterpret_cast<const unsigned char *>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    // The encoded length includes a final NUL, dropped here: 3 bytes take a buffer of 5 and give 4
    // characters.
    text.resize(text.size() - 1);
    return text;
}

bool unbase64(const std::string &text, std::string *bytes) {
    // Decoded bytes are never more than the characters they come from, so the text's size is
    // enough.
    bytes->assign(text.size(), '\0');
    std::size_t length = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char *>(&(*bytes)[0]), bytes->size(),
                          text.data(), text.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return false;
    bytes->resize(length);
    return true;
}

// The leading '.' rule also excludes "." and "..". With 128 bytes, ".ini" and the temp suffix a
// name reaches 139, below the 255 Linux file systems usually allow.
bool isSafeName(const std::string &name) {
    return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos && name.size() <= 128;
}

}  // namespace zclagent
