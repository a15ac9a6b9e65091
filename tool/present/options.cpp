// options.cpp - option parsing for zcl's own subcommands (see options.h).
#include "options.h"

#include <algorithm>
#include <cstdio>

#include "commandtable.h"
#include "zclprintable.h"

namespace zcltool {

Options::Options(std::string command) : Options(command, optionDefsOf(command)) {}

const OptionDef *Options::find(const std::string &longName) const {
    for (const OptionDef &def : defs_)
        if (def.name == longName) return &def;
    return nullptr;
}

const OptionDef *Options::find(char shortName) const {
    for (const OptionDef &def : defs_)
        if (shortName && def.shortName == shortName) return &def;
    return nullptr;
}

bool Options::parse(const Args &args) {
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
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
            def = find(arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2));
            if (eq != std::string::npos) {
                inlineValue = arg.substr(eq + 1);
                hasInline = true;
            }
        } else if (arg.size() == 2) {
            def = find(arg[1]);
        }
        if (!def && (arg == "-h" || arg == "--help")) {
            seen_["help"] = "";
            continue;
        }
        if (!def) {
            std::vector<std::string> known;
            for (const OptionDef &candidate : defs_) known.push_back("--" + candidate.name);
            error_ = "unknown option '" + zcltext::shortened(arg) + "'" +
                     suggestion(arg.substr(0, arg.find('=')), known);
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
            inlineValue = args[++i];
        }
        seen_[def->name] = inlineValue;
    }
    if (has("json")) setJsonOutput(true);  // standard output carries the document
    return true;
}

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
        error_ = "unexpected argument '" + zcltext::shortened(positional_[count]) + "'";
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

namespace {
bool g_quiet = false;
bool g_json = false;

// The number of single-character insertions, deletions and replacements between a and b.
std::size_t editDistance(const std::string &a, const std::string &b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}
}  // namespace

void setQuiet(bool quiet) { g_quiet = quiet; }

void setJsonOutput(bool json) {
    g_json = json;
    if (json) g_quiet = true;
}

std::FILE *promptStream() { return g_json ? stderr : stdout; }
bool quiet() { return g_quiet; }

void note(const std::string &text) {
    if (g_quiet) return;
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
}

std::string helpEntry(const std::string &head, const std::string &text, std::size_t column) {
    constexpr std::size_t kWidth = 80;
    std::string out = head, line;
    auto flush = [&] {
        if (out.size() >= column - 1 && out.back() != '\n') out += "\n";
        out.append(out.empty() || out.back() == '\n' ? column : column - out.size(), ' ');
        out += line + "\n";
        line.clear();
    };
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(start, end - start);
        if (!line.empty() && column + line.size() + 1 + word.size() > kWidth) flush();
        line += (line.empty() ? "" : " ") + word;
        start = end + 1;
    }
    flush();
    return out;
}

std::string suggestion(const std::string &word, const std::vector<std::string> &candidates) {
    if (word.size() > 64) return "";
    const std::string *best = nullptr;
    std::size_t bestDistance = 0;
    for (const std::string &candidate : candidates) {
        const std::size_t distance = editDistance(word, candidate);
        if (!best || distance < bestDistance) {
            best = &candidate;
            bestDistance = distance;
        }
    }
    // Near enough: at most a third of the word, and at most 3 edits.
    if (!best || bestDistance == 0 || bestDistance > 3 || bestDistance * 3 > best->size())
        return "";
    return " (did you mean '" + *best + "'?)";
}

}  // namespace zcltool
