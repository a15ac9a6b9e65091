// zclwirejson.cpp - JSON of the store's records (zclwirejson.h).
#include "zclwirejson.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <vector>

namespace zclwire {
namespace {

using nlohmann::json;
using Kind = zclsrv::EntryChange::Kind;

// One table serves both directions, so the names written and read cannot drift apart. A new kind
// needs a row here; without one it is written as "", which kindNamed refuses.
const struct {
    Kind kind;
    const char *name;
} kKinds[] = {{Kind::kAdded, "added"}, {Kind::kChanged, "changed"}, {Kind::kRemoved, "removed"}};

const char *kindName(Kind kind) {
    for (const auto &k : kKinds)
        if (k.kind == kind) return k.name;
    return "";
}

Kind kindNamed(const std::string &name) {
    for (const auto &k : kKinds)
        if (name == k.name) return k.kind;
    // An unknown name is reported as the JSON library's own type error, so a caller handles it
    // like a field of the wrong type.
    throw json::type_error::create(302, "unknown kind of change '" + name + "'", nullptr);
}

using Reason = zclsrv::ImportRefusal::Reason;

const struct {
    Reason reason;
    const char *name;
} kReasons[] = {{Reason::kNone, "none"},
                {Reason::kRegistered, "registered"},
                {Reason::kRemoved, "removed"},
                {Reason::kThruUnknown, "thruUnknown"},
                {Reason::kThruNotServer, "thruNotServer"}};

}  // namespace

json toJson(const zclsrv::ManagedSystem &s) {
    return {{"node", s.node},        {"product", s.product}, {"hostAddr", s.hostAddr},
            {"online", s.online},    {"version", s.version}, {"reserved", s.reserved},
            {"thruNode", s.thruNode}};
}

zclsrv::ManagedSystem systemFromJson(const json &j) {
    zclsrv::ManagedSystem s;
    // The node identifies the record, so at() throws when it is absent. The other fields go
    // through value(), which gives "" for an absent key but still throws for one of the wrong
    // type.
    s.node = j.at("node").get<std::string>();
    s.product = j.value("product", "");
    s.hostAddr = j.value("hostAddr", "");
    s.online = j.value("online", "");
    s.version = j.value("version", "");
    s.reserved = j.value("reserved", "");
    s.thruNode = j.value("thruNode", "");
    return s;
}

json toJson(const zclsrv::ConfigVersion &v) {
    json entries = json::array();
    for (const zclsrv::ConfigEntry &e : v.entries)
        entries.push_back({{"instance", e.instance},
                           {"section", e.section},
                           {"entry", e.entry},
                           {"value", e.value},
                           {"secret", e.secret},
                           {"encrypted", e.encrypted}});
    return {{"version", v.version}, {"time", v.time},           {"user", v.user},
            {"kind", v.kind},       {"action", v.action},       {"source", v.source},
            {"entries", entries},   {"pgConfig", v.pgConfig},   {"pgScript", v.pgScript},
            {"restart", v.restart}, {"hasScript", v.hasScript}, {"added", v.added},
            {"changed", v.changed}, {"removed", v.removed}};
}

zclsrv::ConfigVersion versionFromJson(const json &j) {
    zclsrv::ConfigVersion v;
    v.version = j.at("version").get<long long>();
    v.time = j.value("time", "");
    v.user = j.value("user", "");
    v.kind = j.value("kind", "");
    v.action = j.value("action", "configure");
    v.source = j.value("source", 0LL);
    for (const json &e : j.value("entries", json::array()))
        v.entries.push_back({e.value("instance", ""), e.value("section", ""), e.value("entry", ""),
                             e.value("value", ""), e.value("secret", false),
                             e.value("encrypted", false)});
    v.pgConfig = j.value("pgConfig", "");
    v.pgScript = j.value("pgScript", "");
    v.restart = j.value("restart", "");
    v.hasScript = j.value("hasScript", false);
    v.added = j.value("added", 0);
    v.changed = j.value("changed", 0);
    v.removed = j.value("removed", 0);
    return v;
}

// The role travels by name, so its numeric value in the enum is no part of the protocol.
json toJson(const zclsrv::UserRight &u) { return {{"name", u.name}, {"role", roleName(u.role)}}; }

zclsrv::UserRight userFromJson(const json &j) {
    const std::string role = j.at("role").get<std::string>();
    const std::optional<zclsrv::Role> named = zclsrv::roleNamed(role);
    // An unknown role throws instead of falling back to one of the known roles, so no right is
    // granted by a misread name.
    if (!named) throw json::type_error::create(302, "unknown role '" + role + "'", nullptr);
    return zclsrv::UserRight{j.at("name").get<std::string>(), *named};
}

json toJson(const zclsrv::RemovedSystem &s) {
    return {{"node", s.node}, {"product", s.product}, {"time", s.time}, {"user", s.user}};
}

zclsrv::RemovedSystem removedFromJson(const json &j) {
    // The values are matched to the struct by position, so their order here must follow its
    // declaration.
    return zclsrv::RemovedSystem{j.at("node").get<std::string>(), j.value("product", ""),
                                 j.value("time", ""), j.value("user", "")};
}

json toJson(const zclsrv::ClearedRoute &r) {
    return {{"node", r.node}, {"thruNode", r.thruNode}, {"time", r.time}, {"user", r.user}};
}

zclsrv::ClearedRoute clearedRouteFromJson(const json &j) {
    return zclsrv::ClearedRoute{j.at("node").get<std::string>(), j.value("thruNode", ""),
                                j.value("time", ""), j.value("user", "")};
}

json toJson(const zclsrv::ChangeResult &c) {
    json changes = json::array();
    for (const zclsrv::EntryChange &e : c.diff.changes)
        changes.push_back({{"kind", kindName(e.kind)},
                           {"instance", e.instance},
                           {"section", e.section},
                           {"entry", e.entry},
                           {"before", e.before},
                           {"after", e.after},
                           {"secret", e.secret}});
    return {{"stored", c.stored},
            {"version", toJson(c.version)},
            {"diff",
             {{"changes", changes},
              {"unchanged", c.diff.unchanged},
              {"unchangedIn", c.diff.unchangedIn}}}};
}

zclsrv::ChangeResult changeFromJson(const json &j) {
    zclsrv::ChangeResult c;
    c.stored = j.at("stored").get<bool>();
    c.version = versionFromJson(j.at("version"));
    const json &diff = j.at("diff");
    for (const json &e : diff.value("changes", json::array()))
        c.diff.changes.push_back({kindNamed(e.at("kind").get<std::string>()),
                                  e.value("instance", ""), e.value("section", ""),
                                  e.value("entry", ""), e.value("before", ""), e.value("after", ""),
                                  e.value("secret", false)});
    c.diff.unchanged = diff.value("unchanged", 0);
    c.diff.unchangedIn = diff.value("unchangedIn", std::map<std::string, int>{});
    return c;
}

json toJson(const zclsrv::ImportRefusal &r) {
    const char *reason = "";
    for (const auto &k : kReasons)
        if (k.reason == r.reason) reason = k.name;
    return {{"reason", reason},
            {"node", r.node},
            {"thruNode", r.thruNode},
            {"thruProduct", r.thruProduct}};
}

zclsrv::ImportRefusal refusalFromJson(const json &j) {
    const std::string name = j.at("reason").get<std::string>();
    for (const auto &k : kReasons)
        if (name == k.name)
            return zclsrv::ImportRefusal{k.reason, j.value("node", ""), j.value("thruNode", ""),
                                         j.value("thruProduct", "")};
    throw json::type_error::create(302, "unknown reason of a refusal '" + name + "'", nullptr);
}

namespace {

const char *const kTables[] = {"nodeStatus", "deploy"};  // in the order of zclsrv::Table

bool known(zclsrv::Table table, const std::string &column) {
    const std::vector<std::string> &columns = zclsrv::columnsOf(table);
    return std::find(columns.begin(), columns.end(), column) != columns.end();
}

json conditionJson(const zclsrv::Condition &c) {
    using Part = zclsrv::Condition::Kind;
    if (c.kind == Part::comparison)
        return {{"column", c.comparison.column},
                {"op", c.comparison.op == zclsrv::Comparison::Op::like ? "like" : "equals"},
                {"value", c.comparison.value}};
    json parts = json::array();
    for (const zclsrv::Condition &part : c.parts) parts.push_back(conditionJson(part));
    return {{c.kind == Part::all ? "all" : "any", parts}};
}

// Reads the statement's conditions within the bounds, counting its comparisons.
class ConditionReader {
public:
    explicit ConditionReader(zclsrv::Table table) : table_(table) {}
    bool read(const json &j, int level, zclsrv::Condition *out, std::string *why) {
        using Part = zclsrv::Condition::Kind;
        if (!j.is_object()) return fail(why, "a condition must be an object");
        const bool all = j.contains("all");
        if (all || j.contains("any")) {
            if (level >= zclsrv::kMaxLevels)
                return fail(why, "ANDs and ORs are nested more than " +
                                     std::to_string(zclsrv::kMaxLevels) + " deep");
            const json &parts = j.at(all ? "all" : "any");
            if (!parts.is_array()) return fail(why, "\"all\" and \"any\" hold a list");
            out->kind = all ? Part::all : Part::any;
            for (const json &part : parts) {
                out->parts.emplace_back();
                if (!read(part, level + 1, &out->parts.back(), why)) return false;
            }
            return true;
        }
        out->kind = Part::comparison;
        zclsrv::Comparison &c = out->comparison;
        c.column = j.at("column").get<std::string>();
        const std::string op = j.at("op").get<std::string>();
        c.value = j.at("value").get<std::string>();
        if (op != "equals" && op != "like") return fail(why, "unknown comparison \"" + op + "\"");
        c.op = op == "like" ? zclsrv::Comparison::Op::like : zclsrv::Comparison::Op::equals;
        if (!known(table_, c.column)) return fail(why, "unknown column \"" + c.column + "\"");
        if (++comparisons_ > zclsrv::kMaxComparisons)
            return fail(why, "a WHERE holds more than " + std::to_string(zclsrv::kMaxComparisons) +
                                 " comparisons");
        if (c.op == zclsrv::Comparison::Op::like && c.value.size() > zclsrv::kMaxPatternBytes)
            return fail(why, "a LIKE pattern is longer than " +
                                 std::to_string(zclsrv::kMaxPatternBytes) + " bytes");
        return true;
    }

private:
    static bool fail(std::string *why, const std::string &what) {
        *why = "not a valid statement: " + what;
        return false;
    }
    const zclsrv::Table table_;
    int comparisons_ = 0;
};

}  // namespace

json toJson(const zclsrv::SelectStatement &s) {
    return {{"table", kTables[static_cast<int>(s.table)]},
            {"columns", s.columns},
            {"where", conditionJson(s.where)}};
}

std::optional<zclsrv::SelectStatement> statementFromJson(const json &j, std::string *why) {
    try {
        zclsrv::SelectStatement statement;
        const std::string table = j.at("table").get<std::string>();
        if (table == kTables[1])
            statement.table = zclsrv::Table::deploy;
        else if (table != kTables[0]) {
            *why = "not a valid statement: unknown table \"" + table + "\"";
            return std::nullopt;
        }
        statement.columns = j.at("columns").get<std::vector<std::string>>();
        for (const std::string &column : statement.columns)
            if (!known(statement.table, column)) {
                *why = "not a valid statement: unknown column \"" + column + "\"";
                return std::nullopt;
            }
        if (!ConditionReader(statement.table).read(j.at("where"), 0, &statement.where, why))
            return std::nullopt;
        return statement;
    } catch (const json::exception &) {
        *why = "not a valid statement: a field has the wrong type";
        return std::nullopt;
    }
}

bool readObject(const std::string &text, json *object, std::string *why) {
    if (text.empty()) {
        *object = json::object();
        return true;
    }
    std::vector<std::set<std::string>> keys;  // of each object open at the parser's place
    std::string twice;
    const json::parser_callback_t note = [&](int, json::parse_event_t event, json &parsed) {
        if (event == json::parse_event_t::object_start) keys.emplace_back();
        if (event == json::parse_event_t::object_end) keys.pop_back();
        if (event == json::parse_event_t::key &&
            !keys.back().insert(parsed.get<std::string>()).second && twice.empty())
            twice = parsed.get<std::string>();
        return true;
    };
    *object = json::parse(text, note, false);
    if (object->is_discarded() || !object->is_object()) {
        *why = "the request body is not a JSON object";
        return false;
    }
    if (!twice.empty()) {
        *why = "the key \"" + twice.substr(0, 64) + "\" is given twice in one object";
        return false;
    }
    return true;
}

}  // namespace zclwire
