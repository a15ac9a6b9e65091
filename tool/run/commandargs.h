// commandargs.h - the operator's arguments to a command, read against the option table of
// its descriptor the way the command will read them, so that zcl can refuse before the
// run what the command would ignore or misread.
//
//   const ScannedArguments scan = scanArguments(*command->descriptor(), args);
//   if (!scan.problem.empty()) return Options("zcl " + name, {}).fail(scan.problem);
//   scan.lastValue("-m")   // "db1:UD" for "-m db1:UD -p A.B=1"
#ifndef ZCL_TOOL_COMMANDARGS_H
#define ZCL_TOOL_COMMANDARGS_H

#include <string>
#include <vector>

#include "options.h"
#include "zclhost.h"

namespace zcltool {

struct ScannedArguments {
    // Why the command would read the arguments otherwise than they were meant (an
    // unknown option, an argument that is no option's value, a value list given twice),
    // or "" when it reads them as written.
    std::string problem;
    // The last value of each option that takes one, in the order of the option table
    // ("" when not given).
    std::vector<std::string> values;
    const ZCL_CommandDescriptor *descriptor = nullptr;

    // The last value given to the option spelt `spelling` (either spelling), or "".
    std::string lastValue(const char *spelling) const;
};

// Options match either spelling without regard to case. An option of one value takes the
// next argument, and one that starts with '-' is read as an option too; a value list runs
// up to the next argument that starts with '-'.
// An unknown option gets the nearest spelling of the table or of `alsoKnown` suggested.
ScannedArguments scanArguments(const ZCL_CommandDescriptor &descriptor, const Args &args,
                               const std::vector<std::string> &alsoKnown = {});

}  // namespace zcltool

#endif
