// zcl_fixture.cpp - the fixture of the end-to-end tests (see zcl_fixture.h).
#include "zcl_fixture.h"

#include <dirent.h>
#include <ftw.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace e2e {
namespace {

// Runs a command-line program as a child process in a throwaway folder and checks what it prints
// and stores. SetUp makes the folder and fills env_, the base settings; environment() merges a
// call's own settings over them, and the child gets the result. Most helpers go through zcl(),
// which waits for the end, while startZcl() hands back a running child. TearDown deletes the tree
// with the callback below. The last part runs several clients in parallel, then compares the
// version each run reported with the stored history.
int removeEntry(const char *file, const struct stat *, int, FTW *) { return ::remove(file); }

// Settings of the caller that a child keeps: the search path and the sanitizers'.
const char *const kInherited[] = {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"};

// An entry without '=' is its own name, since find() then gives npos and substr() takes the whole
// text.
std::string nameOf(const std::string &entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

void ZclTest::SetUp() {
    const char *tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. With TMPDIR=/var/tmp the pattern is
    // /var/tmp/zcl-e2e-XXXXXX, and mkdtemp() writes the unique name over the X's in place, so it
    // needs a writable buffer.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zcl-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr) << "cannot create a temporary folder";
    // Set before the subfolders are made, so that TearDown also removes a half-built tree.
    root_ = pattern;
    for (const char *folder : {"home", "data", "config", "cache", "store", "key"})
        ASSERT_EQ(mkdir(path(folder).c_str(), 0700), 0) << folder;

    for (const char *name : kInherited)
        if (const char *value = std::getenv(name)) env_.push_back(std::string(name) + "=" + value);
    env_.push_back("HOME=" + path("home"));
    env_.push_back("XDG_DATA_HOME=" + path("data"));
    env_.push_back("XDG_CONFIG_HOME=" + path("config"));
    env_.push_back("XDG_CACHE_HOME=" + path("cache"));
    env_.push_back("ZCL_STORE=" + path("store/store.db"));
    env_.push_back("QAR_KEYFILE=" + path("key/key"));
    env_.push_back("LC_ALL=C");
}

void ZclTest::TearDown() {
    // root_ is still empty when mkdtemp() failed. FTW_DEPTH visits a folder after its contents, as
    // remove() only takes empty folders; FTW_PHYS keeps the walk from following symbolic links out
    // of the tree.
    if (!root_.empty()) nftw(root_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::vector<std::string> ZclTest::environment(const std::vector<std::string> &extraEnv) const {
    std::vector<std::string> env;
    for (const std::string &entry : env_) {
        bool replaced = false;
        // Compares names only: an extra "HOME=/x" drops the fixture's HOME entry, so the child
        // never sees both.
        for (const std::string &extra : extraEnv)
            replaced = replaced || nameOf(extra) == nameOf(entry);
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    return env;
}

ProcessResult ZclTest::zcl(const std::vector<std::string> &args, const std::string &input,
                           const std::vector<std::string> &extraEnv) {
    std::vector<std::string> argv{ZCL_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult result = run(argv, environment(extraEnv), input, kLimit, runAsUid_, runAsGid_);
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot
    // stand in a function that returns one. The caller gets the result even after a failure.
    EXPECT_FALSE(result.timedOut) << "zcl did not end in time";
    EXPECT_EQ(result.signal, 0) << "zcl ended by a signal\n" << result.err;
    return result;
}

std::unique_ptr<Process> ZclTest::startZcl(const std::vector<std::string> &args) {
    std::vector<std::string> argv{ZCL_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    // The child is returned even when start() fails; the test is then already marked as failed.
    auto child = std::make_unique<Process>(argv, environment({}));
    std::string why;
    EXPECT_TRUE(child->start(&why)) << why;
    return child;
}

// A fatal failure here leaves only this method. The calling test goes on unless it checks
// HasFatalFailure() itself.
void ZclTest::mustRun(const std::vector<std::string> &args,
                      const std::vector<std::string> &extraEnv) {
    const ProcessResult result = zcl(args, "", extraEnv);
    std::string shown;
    for (const std::string &arg : args) shown += " " + arg;
    ASSERT_EQ(result.exitCode, 0) << "zcl" << shown << "\n" << result.out << result.err;
}

void ZclTest::importTopology() {
    mustRun({"system", "import", std::string(ZCL_SOURCE_DIR) + "/examples/topology.json"});
}

nlohmann::json ZclTest::jsonOf(const std::vector<std::string> &args,
                               const std::vector<std::string> &extraEnv, const std::string &input) {
    const ProcessResult result = zcl(args, input, extraEnv);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // With exceptions off, bad output gives a discarded value instead of a throw, and that value
    // is what the caller receives.
    nlohmann::json document = nlohmann::json::parse(result.out, nullptr, false);
    EXPECT_FALSE(document.is_discarded()) << "not JSON:\n" << result.out;
    return document;
}

std::string ZclTest::readFile(const std::string &file) {
    // Binary mode keeps the bytes unchanged. A file that cannot be opened reads as empty text.
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::string ZclTest::storeBytes() const {
    std::string bytes;
    // A folder that cannot be opened adds nothing. Names starting with a dot, "." and ".." among
    // them, are skipped, and files are joined in whatever order readdir() gives.
    for (const char *folder : {"store", "key"}) {
        DIR *dir = opendir(path(folder).c_str());
        if (!dir) continue;
        while (const dirent *entry = readdir(dir))
            if (entry->d_name[0] != '.') bytes += readFile(path(folder) + "/" + entry->d_name);
        closedir(dir);
    }
    return bytes;
}

std::string ZclTest::login() {
    const passwd *entry = getpwuid(geteuid());
    return entry ? entry->pw_name : "";
}

::testing::AssertionResult Contains(const std::string &text, const std::string &part) {
    // An empty part is found in every text, so Contains succeeds for it and Lacks fails.
    if (text.find(part) != std::string::npos) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "\"" << part << "\" not found in:\n" << text;
}

::testing::AssertionResult Lacks(const std::string &text, const std::string &part) {
    if (text.find(part) == std::string::npos) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "\"" << part << "\" found in:\n" << text;
}

}  // namespace e2e

namespace e2e {

std::vector<std::vector<nlohmann::json>> ZclTest::configureAtOnce(const std::string &node,
                                                                  int clients, int runs) {
    // Sized before the threads start: each thread appends only to its own inner vector and the
    // outer one never grows, so no lock is needed.
    std::vector<std::vector<nlohmann::json>> results(static_cast<std::size_t>(clients));
    std::vector<std::thread> threads;
    const std::vector<std::string> env = environment({});
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            for (int i = 0; i < runs; ++i) {
                const std::string key = "C" + std::to_string(c) + ".R" + std::to_string(i);
                const ProcessResult r = run(
                    {ZCL_BINARY, "configuresystem", "-m", node, "-p", key + "=v", "-f", "--json"},
                    env, "", kLimit);
                // Must not throw, since an exception leaving a thread ends the whole test program.
                // Unusable output becomes a null record, which keeps index i equal to the run
                // number.
                const nlohmann::json document = nlohmann::json::parse(r.out, nullptr, false);
                results[static_cast<std::size_t>(c)].push_back(
                    document.is_array() && document.size() == 1 ? document[0]
                                                                : nlohmann::json(nullptr));
            }
        });
    for (std::thread &t : threads) t.join();
    return results;
}

// A version without entries gets no key in the map.
std::map<long long, std::set<std::string>> ZclTest::entriesByVersion(const std::string &node) {
    std::map<long long, std::set<std::string>> entriesOf;
    for (const nlohmann::json &version : jsonOf({"config", "history", node, "--json"}))
        for (const nlohmann::json &entry : version["entries"])
            entriesOf[version["version"].get<long long>()].insert(
                entry["section"].get<std::string>() + "." + entry["entry"].get<std::string>());
    return entriesOf;
}

void ZclTest::expectOwnVersions(const std::vector<std::vector<nlohmann::json>> &results,
                                std::map<long long, std::set<std::string>> &entriesOf) {
    for (std::size_t c = 0; c < results.size(); ++c)
        for (std::size_t i = 0; i < results[c].size(); ++i) {
            // Rebuilds the name configureAtOnce gave the run: client 1, run 2 is "C1.R2".
            const std::string key = "C" + std::to_string(c) + ".R" + std::to_string(i);
            SCOPED_TRACE(key);
            const nlohmann::json &result = results[c][i];
            ASSERT_TRUE(result.is_object() && result.contains("version")) << result.dump();
            const long long version = result["version"];
            EXPECT_EQ(entriesOf[version].count(key), 1u) << "the version holds the run's entry";
            // If C0.R0 went into version 3 but its run reported 4, version 3 would already hold
            // the entry and this fails. For version 1 the lookup of 0 inserts an empty set, which
            // is why the map is not const.
            EXPECT_EQ(entriesOf[version - 1].count(key), 0u) << "and the one before does not";
        }
}

}  // namespace e2e
