// options.cpp - option parsing for zcl's own subcommands (see options.h).
#include "options.h"

#include <cstdio>

namespace zcltool {

const OptionDef *Options::find(const std::string &longName) const {
    for (const OptionDef &def : defs_)
        if (def.name == longName) return &def;
    return nullptr;
}

const OptionDef *Options::find(char shortName) const {
    // An option without a short form holds 0 here; testing shortName first keeps a NUL character
    // from matching such an option.
    for (const OptionDef &def : defs_)
        if (shortName && def.shortName == shortName) return &def;
    return nullptr;
}

// Sorts each argument into positional_ or seen_ and stops at the first error, leaving its text in
// error_ for fail().
bool Options::parse(const Args &args) {
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        // A lone "-" is positional, which lets 'system import -' name standard input.
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            positional_.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        const OptionDef *def = nullptr;
        std::string inlineValue;
        bool hasInline = false;
        if (arg.compare(0, 2, "--") == 0) {
            const std::size_t eq = arg.find('=');
            // For "--product=UD" eq is 9, so the name is the 7 characters from index 2; without
            // '=' it is the rest.
            def = find(arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2));
            if (eq != std::string::npos) {
                inlineValue = arg.substr(eq + 1);
                hasInline = true;
            }
        } else if (arg.size() == 2) {
            // A short option is exactly two characters: "-pUD" leaves def null and is refused as
            // unknown.
            def = find(arg[1]);
        }
        // Reached only when the definitions have no such option themselves. Parsing goes on, so a
        // later bad option still fails.
        if (!def && (arg == "-h" || arg == "--help")) {
            seen_["help"] = "";
            continue;
        }
        if (!def) {
            error_ = "unknown option '" + arg + "'";
            return false;
        }
        if (!def->takesValue) {
            if (hasInline) {
                error_ = "option --" + def->name + " takes no value";
                return false;
            }
            seen_[def->name] = "";
            continue;
        }
        if (!hasInline) {
            if (i + 1 >= args.size()) {
                error_ = "option '" + arg + "' needs a value";
                return false;
            }
            // The next argument is taken whatever it looks like, even "--" or "-f". An inline
            // empty value, as in "--host=", takes none.
            inlineValue = args[++i];
        }
        // Kept under the long name, so -p and --product are one option and the last given wins.
        seen_[def->name] = inlineValue;
    }
    return true;
}

// A flag that was given yields its stored empty text, not the fallback.
std::string Options::value(const std::string &name, const std::string &fallback) const {
    auto it = seen_.find(name);
    return it == seen_.end() ? fallback : it->second;
}

bool Options::expectPositional(std::size_t count, const char *what) {
    if (positional_.size() < count) {
        error_ = std::string("missing ") + what;
        return false;
    }
    if (positional_.size() > count) {
        // Index count is the first surplus argument: with count 1 and "a b", it names b.
        error_ = "unexpected argument '" + positional_[count] + "'";
        return false;
    }
    return true;
}

int Options::fail() const {
    std::fprintf(stderr, "%s: %s\nRun '%s --help' for its usage.\n", command_.c_str(),
                 error_.c_str(), command_.c_str());
    return kExitUsage;
}

int Options::fail(const std::string &message) {
    error_ = message;
    return fail();
}

void complain(const std::string &message) { std::fprintf(stderr, "zcl: %s\n", message.c_str()); }

}  // namespace zcltool
