// zclwirejson.cpp - JSON of managed systems and configuration versions (zclwirejson.h).
#include "zclwirejson.h"

namespace zclwire {

using nlohmann::json;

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
                           {"value", e.value}});
    return {{"version", v.version},   {"time", v.time},       {"user", v.user},
            {"kind", v.kind},         {"entries", entries},   {"pgConfig", v.pgConfig},
            {"pgScript", v.pgScript}, {"restart", v.restart}, {"hasScript", v.hasScript}};
}

zclsrv::ConfigVersion versionFromJson(const json &j) {
    zclsrv::ConfigVersion v;
    v.version = j.at("version").get<long long>();
    v.time = j.value("time", "");
    v.user = j.value("user", "");
    v.kind = j.value("kind", "");
    for (const json &e : j.value("entries", json::array()))
        v.entries.push_back({e.value("instance", ""), e.value("section", ""), e.value("entry", ""),
                             e.value("value", "")});
    v.pgConfig = j.value("pgConfig", "");
    v.pgScript = j.value("pgScript", "");
    v.restart = j.value("restart", "");
    v.hasScript = j.value("hasScript", false);
    return v;
}

}  // namespace zclwire
