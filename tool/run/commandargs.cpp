// commandargs.cpp - a command's arguments read against its option table (commandargs.h).
//
//   table: -m NAME (one value), -p PROPERTY... (a list), -f (a flag)
//   "-m s1 -p A.B=1 C.D=2 -f"   read as written
//   "-m s1 -p A.B=1 -f C.D=2"   C.D=2 is no option's value
//   "-p A.B=1 -P C.D=2"         the list is given twice: the command reads the first only
#include "commandargs.h"

#include <strings.h>

#include "zclprintable.h"

namespace zcltool {
namespace {

bool spelt(const char *name, const std::string &arg) {
    return name && strcasecmp(name, arg.c_str()) == 0;
}

// The index of the option `arg` names, or -1.
int optionIndex(const ZCL_CommandDescriptor &d, const std::string &arg) {
    for (unsigned i = 0; i < d.optionCount; ++i) {
        if (spelt(d.options[i].shortName, arg) || spelt(d.options[i].longName, arg)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

const char *shownName(const ZCL_CommandOption &o) { return o.shortName ? o.shortName : o.longName; }

// "-m NAME, -p PROPERTY ...": where the values go.
std::string valuesHint(const ZCL_CommandDescriptor &d) {
    std::string hint;
    for (unsigned i = 0; i < d.optionCount; ++i) {
        const ZCL_CommandOption &o = d.options[i];
        if (o.values == ZCL_OPTION_NO_VALUE) continue;
        hint += std::string(hint.empty() ? "" : ", ") + shownName(o) + " " + o.valueName +
                (o.values == ZCL_OPTION_VALUE_LIST ? " ..." : "");
    }
    return hint.empty() ? "the command takes no values"
                        : "values follow their options (" + hint + ")";
}

std::string lowerCase(std::string text) {
    for (char &c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Every spelling of the table's options, and `alsoKnown`.
std::vector<std::string> spellings(const ZCL_CommandDescriptor &d,
                                   const std::vector<std::string> &alsoKnown) {
    std::vector<std::string> known = alsoKnown;
    for (unsigned i = 0; i < d.optionCount; ++i)
        for (const char *name : {d.options[i].shortName, d.options[i].longName})
            if (name) known.emplace_back(name);
    return known;
}

}  // namespace

std::string ScannedArguments::lastValue(const char *spelling) const {
    if (!descriptor) return "";
    const int index = optionIndex(*descriptor, spelling);
    return index < 0 ? "" : values[static_cast<std::size_t>(index)];
}

ScannedArguments scanArguments(const ZCL_CommandDescriptor &d, const Args &args,
                               const std::vector<std::string> &alsoKnown) {
    ScannedArguments scan;
    scan.descriptor = &d;
    scan.values.resize(d.optionCount);
    auto refuse = [&](const std::string &why) {
        if (scan.problem.empty()) scan.problem = why;
    };
    std::vector<bool> listGiven(d.optionCount, false);
    bool inList = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        if (arg.empty() || arg[0] != '-') {
            if (!inList)
                refuse("unexpected argument '" + zcltext::shortened(arg) + "': " + valuesHint(d));
            continue;
        }
        inList = false;
        const int index = optionIndex(d, arg);
        if (index < 0) {
            refuse("unknown option '" + zcltext::shortened(arg) + "'" +
                   suggestion(arg.substr(0, arg.find('=')), spellings(d, alsoKnown)));
            continue;
        }
        const ZCL_CommandOption &option = d.options[index];
        if (option.values == ZCL_OPTION_ONE_VALUE) {
            if (i + 1 == args.size()) continue;
            scan.values[static_cast<std::size_t>(index)] = args[i + 1];
            // A value that looks like an option is read as one as well.
            if (args[i + 1].empty() || args[i + 1][0] != '-') ++i;
        } else if (option.values == ZCL_OPTION_VALUE_LIST) {
            if (listGiven[static_cast<std::size_t>(index)]) {
                refuse("'" + arg + "' is given twice; give every " + lowerCase(option.valueName) +
                       " after one " + shownName(option));
            }
            listGiven[static_cast<std::size_t>(index)] = inList = true;
        }
    }
    return scan;
}

}  // namespace zcltool
