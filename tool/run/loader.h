// loader.h - finds a command in the command libraries and keeps its library loaded.
//
//   std::string why;
//   auto command = zcltool::LoadedCommand::find("configuresystem", &why);
//   if (!command) ... why says what was searched and what to do
//   command->entry(argc, argv, ...);
//
// The libraries are the lib*.so files (not the host's libqar.so, libzclhost.so and
// libzclhttp.so) of the folders in ZCL_COMMAND_PATH (colon-separated) when it is set and
// not empty, else of <folder of the zcl executable>/../lib. In each folder lib<command>.so
// is tried first.
// A library is opened with RTLD_NOW | RTLD_LOCAL and registers its commands through its
// cnt1entd; a library without cnt1entd is not a command library and is skipped.
// What zcl must know of a command beyond its entry (usage, help, options, the catalog,
// the request the operator confirms) it reads from the library's zclCommandDescriptor
// when that describes the command; a library whose descriptor it cannot read is refused.
#ifndef ZCL_TOOL_LOADER_H
#define ZCL_TOOL_LOADER_H

#include <memory>
#include <string>
#include <vector>

#include "zclhost.h"

namespace zcltool {

// Why a command could not be found.
enum class FindFailure {
    kNone,
    kNoLibraries,    // no command library at all in the folders searched
    kLoadFailed,     // lib<command>.so is there but cannot be loaded
    kUnknownCommand  // libraries were loaded, none registers the command (`*why` says
                     // where zcl looked, without naming the command)
};

class LoadedCommand {
public:
    // The command `name` from the first library that registers it, or null with `*why`
    // (a message for the operator) and `*failure` set.
    static std::unique_ptr<LoadedCommand> find(const std::string &name, std::string *why,
                                               FindFailure *failure);
    ~LoadedCommand();

    CNT1_CommandFunction entry() const { return entry_; }
    // The library's m_currentQueryType, or null when it exports none.
    const int *queryType() const { return queryType_; }
    // The library's confirmRequestExecution, or null when it exports none.
    int (*confirm() const)(void) { return confirm_; }
    // The library's m_forceFlag, or null when it exports none.
    const int *forceFlag() const { return forceFlag_; }
    // The library's zclCommandDescriptor when it describes this command, else null.
    const ZCL_CommandDescriptor *descriptor() const { return descriptor_; }
    // The command's message catalog: the descriptor's, else zcl<command>Err.xml.
    std::string catalogFile() const;
    const std::string &libraryPath() const { return path_; }

private:
    LoadedCommand() = default;
    LoadedCommand(const LoadedCommand &) = delete;
    LoadedCommand &operator=(const LoadedCommand &) = delete;

    std::string path_;
    CNT1_CommandFunction entry_ = nullptr;
    const int *queryType_ = nullptr;
    int (*confirm_)(void) = nullptr;
    const int *forceFlag_ = nullptr;
    const ZCL_CommandDescriptor *descriptor_ = nullptr;
    std::string name_;
};

// Why `descriptor` cannot be read as the description of a command (a version this zcl
// does not know, a text or option missing), or "" when it can.
std::string descriptorProblem(const ZCL_CommandDescriptor &descriptor);

// The folders searched for command libraries, in order.
std::vector<std::string> commandFolders();
// The folders of the project's own libraries: <exe dir>/../lib, then the installed
// <exe dir>/../<libdir> when that differs (the command libraries' default).
std::vector<std::string> libraryFolders();
// The folder of the running zcl executable ("" when unknown).
std::string executableFolder();

}  // namespace zcltool

#endif
