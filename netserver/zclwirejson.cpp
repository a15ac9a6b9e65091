// zclwirejson.cpp - JSON of the store's records (zclwirejson.h).
#include "zclwirejson.h"

#include <set>
#include <stdexcept>
#include <vector>

namespace zclwire {
namespace {

using nlohmann::json;
using Kind = zclsrv::EntryChange::Kind;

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

json toJson(const zclsrv::UserRight &u) { return {{"name", u.name}, {"role", roleName(u.role)}}; }

zclsrv::UserRight userFromJson(const json &j) {
    const std::string role = j.at("role").get<std::string>();
    const std::optional<zclsrv::Role> named = zclsrv::roleNamed(role);
    if (!named) throw json::type_error::create(302, "unknown role '" + role + "'", nullptr);
    return zclsrv::UserRight{j.at("name").get<std::string>(), *named};
}

json toJson(const zclsrv::RemovedSystem &s) {
    return {{"node", s.node}, {"product", s.product}, {"time", s.time}, {"user", s.user}};
}

zclsrv::RemovedSystem removedFromJson(const json &j) {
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
