// change.h - what a configuration change does, as the operator sees it: a short table
// per instance (entries added, changed old -> new, removed, and how many stay), and the
// same as JSON. Values of secret entries (zclrules::isSecretEntry) show as "***", the
// whole value and nothing else; a value that is empty or has blanks at either end is
// shown quoted.
//
//   std::fputs(renderChange(result.diff).c_str(), stdout);
//   // Instance prod: 1 added, 1 changed, 0 removed, 2 unchanged
//   //   CHANGE   ENTRY    VALUE
//   //   added    DB.User  monitor
//   //   changed  DB.Port  5432 -> 5433
#ifndef ZCL_TOOL_CHANGE_H
#define ZCL_TOOL_CHANGE_H

#include <nlohmann/json.hpp>
#include <string>

#include "zclserver.h"

namespace zcltool {

// The value of SECTION.ENTRY as it may be shown: "***" for a secret entry (`secret`, or a
// password-like name); else the value, quoted when it is empty or has blanks at either end
// when `quoteBlanks` (a table's cell; JSON gives the value exactly).
std::string shownValue(const std::string &section, const std::string &entry,
                       const std::string &value, bool secret, bool quoteBlanks = false);

// "No change.\n" for an empty difference.
std::string renderChange(const zclsrv::ConfigDiff &diff);

// {"added": n, "changed": n, "removed": n, "unchanged": n,
//  "changes": [{"change", "instance", "section", "entry", "before", "after"}]}
nlohmann::json changeToJson(const zclsrv::ConfigDiff &diff);

// "+2 ~1 -0": a version's counts, for the history.
std::string countsText(int added, int changed, int removed);

}  // namespace zcltool

#endif
