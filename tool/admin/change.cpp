// change.cpp - configuration changes shown to the operator (change.h).
#include "change.h"

#include <set>

#include "table.h"
#include "zclrules.h"

namespace zcltool {
namespace {

using Kind = zclsrv::EntryChange::Kind;

// These words go into the operator's table and, through changeToJson, into the JSON's "change", so
// rewording one also changes what a reader of the JSON gets.
const char *kindName(Kind kind) {
    switch (kind) {
        case Kind::kAdded:
            return "added";
        case Kind::kChanged:
            return "changed";
        case Kind::kRemoved:
            return "removed";
    }
    return "";
}

// Each side is masked and quoted on its own: a secret that changes shows as "*** -> ***", and a
// value that was empty before shows as "\"\" -> 5433".
std::string shownChange(const zclsrv::EntryChange &change) {
    const auto shown = [&](const std::string &value) {
        return shownValue(change.section, change.entry, value, change.secret, true);
    };
    const std::string before = shown(change.before), after = shown(change.after);
    switch (change.kind) {
        case Kind::kAdded:
            return after;
        case Kind::kChanged:
            return before + " -> " + after;
        case Kind::kRemoved:
            return before;
    }
    return "";
}

std::string instanceHeading(const std::string &instance) {
    return instance.empty() ? "No instance" : "Instance " + printable(instance);
}

}  // namespace

std::string shownValue(const std::string &section, const std::string &entry,
                       const std::string &value, bool secret, bool quoteBlanks) {
    // An empty secret is not masked, so the operator can tell an unset password from a set one.
    if (!value.empty() && zclrules::isSecretEntry(section + "." + entry, secret))
        return zclrules::kMaskedValue;
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    // The empty test has to come first, because front() and back() are undefined on an empty
    // string.
    if (quoteBlanks && (value.empty() || blank(value.front()) || blank(value.back())))
        return "\"" + value + "\"";
    return value;
}

std::string renderChange(const zclsrv::ConfigDiff &diff) {
    if (diff.empty()) return "No change.\n";
    // The set gives each instance one heading, in sorted order, with the empty name ("No
    // instance") first. An instance without a change gets no heading, even if it has unchanged
    // entries.
    std::set<std::string> instances;
    for (const auto &change : diff.changes) instances.insert(change.instance);
    std::string out;
    for (const std::string &instance : instances) {
        // Indexed by the numeric value of Kind, so this relies on kAdded, kChanged and kRemoved
        // being 0, 1 and 2 in that order.
        int counts[3] = {0, 0, 0};
        Table table({"CHANGE", "ENTRY", "VALUE"});
        for (const auto &change : diff.changes) {
            if (change.instance != instance) continue;
            ++counts[static_cast<int>(change.kind)];
            table.add(
                {kindName(change.kind), change.section + "." + change.entry, shownChange(change)});
        }
        // An instance whose entries all changed may have no element here, which counts as 0.
        const auto same = diff.unchangedIn.find(instance);
        const int unchanged = same == diff.unchangedIn.end() ? 0 : same->second;
        out += instanceHeading(instance) + ": " + std::to_string(counts[0]) + " added, " +
               std::to_string(counts[1]) + " changed, " + std::to_string(counts[2]) + " removed, " +
               std::to_string(unchanged) + " unchanged\n";
        const std::string rendered = table.render();
        std::size_t start = 0;
        while (start < rendered.size()) {
            const std::size_t end = rendered.find('\n', start);
            // On a last line without a newline, end is npos and the length is huge; substr cuts it
            // at the end of the text.
            out += "  " + rendered.substr(start, end - start) + "\n";
            start = end == std::string::npos ? rendered.size() : end + 1;
        }
    }
    return out;
}

// Values are masked but not quoted here, so blanks at the ends stay as they are. "masked" follows
// the entry and not its value: it is true for a secret even where "before" or "after" is empty.
nlohmann::json changeToJson(const zclsrv::ConfigDiff &diff) {
    nlohmann::json changes = nlohmann::json::array();
    for (const auto &change : diff.changes)
        changes.push_back(
            {{"change", kindName(change.kind)},
             {"instance", change.instance},
             {"section", change.section},
             {"entry", change.entry},
             {"before", shownValue(change.section, change.entry, change.before, change.secret)},
             {"after", shownValue(change.section, change.entry, change.after, change.secret)},
             {"masked",
              zclrules::isSecretEntry(change.section + "." + change.entry, change.secret)}});
    return {{"added", diff.count(Kind::kAdded)},
            {"changed", diff.count(Kind::kChanged)},
            {"removed", diff.count(Kind::kRemoved)},
            {"unchanged", diff.unchanged},
            {"changes", changes}};
}

std::string countsText(int added, int changed, int removed) {
    return "+" + std::to_string(added) + " ~" + std::to_string(changed) + " -" +
           std::to_string(removed);
}

}  // namespace zcltool
