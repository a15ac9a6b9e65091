// topology.h - managed systems as an operator describes them: the fields of "zcl system
// add", and the topology files of "zcl system import", read as they come (each system and
// user is checked and handed on at once, so that a file of any size takes little memory).
//
//   struct Count : TopologySink { ... };
//   std::ifstream in("examples/topology.json");
//   std::string why = readTopology(in, sink);   // "" or "system 3 (db1:UD): ..."
#ifndef ZCL_TOOL_TOPOLOGY_H
#define ZCL_TOOL_TOPOLOGY_H

#include <istream>
#include <string>

#include "zclserver.h"

namespace zcltool {

// The system of these fields (HOSTADDR composed of the address and the host).
zclsrv::ManagedSystem makeSystem(const std::string &node, const std::string &product,
                                 const std::string &host, const std::string &address, bool online,
                                 const std::string &version, const std::string &thru);
// Checks every field of `system` (`host` and `address` as given); "" when all are fine,
// else the first problem ("the node name is not valid: ...").
std::string checkSystem(const zclsrv::ManagedSystem &system, const std::string &host,
                        const std::string &address);

// Where the systems and users of a topology file go as they are read.
class TopologySink {
public:
    virtual ~TopologySink() = default;
    // A system of the file, its fields checked; "" or why the file is at fault with it
    // ("named twice").
    virtual std::string system(const zclsrv::ManagedSystem &system) = 0;
    // A user of the file to grant the operator role, checked.
    virtual void user(const std::string &name) = 0;
};

// Reads a topology from `in`: {"systems": [SYSTEM...], "users": [NAME...]} ("users" may be
// left out) or [SYSTEM...], where SYSTEM is {"node", "product", "host", "address",
// "online" (true or false), "version", "thruNode"} (node and product required; "kind" is
// ignored). "" when the file is fine; else its first problem, found in this order: it is
// not valid JSON; a key given twice in one object; an unknown key at the top; "systems"
// missing; the first bad user; "systems" not an array; the first bad system ("system 3
// (db1:UD): ..."). Nothing is handed to `sink` after a problem of the file is found; a
// caller that gets one stores nothing. A failure to read leaves `in.bad()` set.
std::string readTopology(std::istream &in, TopologySink &sink);

}  // namespace zcltool

#endif
