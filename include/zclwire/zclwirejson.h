// zclwirejson.h - the JSON form of the store's records in zcl-server's JSON API, read
// and written alike by the server and by zcl's remote store.
//
//   nlohmann::json j = zclwire::toJson(system);
//   zclsrv::ManagedSystem back = zclwire::systemFromJson(j);   // throws on a wrong type
//   zclwire::readObject(body, &arguments, &why);                 // no key given twice
#ifndef ZCLWIREJSON_H
#define ZCLWIREJSON_H

#include <nlohmann/json.hpp>
#include <optional>

#include "zclserver.h"
#include "zclstatement.h"

namespace zclwire {

// {"node", "product", "hostAddr", "online", "version", "reserved", "thruNode"}
nlohmann::json toJson(const zclsrv::ManagedSystem &system);
zclsrv::ManagedSystem systemFromJson(const nlohmann::json &json);
// {"version", "time", "user", "kind", "action", "source", "entries": [{"instance",
// "section", "entry", "value"}], "pgConfig", "pgScript", "restart", "hasScript", "added",
// "changed", "removed"}
nlohmann::json toJson(const zclsrv::ConfigVersion &version);
zclsrv::ConfigVersion versionFromJson(const nlohmann::json &json);
// {"name", "role"}
nlohmann::json toJson(const zclsrv::UserRight &user);
zclsrv::UserRight userFromJson(const nlohmann::json &json);
// {"node", "product", "time", "user"}
nlohmann::json toJson(const zclsrv::RemovedSystem &system);
zclsrv::RemovedSystem removedFromJson(const nlohmann::json &json);
// {"node", "thruNode", "time", "user"}
nlohmann::json toJson(const zclsrv::ClearedRoute &route);
zclsrv::ClearedRoute clearedRouteFromJson(const nlohmann::json &json);
// {"stored", "version", "diff": {"changes": [{"kind": "added"|"changed"|"removed",
// "instance", "section", "entry", "before", "after"}], "unchanged", "unchangedIn"}}
nlohmann::json toJson(const zclsrv::ChangeResult &change);
zclsrv::ChangeResult changeFromJson(const nlohmann::json &json);

// {"reason": "none"|"registered"|"removed"|"thruUnknown"|"thruNotServer", "node",
// "thruNode", "thruProduct"}
nlohmann::json toJson(const zclsrv::ImportRefusal &refusal);
zclsrv::ImportRefusal refusalFromJson(const nlohmann::json &json);

// {"table": "nodeStatus"|"deploy", "columns": [names], "where": condition}: a condition is
// {"column", "op": "equals"|"like", "value"}, {"all": [conditions]} or {"any": [...]}.
nlohmann::json toJson(const zclsrv::SelectStatement &statement);
// The statement, or none with `*why` when it is not one of the server's: a field of the
// wrong type, an unknown table or column, or beyond the bounds of zclstatement.h (the
// levels are counted before each is read, so no depth of JSON goes deeper here).
std::optional<zclsrv::SelectStatement> statementFromJson(const nlohmann::json &json,
                                                         std::string *why);

// The JSON object of a request's body ("" reads as {}); false with `*why` when the text is
// no JSON object, or one of its objects gives a key twice (a reader that keeps the first
// would see another request than one that keeps the last).
bool readObject(const std::string &text, nlohmann::json *object, std::string *why);

}  // namespace zclwire

#endif
