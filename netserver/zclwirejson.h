// zclwirejson.h - the JSON form of the store's records in zcl-server's JSON API, read
// and written alike by the server and by zcl's remote store.
//
//   nlohmann::json j = zclwire::toJson(system);
//   zclsrv::ManagedSystem back = zclwire::systemFromJson(j);   // throws on a wrong type
#ifndef ZCLWIREJSON_H
#define ZCLWIREJSON_H

#include <nlohmann/json.hpp>

#include "zclserver.h"

namespace zclwire {

// {"node", "product", "hostAddr", "online", "version", "reserved", "thruNode"}
nlohmann::json toJson(const zclsrv::ManagedSystem &system);
zclsrv::ManagedSystem systemFromJson(const nlohmann::json &json);
// {"version", "time", "user", "kind", "entries": [{"instance", "section", "entry",
// "value"}], "pgConfig", "pgScript", "restart", "hasScript"}
nlohmann::json toJson(const zclsrv::ConfigVersion &version);
zclsrv::ConfigVersion versionFromJson(const nlohmann::json &json);

}  // namespace zclwire

#endif
