// Tests of the encryption service. Every test works in its own temporary folder and sets
// QAR_KEYFILE, XDG_CONFIG_HOME and HOME itself, restoring them afterwards.
#include "qarcry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>

namespace {

namespace fs = std::filesystem;

// Sets an environment variable for the test's lifetime; unset when `value` is null.
class EnvSetting {
public:
    EnvSetting(const char *name, const char *value) : name_(name) {
        // The old value is copied because the pointer from getenv may become invalid when the
        // variable is changed. An empty optional means it was not set, which is different from set
        // to an empty text.
        if (const char *old = std::getenv(name)) old_ = std::string(old);
        set(value);
    }
    // Puts back the old value, or removes the variable if it did not exist before.
    ~EnvSetting() { set(old_ ? old_->c_str() : nullptr); }
    void set(const char *value) {
        if (value)
            setenv(name_, value, 1);
        else
            unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass string
    // literals.
    const char *name_;
    std::optional<std::string> old_;
};

void writeKeyFile(const fs::path &path, const std::string &bytes, mode_t mode = 0600) {
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // whole content is on disk before the mode changes.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    // chmod sets the exact mode whatever the umask, which the tests of refused modes depend on. A
    // failure here leaves only this helper, not the calling test.
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

std::string readFile(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t modeOf(const fs::path &path) {
    // The mask below drops the file type and keeps the permission bits along with the set-id and
    // sticky bits, so the result compares directly with 0600.
    struct stat info;
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Calls the service with std::string in and out.
struct Result {
    int code;
    std::string text;
};

// Checks what a call left in its out-parameters and takes the output over. Encrypted text
// holds no NUL; a decrypted value may.
Result take(int code, char *out, int length, bool mayHoldNul) {
    // On failure the output must be null with length 0 and the text stays empty. On success the
    // buffer belongs to the caller, so it is copied by its length and then given to CRY_Free.
    Result result{code, {}};
    if (code != CRY_OK) {
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(length, 0);
        return result;
    }
    // The terminator lies one past the counted bytes, so a text can be used as a C string, while a
    // value with NUL bytes inside still has its true length.
    EXPECT_EQ(out[length], '\0');
    if (!mayHoldNul) {
        EXPECT_EQ(std::strlen(out), static_cast<std::size_t>(length));
    }
    result.text.assign(out, length);
    CRY_Free(out);
    return result;
}

// The out-parameters start as garbage: a failing call must clear them.
Result encrypt(const std::string &plain, const char *sel1 = "default",
               const char *sel2 = "default") {
    // The call takes its input through a non-const pointer, so it gets a copy and the caller's
    // text can't change.
    std::string copy = plain;
    char *out = reinterpret_cast<char *>(1);
    int length = -1;
    int code = CRY_Encrypt(copy.data(), static_cast<int>(copy.size()), &out, &length, sel1, sel2);
    return take(code, out, length, false);
}

Result decrypt(const std::string &text) {
    std::string copy = text;
    char *out = reinterpret_cast<char *>(1);
    int length = -1;
    int code = CRY_Decrypt(copy.data(), static_cast<int>(copy.size()), &out, &length);
    return take(code, out, length, true);
}

// The two keys differ in the last byte only. A test that tells them apart shows that all 32 bytes
// matter and not just the beginning.
const std::string kKeyA(32, 'A');
const std::string kKeyB = std::string(31, 'A') + 'B';
const std::string kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

class CryTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qarcry-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        keyFile_ = dir_ / "key";
        // The member starts with the variable unset; it can be pointed at the key file only now,
        // when the temporary folder has its name.
        keyFileSetting_.set(keyFile_.c_str());
        writeKeyFile(keyFile_, kKeyA);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
    fs::path keyFile_;
    // All three variables are unset when the fixture is built, so no test reaches a key of the
    // user who runs it. The members restore the old values when they are destroyed, after
    // TearDown.
    EnvSetting keyFileSetting_{"QAR_KEYFILE", nullptr};
    EnvSetting configHome_{"XDG_CONFIG_HOME", nullptr};
    EnvSetting home_{"HOME", nullptr};
};

TEST_F(CryTest, RoundTrip) {
    std::string binary;
    for (int b = 0; b < 256; ++b) binary += static_cast<char>(b);
    const std::string cases[] = {"", "secret", "it's", binary, std::string(10000, 'x')};
    for (const std::string &plain : cases) {
        SCOPED_TRACE("length " + std::to_string(plain.size()));
        // Traced for an empty text: 24 + 0 + 16 = 40 bytes are sealed, and (40 + 2) / 3 * 4 gives
        // 56 characters. So even an empty value yields text, and decrypting that text yields the
        // empty value again.
        Result sealed = encrypt(plain);
        ASSERT_EQ(sealed.code, CRY_OK);
        // base64 of 24-byte nonce, the text, 16-byte tag
        EXPECT_EQ(sealed.text.size(), (24 + plain.size() + 16 + 2) / 3 * 4);
        Result opened = decrypt(sealed.text);
        ASSERT_EQ(opened.code, CRY_OK);
        EXPECT_EQ(opened.text, plain);
    }
}

TEST_F(CryTest, OutputIsPaddedBase64WithoutQuoteOrNul) {
    // 41, 42 and 43 sealed bytes: one, no and two padding characters.
    const struct {
        // The last row has 300 quotes: 340 sealed bytes leave a remainder of 1 when divided by 3,
        // hence two padding characters.
        std::string plain;
        std::size_t padding;
    } rows[] = {{"a", 1}, {"ab", 0}, {"abc", 2}, {std::string(300, '\''), 2}};
    for (const auto &row : rows) {
        std::string text = encrypt(row.plain).text;
        SCOPED_TRACE(text);
        // Finds where the padding starts. Without padding the search finds nothing, and the
        // position is set to the end so that the subtraction below gives 0.
        std::size_t body = text.find_first_not_of(kBase64Alphabet);
        if (body == std::string::npos) body = text.size();
        EXPECT_EQ(text.size() - body, row.padding);
        EXPECT_EQ(text.find_first_not_of('=', body), std::string::npos);
        EXPECT_EQ(text.find('\''), std::string::npos);
        EXPECT_EQ(text.size() % 4, 0u);
    }
}

TEST_F(CryTest, FreshNonceForEveryValue) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        Result sealed = encrypt("same input");
        ASSERT_EQ(sealed.code, CRY_OK);
        // 24 bytes fill exactly 32 base64 characters, so the cut holds the nonce and nothing of
        // the sealed text. A repeated nonce makes insert return false.
        EXPECT_TRUE(seen.insert(sealed.text.substr(0, 32)).second);  // first 24 bytes: nonce
        EXPECT_EQ(decrypt(sealed.text).text, "same input");
    }
}

// Two codes count as a proper refusal, because a change may break the base64 form or leave it
// intact and break only the authentication.
bool failsCleanly(int code) { return code == CRY_ERR_AUTH || code == CRY_ERR_MALFORMED; }

TEST_F(CryTest, AlteredTextIsRefused) {
    // Nine characters make 49 sealed bytes, so the last data character before the padding has four
    // bits that belong to no byte. The decoder must refuse them when they are not zero, or a
    // changed text would decode to the same bytes and open.
    const std::string text = encrypt("tamper me").text;
    ASSERT_FALSE(text.empty());
    for (std::size_t i = 0; i < text.size(); ++i) {
        for (char replacement : {'A', 'B', '/', '=', '\'', '*'}) {
            // Writing the character that is already there changes nothing, and the text would
            // rightly open.
            if (text[i] == replacement) continue;
            std::string altered = text;
            altered[i] = replacement;
            SCOPED_TRACE(altered);
            EXPECT_TRUE(failsCleanly(decrypt(altered).code));
        }
    }
    // Cuts from one character up to the whole text, so the last round decrypts an empty text.
    for (std::size_t cut = 1; cut <= text.size(); ++cut) {
        SCOPED_TRACE("cut " + std::to_string(cut));
        EXPECT_TRUE(failsCleanly(decrypt(text.substr(0, text.size() - cut)).code));
    }
    // Nothing may follow the text, not even a line end or a blank. A caller who reads the value
    // from a file has to strip these first.
    for (const char *tail : {"A", "=", "AAAA", "\n", " "}) {
        SCOPED_TRACE(tail);
        EXPECT_TRUE(failsCleanly(decrypt(text + tail).code));
    }
    EXPECT_EQ(decrypt("").code, CRY_ERR_MALFORMED);
    EXPECT_EQ(decrypt(std::string(52, 'A')).code, CRY_ERR_MALFORMED);  // 39 bytes < nonce + tag
    EXPECT_EQ(decrypt(std::string(56, 'A')).code, CRY_ERR_AUTH);       // 42 bytes, forged
}

TEST_F(CryTest, TextOfAnotherKeyIsRefused) {
    const std::string text = encrypt("secret").text;
    writeKeyFile(keyFile_, kKeyB);
    EXPECT_EQ(decrypt(text).code, CRY_ERR_AUTH);
    writeKeyFile(keyFile_, kKeyA);  // the key is read on every call
    EXPECT_EQ(decrypt(text).text, "secret");
}

TEST_F(CryTest, UnusableKeyFileFailsWithItsOwnCode) {
    // Sealed while the key is still good, so the later decryption can fail because of the key file
    // alone.
    const std::string text = encrypt("secret").text;
    struct Row {
        const char *what;
        std::string bytes;  // key file content; ignored for the kinds below
        mode_t mode;
        // The kind decides what the loop puts in the key file's place; for a missing file and a
        // folder the bytes column plays no part.
        int kind;  // 0 regular file, 1 missing, 2 folder
        int expected;
    } rows[] = {
        {"missing", "", 0600, 1, CRY_ERR_NO_KEY},
        {"folder", "", 0700, 2, CRY_ERR_NO_KEY},
        {"mode 0644", kKeyA, 0644, 0, CRY_ERR_KEY_MODE},
        {"mode 0640", kKeyA, 0640, 0, CRY_ERR_KEY_MODE},
        {"mode 0620", kKeyA, 0620, 0, CRY_ERR_KEY_MODE},
        {"mode 0602", kKeyA, 0602, 0, CRY_ERR_KEY_MODE},
        {"mode 0604", kKeyA, 0604, 0, CRY_ERR_KEY_MODE},
        {"empty", "", 0600, 0, CRY_ERR_KEY_LENGTH},
        {"31 bytes", std::string(31, 'k'), 0600, 0, CRY_ERR_KEY_LENGTH},
        {"33 bytes", std::string(33, 'k'), 0600, 0, CRY_ERR_KEY_LENGTH},
        {"64 bytes", std::string(64, 'k'), 0600, 0, CRY_ERR_KEY_LENGTH},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // remove_all takes away a file or a folder alike, and doesn't fail when the row before
        // left nothing there.
        fs::remove_all(keyFile_);
        if (row.kind == 0) writeKeyFile(keyFile_, row.bytes, row.mode);
        if (row.kind == 2) fs::create_directory(keyFile_);
        // Both directions must give the same code, so that a caller learns what is wrong with the
        // key file whichever call comes first.
        EXPECT_EQ(encrypt("secret").code, row.expected);
        EXPECT_EQ(decrypt(text).code, row.expected);
    }
    // An owner-only key with just read permission is fine.
    fs::remove_all(keyFile_);
    writeKeyFile(keyFile_, kKeyA, 0400);
    EXPECT_EQ(decrypt(text).text, "secret");
}

TEST_F(CryTest, SelectorsMustBeDefault) {
    // The comparison is exact: another letter case, a trailing blank, a longer word, an empty text
    // and a null pointer are all refused, in either position.
    struct Row {
        const char *first;
        const char *second;
        int expected;
    } rows[] = {
        {"default", "default", CRY_OK},
        {"Default", "default", CRY_ERR_SELECTOR},
        {"default", "DEFAULT", CRY_ERR_SELECTOR},
        {"default ", "default", CRY_ERR_SELECTOR},
        {"default", "defaults", CRY_ERR_SELECTOR},
        {"", "default", CRY_ERR_SELECTOR},
        {nullptr, "default", CRY_ERR_SELECTOR},
        {"default", nullptr, CRY_ERR_SELECTOR},
    };
    for (const Row &row : rows) {
        // A std::string must not be built from a null pointer, so the label puts a word in its
        // place.
        SCOPED_TRACE(std::string(row.first ? row.first : "(null)") + "/" +
                     (row.second ? row.second : "(null)"));
        EXPECT_EQ(encrypt("v", row.first, row.second).code, row.expected);
    }
}

TEST_F(CryTest, BadArguments) {
    char input[] = "abc";
    char *out = nullptr;
    int length = 0;
    // A null input is refused even with length 0, so an empty value has to be passed as a valid
    // pointer with length 0.
    EXPECT_EQ(CRY_Encrypt(nullptr, 0, &out, &length, "default", "default"), CRY_ERR_ARGUMENT);
    EXPECT_EQ(CRY_Encrypt(input, -1, &out, &length, "default", "default"), CRY_ERR_ARGUMENT);
    EXPECT_EQ(CRY_Encrypt(input, 3, nullptr, &length, "default", "default"), CRY_ERR_ARGUMENT);
    EXPECT_EQ(CRY_Encrypt(input, 3, &out, nullptr, "default", "default"), CRY_ERR_ARGUMENT);
    EXPECT_EQ(CRY_Decrypt(nullptr, 0, &out, &length), CRY_ERR_ARGUMENT);
    EXPECT_EQ(CRY_Decrypt(input, -5, &out, &length), CRY_ERR_ARGUMENT);
    EXPECT_EQ(CRY_Decrypt(input, 3, nullptr, &length), CRY_ERR_ARGUMENT);
    EXPECT_EQ(CRY_Decrypt(input, 3, &out, nullptr), CRY_ERR_ARGUMENT);
    EXPECT_EQ(out, nullptr);
    CRY_Free(nullptr);  // allowed, does nothing
}

TEST_F(CryTest, KeyFilePathFollowsTheSettings) {
    // The order of the settings is QAR_KEYFILE, then XDG_CONFIG_HOME, then HOME. The steps below
    // take one away at a time and check that the next one takes over.
    EXPECT_EQ(std::string(CRY_KeyFilePath()), keyFile_.string());
    keyFileSetting_.set("");  // empty counts as unset
    configHome_.set((dir_ / "xdg").c_str());
    home_.set((dir_ / "home").c_str());
    EXPECT_EQ(std::string(CRY_KeyFilePath()), (dir_ / "xdg/zcl/key").string());
    configHome_.set("relative/config");  // not absolute: ignored
    EXPECT_EQ(std::string(CRY_KeyFilePath()), (dir_ / "home/.config/zcl/key").string());
    configHome_.set(nullptr);
    EXPECT_EQ(std::string(CRY_KeyFilePath()), (dir_ / "home/.config/zcl/key").string());
    home_.set(nullptr);
    // With no setting left the path is an empty text, not null. Encrypting then reports a missing
    // key, while creating a key reports an input or output error.
    EXPECT_EQ(std::string(CRY_KeyFilePath()), "");
    EXPECT_EQ(encrypt("v").code, CRY_ERR_NO_KEY);
    EXPECT_EQ(CRY_CreateKeyFile(nullptr), CRY_ERR_IO);
}

TEST_F(CryTest, CreateKeyFileAtTheDefaultPathCreatesParents) {
    keyFileSetting_.set(nullptr);
    configHome_.set((dir_ / "xdg").c_str());
    // A null path means the default path, the same one that CRY_KeyFilePath gives and that the
    // encryption below reads.
    ASSERT_EQ(CRY_CreateKeyFile(nullptr), CRY_OK);
    const fs::path made = dir_ / "xdg/zcl/key";
    EXPECT_EQ(modeOf(made), 0600u);
    EXPECT_EQ(modeOf(dir_ / "xdg"), 0700u);
    EXPECT_EQ(modeOf(dir_ / "xdg/zcl"), 0700u);
    EXPECT_EQ(fs::file_size(made), 32u);
    EXPECT_EQ(modeOf(dir_), 0700u);  // existing folders are left as they are (mkdtemp: 0700)
    Result sealed = encrypt("works");
    ASSERT_EQ(sealed.code, CRY_OK);
    EXPECT_EQ(decrypt(sealed.text).text, "works");
}

TEST_F(CryTest, CreateKeyFileNeverOverwrites) {
    EXPECT_EQ(CRY_CreateKeyFile(keyFile_.c_str()), CRY_ERR_KEY_EXISTS);
    EXPECT_EQ(readFile(keyFile_), kKeyA);
    fs::create_symlink(dir_ / "elsewhere", dir_ / "link");  // dangling link: not followed
    EXPECT_EQ(CRY_CreateKeyFile((dir_ / "link").c_str()), CRY_ERR_KEY_EXISTS);
    EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
}

TEST_F(CryTest, CreateKeyFileModeIgnoresUmaskAndKeysDiffer) {
    // This umask takes away everything but the owner's read permission: 0600 would become 0400.
    // The file gets 0600 only if the mode is set explicitly after or apart from its creation.
    mode_t old = umask(0377);
    int first = CRY_CreateKeyFile((dir_ / "one").c_str());
    // The other extreme: with nothing masked, a file or folder made with loose permissions would
    // keep them.
    umask(0);
    int second = CRY_CreateKeyFile((dir_ / "a//b/two").c_str());
    // The umask belongs to the whole process, so it is restored before the first fatal check could
    // leave the test.
    umask(old);
    ASSERT_EQ(first, CRY_OK);
    ASSERT_EQ(second, CRY_OK);
    EXPECT_EQ(modeOf(dir_ / "one"), 0600u);
    EXPECT_EQ(modeOf(dir_ / "a/b/two"), 0600u);
    EXPECT_EQ(modeOf(dir_ / "a"), 0700u);
    EXPECT_NE(readFile(dir_ / "one"), readFile(dir_ / "a/b/two"));
}

TEST_F(CryTest, CreateKeyFileReportsUncreatablePaths) {
    // A regular file stands where the path needs a folder, so neither the key nor a parent folder
    // can be made below it.
    writeKeyFile(dir_ / "plain", "x");
    EXPECT_EQ(CRY_CreateKeyFile((dir_ / "plain/key").c_str()), CRY_ERR_IO);
    EXPECT_EQ(CRY_CreateKeyFile((dir_ / "plain/sub/key").c_str()), CRY_ERR_IO);
    EXPECT_EQ(CRY_CreateKeyFile(""), CRY_ERR_IO);
    // Something that exists at the path counts as an existing key even when it is a folder.
    EXPECT_EQ(CRY_CreateKeyFile(dir_.c_str()), CRY_ERR_KEY_EXISTS);
}

// Many processes creating the same key at once: one wins, the others find a whole key.
TEST_F(CryTest, ConcurrentCreationNeverShowsAPartialKey) {
    // The parent folder doesn't exist yet either, so the children also compete in creating it;
    // finding it already made must not count as a failure.
    const fs::path shared = dir_ / "shared/key";
    constexpr int kChildren = 8;
    pid_t children[kChildren];
    for (pid_t &child : children) {
        child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child packs its result into the exit code: 1 for created, 2 for found, 0 for
            // failed, plus 4 if a whole key could be read. The winner ends with 5 and the others
            // with 6.
            const int rc = CRY_CreateKeyFile(shared.c_str());
            char print[CRY_FINGERPRINT_SIZE];
            setenv("QAR_KEYFILE", shared.c_str(), 1);
            const bool whole = CRY_KeyFingerprint(print, sizeof print) == CRY_OK;
            // _exit leaves at once, without destructors or the rest of the test. A child that
            // returned normally would run TearDown and remove the folder under the others.
            _exit((rc == CRY_OK ? 1 : rc == CRY_ERR_KEY_EXISTS ? 2 : 0) | (whole ? 4 : 0));
        }
    }
    int created = 0;
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        const int code = WEXITSTATUS(status);
        EXPECT_TRUE(code & 4) << "a child read a partial key";
        EXPECT_NE(code & 3, 0) << "a child failed to create or find the key";
        // Only the lowest bit is added, so the sum is the number of children that created the key.
        created += code & 1;
    }
    EXPECT_EQ(created, 1);
    EXPECT_EQ(fs::file_size(shared), 32u);
    for (const auto &entry : fs::directory_iterator(dir_ / "shared"))
        EXPECT_EQ(entry.path().filename(), "key") << "a temporary file was left behind";
}

TEST_F(CryTest, FingerprintTellsKeysApartAndNeedsAUsableKey) {
    char first[CRY_FINGERPRINT_SIZE], again[CRY_FINGERPRINT_SIZE], other[CRY_FINGERPRINT_SIZE];
    ASSERT_EQ(CRY_KeyFingerprint(first, sizeof first), CRY_OK);
    ASSERT_EQ(CRY_KeyFingerprint(again, sizeof again), CRY_OK);
    EXPECT_STREQ(first, again);
    EXPECT_EQ(std::strlen(first), static_cast<std::size_t>(CRY_FINGERPRINT_SIZE - 1));
    EXPECT_EQ(std::string(first).find_first_not_of("0123456789abcdef"), std::string::npos);
    // The key is all A, which is 41 in hexadecimal, so a fingerprint made from the bare key bytes
    // would contain 4141.
    EXPECT_EQ(std::string(first).find("4141"), std::string::npos) << "the key shows through";
    writeKeyFile(keyFile_, kKeyB);
    ASSERT_EQ(CRY_KeyFingerprint(other, sizeof other), CRY_OK);
    EXPECT_STRNE(first, other);

    const struct {
        const char *name;
        std::string bytes;
        mode_t mode;
        int code;
    } broken[] = {
        {"short", "short", 0600, CRY_ERR_KEY_LENGTH},
        {"readable by others", kKeyA, 0644, CRY_ERR_KEY_MODE},
    };
    for (const auto &row : broken) {
        SCOPED_TRACE(row.name);
        writeKeyFile(keyFile_, row.bytes, row.mode);
        // Preset so that the check below proves a failing call clears the buffer and doesn't leave
        // an old fingerprint to be mistaken for a new one.
        char text[CRY_FINGERPRINT_SIZE] = "x";
        EXPECT_EQ(CRY_KeyFingerprint(text, sizeof text), row.code);
        EXPECT_STREQ(text, "");
    }
    fs::remove(keyFile_);
    EXPECT_EQ(CRY_KeyFingerprint(first, sizeof first), CRY_ERR_NO_KEY);
    // The key file is gone by now, and still the answer is an argument error: the buffer is
    // checked before the file is read.
    EXPECT_EQ(CRY_KeyFingerprint(first, CRY_FINGERPRINT_SIZE - 1), CRY_ERR_ARGUMENT);
    EXPECT_EQ(CRY_KeyFingerprint(nullptr, CRY_FINGERPRINT_SIZE), CRY_ERR_ARGUMENT);
}

TEST(CryErrorText, EveryCodeHasItsOwnText) {
    std::set<std::string> texts;
    // Relies on the codes being consecutive, with CRY_ERR_IO as the last. A code added behind it
    // would need this bound and the one below moved.
    for (int code = CRY_OK; code <= CRY_ERR_IO; ++code) {
        SCOPED_TRACE(code);
        std::string text = CRY_ErrorText(code);
        EXPECT_FALSE(text.empty());
        EXPECT_TRUE(texts.insert(text).second);
    }
    EXPECT_STREQ(CRY_ErrorText(-1), "unknown error code");
    EXPECT_STREQ(CRY_ErrorText(CRY_ERR_IO + 1), "unknown error code");
}

}  // namespace

namespace {

// Sealed values: CRY_SealTo on the client's side, CRY_OpenSealedWith on the server's.
class SealTest : public CryTest {
protected:
    // Which key values are sealed to and which opens them is state of the whole process. Both are
    // reset here, or the next test would go on sealing instead of using its key file.
    void TearDown() override {
        CRY_SealTo(nullptr);
        CRY_OpenSealedWith(nullptr, nullptr);
        CryTest::TearDown();
    }
    // The public key of a key file holding `secret`.
    std::string publicKeyOf(const std::string &secret, const char *name) {
        const fs::path file = dir_ / name;
        writeKeyFile(file, secret);
        unsigned char key[CRY_PUBLIC_KEY_BYTES];
        // This call does two things: it returns the public key and makes the secret key the one
        // that opens sealed values. The helper therefore changes the state of the test, and the
        // last call decides.
        EXPECT_EQ(CRY_OpenSealedWith(file.c_str(), key), CRY_OK);
        return std::string(reinterpret_cast<char *>(key), sizeof key);
    }
};

TEST_F(SealTest, SealedValuesOpenOnlyWithTheServersSecretKey) {
    // Taken before the server's key on purpose. In the other order the second call would replace
    // the server's key, and the values sealed to it would not open.
    const std::string other = publicKeyOf(kKeyB, "other");
    const std::string server = publicKeyOf(kKeyA, "server");  // opened from now on
    EXPECT_NE(server, other);

    ASSERT_EQ(CRY_SealTo(reinterpret_cast<const unsigned char *>(server.data())), CRY_OK);
    fs::remove(keyFile_);  // sealing needs no key file
    const Result sealed = encrypt("pass word");
    ASSERT_EQ(sealed.code, CRY_OK);
    // 48 + 9 = 57 bytes give 76 characters without padding. The overhead differs from the 40 bytes
    // of a value encrypted with the key file.
    EXPECT_EQ(sealed.text.size(), (48 + 9 + 2) / 3 * 4) << "ephemeral key and tag around it";
    EXPECT_NE(encrypt("pass word").text, sealed.text) << "a fresh key pair per value";
    EXPECT_EQ(encrypt("x", "other", "default").code, CRY_ERR_SELECTOR) << "selector rule kept";
    // The key file has been removed, so this can succeed only through the server's secret key.
    const Result opened = decrypt(sealed.text);
    ASSERT_EQ(opened.code, CRY_OK);
    EXPECT_EQ(opened.text, "pass word");

    // Sealed to another key, or altered: not opened; without the key file nothing else is.
    ASSERT_EQ(CRY_SealTo(reinterpret_cast<const unsigned char *>(other.data())), CRY_OK);
    const Result foreign = encrypt("pass word");
    EXPECT_NE(decrypt(foreign.text).code, CRY_OK);
    std::string altered = sealed.text;
    altered[10] = altered[10] == 'A' ? 'B' : 'A';
    EXPECT_NE(decrypt(altered).code, CRY_OK);

    // Back to the key file: values of the key file open as before, beside sealed ones.
    CRY_SealTo(nullptr);
    // The key file now holds another key than the server's. That both values open below shows that
    // decryption handles the two kinds side by side, without being told which one it gets.
    writeKeyFile(keyFile_, kKeyB);
    const Result local = encrypt("local");
    ASSERT_EQ(local.code, CRY_OK);
    EXPECT_EQ(decrypt(local.text).text, "local");
    EXPECT_EQ(decrypt(sealed.text).text, "pass word");
    // Forgotten, the server's key opens nothing more.
    CRY_OpenSealedWith(nullptr, nullptr);
    // The key file is present again but can't open this text either, so the result is a failed
    // authentication and not a missing key.
    EXPECT_EQ(decrypt(sealed.text).code, CRY_ERR_AUTH);
}

TEST_F(SealTest, TheServersKeyFileIsCheckedLikeAnyKeyFile) {
    unsigned char key[CRY_PUBLIC_KEY_BYTES];
    const fs::path file = dir_ / "server";
    struct {
        const char *name;
        std::string bytes;
        mode_t mode;
        int code;
    } cases[] = {
        {"group bits", kKeyA, 0640, CRY_ERR_KEY_MODE},
        {"short", std::string(31, 'A'), 0600, CRY_ERR_KEY_LENGTH},
        {"long", std::string(33, 'A'), 0600, CRY_ERR_KEY_LENGTH},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        writeKeyFile(file, c.bytes, c.mode);
        EXPECT_EQ(CRY_OpenSealedWith(file.c_str(), key), c.code);
    }
    EXPECT_EQ(CRY_OpenSealedWith((dir_ / "missing").c_str(), key), CRY_ERR_NO_KEY);
    // The file still has 33 bytes from the last row, yet the missing output is reported: arguments
    // are checked before the file. A null output is accepted only together with a null path, as in
    // TearDown.
    EXPECT_EQ(CRY_OpenSealedWith(file.c_str(), nullptr), CRY_ERR_ARGUMENT);
}

}  // namespace
