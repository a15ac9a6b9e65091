// loader.cpp - finding a command in the command libraries (see loader.h).
#include "loader.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "httpplugin.h"
#include "zclhostext.h"

#ifndef ZCL_INSTALL_LIBDIR
#define ZCL_INSTALL_LIBDIR "lib"
#endif

namespace zcltool {
namespace {

// The host's own libraries live beside the command libraries but register nothing.
bool isHostLibrary(const std::string &file) {
    return file == "libqar.so" || file == "libzclhost.so" || file == ZCL_HTTP_PLUGIN_FILE;
}

bool isLibraryFile(const std::string &file) {
    return file.size() > 6 && file.compare(0, 3, "lib") == 0 &&
           file.compare(file.size() - 3, 3, ".so") == 0 && !isHostLibrary(file);
}

// True when the file at `path` holds the text "cnt1entd", as the dynamic symbol table of
// every command library does. A file without it cannot be one and is not loaded, so that
// no code of an unrelated library (its initialisers) runs inside zcl. A file that cannot
// be read is left to dlopen, which says why.
bool mayBeCommandLibrary(const std::string &path) {
    static const char kMarker[] = "cnt1entd";  // with its NUL, as in a string table
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    bool found = true;
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        const auto size = static_cast<std::size_t>(st.st_size);
        void *map = size ? mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : MAP_FAILED;
        if (map != MAP_FAILED) {
            found = memmem(map, size, kMarker, sizeof kMarker) != nullptr;
            munmap(map, size);
        } else {
            found = size != 0;
        }
    }
    close(fd);
    return found;
}

// The libraries of a folder to try for a command: lib<command>.so first, then the others
// in name order. The folder is listed only when the first one does not serve.
class Candidates {
public:
    Candidates(const std::string &folder, const std::string &preferred)
        : folder_(folder), preferred_(preferred) {}

    bool next(std::string *path) {
        if (!triedPreferred_) {
            triedPreferred_ = true;
            struct stat st {};
            *path = folder_ + "/" + preferred_;
            if (isLibraryFile(preferred_) && lstat(path->c_str(), &st) == 0) return true;
        }
        if (!listed_) list();
        if (index_ == others_.size()) return false;
        *path = folder_ + "/" + others_[index_++];
        return true;
    }

private:
    void list() {
        listed_ = true;
        if (DIR *dir = opendir(folder_.c_str())) {
            while (const dirent *entry = readdir(dir)) {
                const std::string file = entry->d_name;
                if (isLibraryFile(file) && file != preferred_) others_.push_back(file);
            }
            closedir(dir);
        }
        std::sort(others_.begin(), others_.end());
    }

    std::string folder_;
    std::string preferred_;
    std::vector<std::string> others_;
    std::size_t index_ = 0;
    bool triedPreferred_ = false;
    bool listed_ = false;
};

std::string joined(const std::vector<std::string> &texts, const char *separator) {
    std::string out;
    for (const std::string &text : texts) out += (out.empty() ? "" : separator) + text;
    return out;
}

std::string baseName(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The library's descriptor of `name`: null when it exports none or describes another of
// its commands.
const ZCL_CommandDescriptor *descriptorOf(void *handle, const std::string &name) {
    const auto *descriptor =
        static_cast<const ZCL_CommandDescriptor *>(dlsym(handle, "zclCommandDescriptor"));
    if (!descriptor) return nullptr;
    // The version comes first in every version; the name is read only in a known one.
    if (descriptor->version == ZCL_COMMAND_DESCRIPTOR_VERSION &&
        (!descriptor->name || name != descriptor->name)) {
        return nullptr;
    }
    return descriptor;
}

}  // namespace

std::string descriptorProblem(const ZCL_CommandDescriptor &d) {
    if (d.version != ZCL_COMMAND_DESCRIPTOR_VERSION) {
        return "its command descriptor is of version " + std::to_string(d.version) +
               ", this zcl reads version " + std::to_string(ZCL_COMMAND_DESCRIPTOR_VERSION);
    }
    if (!d.name || !d.catalogFile || !d.usage || !d.help) {
        return "its command descriptor lacks the name, catalog, usage or help text";
    }
    if (d.optionCount > 0 && !d.options) return "its command descriptor lacks the option table";
    for (unsigned i = 0; i < d.optionCount; ++i) {
        const ZCL_CommandOption &o = d.options[i];
        const bool takesValue = o.values != ZCL_OPTION_NO_VALUE;
        if ((!o.shortName && !o.longName) || !o.help || (takesValue && !o.valueName) ||
            (o.values != ZCL_OPTION_NO_VALUE && o.values != ZCL_OPTION_ONE_VALUE &&
             o.values != ZCL_OPTION_VALUE_LIST)) {
            return "option " + std::to_string(i + 1) + " of its command descriptor is incomplete";
        }
    }
    return "";
}

std::string LoadedCommand::catalogFile() const {
    return descriptor_ ? descriptor_->catalogFile : "zcl" + name_ + "Err.xml";
}

std::string executableFolder() {
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return "";
    const std::string exe(path, static_cast<std::size_t>(length));
    const std::size_t slash = exe.rfind('/');
    return slash == std::string::npos ? "" : exe.substr(0, slash);
}

std::vector<std::string> commandFolders() {
    std::vector<std::string> folders;
    const char *setting = std::getenv("ZCL_COMMAND_PATH");
    if (setting && *setting) {
        std::string rest = setting;
        std::size_t start = 0;
        while (start <= rest.size()) {
            const std::size_t colon = rest.find(':', start);
            const std::string folder =
                rest.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
            if (!folder.empty()) folders.push_back(folder);
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
        return folders;
    }
    return libraryFolders();
}

std::vector<std::string> libraryFolders() {
    std::vector<std::string> folders;
    const std::string exe = executableFolder();
    if (exe.empty()) return folders;
    folders.push_back(exe + "/../lib");
    const std::string installed = exe + "/../" ZCL_INSTALL_LIBDIR;
    if (installed != folders.front()) folders.push_back(installed);
    return folders;
}

std::unique_ptr<LoadedCommand> LoadedCommand::find(const std::string &name, std::string *why,
                                                   FindFailure *failure) {
    const std::vector<std::string> folders = commandFolders();
    const std::string preferred = "lib" + name + ".so";
    std::vector<std::string> loadErrors;
    bool preferredBroken = false;
    int librariesTried = 0;

    for (const std::string &folder : folders) {
        Candidates candidates(folder, preferred);
        for (std::string path; candidates.next(&path);) {
            const bool isPreferred = baseName(path) == preferred;
            // lib<command>.so that does not work is worth a message; other libraries that
            // are no command libraries are passed over.
            auto broken = [&](const std::string &reason) {
                if (!isPreferred) return;
                loadErrors.push_back(reason);
                preferredBroken = true;
            };
            if (!mayBeCommandLibrary(path)) {
                broken(path + " is not a command library (it offers no cnt1entd)");
                continue;
            }
            ++librariesTried;
            void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (!handle) {
                const char *error = dlerror();
                loadErrors.push_back(error ? error : path + ": cannot be loaded");
                preferredBroken = preferredBroken || isPreferred;
                continue;
            }
            auto registerContents = reinterpret_cast<void (*)(void)>(dlsym(handle, "cnt1entd"));
            if (!registerContents) {
                broken(path + " is not a command library (it offers no cnt1entd)");
                dlclose(handle);
                continue;
            }
            // Only this library's records are registered while it is asked.
            zclClearRegistrations();
            registerContents();
            CNT1_CommandFunction entry = zclFindCommand(name.c_str());
            if (!entry) {
                broken(path + " does not register the command '" + name + "'");
                zclClearRegistrations();
                dlclose(handle);
                continue;
            }
            std::unique_ptr<LoadedCommand> command(new LoadedCommand());
            command->path_ = path;
            command->name_ = name;
            command->entry_ = entry;
            command->queryType_ = static_cast<const int *>(dlsym(handle, "m_currentQueryType"));
            command->confirm_ =
                reinterpret_cast<int (*)(void)>(dlsym(handle, "confirmRequestExecution"));
            command->forceFlag_ = static_cast<const int *>(dlsym(handle, "m_forceFlag"));
            command->descriptor_ = descriptorOf(handle, name);
            // Without what the descriptor says (which request to confirm, which
            // arguments the command reads) the run would not be safe.
            const std::string problem =
                command->descriptor_ ? descriptorProblem(*command->descriptor_) : "";
            if (!problem.empty()) {
                *failure = FindFailure::kLoadFailed;
                *why = "the command library " + path + " of command '" + name +
                       "' cannot be used: " + problem +
                       ". Use a zcl and a command library of the same build.";
                return nullptr;
            }
            *failure = FindFailure::kNone;
            return command;
        }
    }

    const std::string searched =
        folders.empty() ? std::string("(no folder: the zcl executable's folder is unknown)")
                        : joined(folders, ", ");
    const std::string where = std::getenv("ZCL_COMMAND_PATH") && *std::getenv("ZCL_COMMAND_PATH")
                                  ? "ZCL_COMMAND_PATH"
                                  : "the default folder";
    if (preferredBroken) {
        *failure = FindFailure::kLoadFailed;
        *why = "the command library " + preferred + " of command '" + name +
               "' cannot be loaded: " + joined(loadErrors, "; ") +
               ". Rebuild the project (cmake --build build) or point ZCL_COMMAND_PATH at a "
               "folder with a working " +
               preferred + ".";
    } else if (librariesTried == 0) {
        *failure = FindFailure::kNoLibraries;
        *why = "no command library found for command '" + name + "' in " + searched + " (" + where +
               "). Build the project (cmake --build build), or set ZCL_COMMAND_PATH " +
               "to the folder that holds " + preferred + ".";
    } else {
        *failure = FindFailure::kUnknownCommand;
        *why = "no command library in " + searched + " offers it. Run 'zcl help' for the commands.";
        if (!loadErrors.empty())
            *why += " Libraries that could not be loaded: " + joined(loadErrors, "; ") + ".";
    }
    return nullptr;
}

// The library stays loaded until the process ends (its destructors run at exit): a run
// loads one, and unloading it at the end would only unmap what the exit unmaps anyway.
LoadedCommand::~LoadedCommand() { zclClearRegistrations(); }

}  // namespace zcltool
