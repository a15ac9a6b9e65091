// replay.cpp - the main of a fuzz target in the normal build: runs every input file named
// on the command line (files, or folders of files) through LLVMFuzzerTestOneInput once,
// as libFuzzer would. A crash, a sanitizer report or a failed check of the target fails
// the run; so does a named folder that is missing, or no input at all.
//
//   fuzz_response fuzz/corpus/response tests/fuzz/response
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

namespace {

bool isDirectory(const std::string &path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The files of `path` (sorted), or `path` itself; false when it does not exist.
bool collect(const std::string &path, std::vector<std::string> *files) {
    if (!isDirectory(path)) {
        struct stat info;
        if (stat(path.c_str(), &info) != 0) return false;
        files->push_back(path);
        return true;
    }
    DIR *dir = opendir(path.c_str());
    if (!dir) return false;
    std::vector<std::string> names;
    while (const dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.') names.push_back(path + "/" + entry->d_name);
    closedir(dir);
    std::sort(names.begin(), names.end());
    files->insert(files->end(), names.begin(), names.end());
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        if (!collect(argv[i], &files)) {
            std::fprintf(stderr, "replay: %s does not exist\n", argv[i]);
            return 2;
        }
    }
    if (files.empty()) {
        std::fprintf(stderr, "replay: no input to run\n");
        return 2;
    }
    for (const std::string &file : files) {
        std::ifstream in(file, std::ios::binary);
        const std::string input((std::istreambuf_iterator<char>(in)), {});
        if (in.bad()) {
            std::fprintf(stderr, "replay: %s cannot be read\n", file.c_str());
            return 2;
        }
        std::fprintf(stderr, "replay: %s\n", file.c_str());
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(input.data()), input.size());
    }
    std::fprintf(stderr, "replay: %zu inputs ran\n", files.size());
    return 0;
}
