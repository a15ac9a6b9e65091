// topology.cpp - the fields of a managed system, and the topology reader (topology.h): the
// JSON parser's events, checked as they come, so that no document is ever built.
#include "topology.h"

#include <nlohmann/json.hpp>
#include <set>
#include <string_view>
#include <vector>

#include "admin.h"
#include "zclprintable.h"

namespace zcltool {

// Host and address are folded into the one field hostAddr, which is why checkSystem needs both
// again as separate arguments.
zclsrv::ManagedSystem makeSystem(const std::string &node, const std::string &product,
                                 const std::string &host, const std::string &address, bool online,
                                 const std::string &version, const std::string &thru) {
    zclsrv::ManagedSystem system;
    system.node = node;
    system.product = product;
    system.hostAddr = composeHostAddr(address, host);
    system.online = online ? "Y" : "N";
    system.version = version;
    system.thruNode = thru;
    return system;
}

// All the checks run, and the first that fails in the order of the array is the one reported. Only
// the thru node is exempted here when empty; for the others the check function decides.
std::string checkSystem(const zclsrv::ManagedSystem &system, const std::string &host,
                        const std::string &address) {
    struct Field {
        const char *name;
        std::string why;
    } fields[] = {{"node name", checkNode(system.node)},
                  {"product code", checkProduct(system.product)},
                  {"host name", checkHost(host)},
                  {"address", checkAddress(address)},
                  {"version", checkVersion(system.version)},
                  {"thru node", system.thruNode.empty() ? "" : checkNode(system.thruNode)}};
    for (const Field &field : fields)
        if (!field.why.empty())
            return std::string("the ") + field.name + " is not valid: " + field.why;
    return "";
}

namespace {

using nlohmann::json;

// The kinds of problem a file can have, in the order they are reported: the lowest found.
enum Rank { kTwice, kTopKey, kSystemsMissing, kUsers, kSystemsShape, kSystem, kNoProblem };

// What a value is, as far as the reader cares.
enum class Kind { kAbsent, kNull, kBoolean, kNumber, kText, kObject, kArray };

// What a container around the parser's place is.
enum class Frame { kTop, kSystems, kSystem, kUsers, kOther };

// A key's position here is its TopKey value, so the two must be kept in the same order.
constexpr std::string_view kTopKeys[] = {"systems", "users"};
enum TopKey { kSystemsKey, kUsersKey };
// Same order as SystemKey, whose values index slots_ and the bits of Open::known. A new key also
// belongs in the list that readSystem's message spells out.
constexpr std::string_view kSystemKeys[] = {"node",    "product", "kind",    "host",
                                            "address", "online",  "version", "thruNode"};
enum SystemKey {
    kNode,
    kProduct,
    kKind,
    kHost,
    kAddress,
    kOnline,
    kVersion,
    kThru,
    kSystemKeyCount
};

const char kUsersShape[] = "\"users\" must be an array of login names";

template <std::size_t N>
int indexOf(const std::string_view (&keys)[N], std::string_view name) {
    for (std::size_t i = 0; i < N; ++i)
        if (name == keys[i]) return static_cast<int>(i);
    return -1;
}

// A container that is open, with the keys an object has shown so far.
struct Open {
    Frame frame = Frame::kOther;
    unsigned known = 0;            // the known keys seen, a bit each
    // In an object that is neither the top nor a system, every key lands here, so duplicates are
    // found at any depth.
    std::set<std::string> others;  // every other key seen
    int key = -1;                  // the known key whose value comes next, or -1
};

// One field of the system being read.
struct Slot {
    // Only kind is reset between systems; text and flag may still hold an earlier system's values
    // and count only when kind says so.
    Kind kind = Kind::kAbsent;
    std::string text;
    bool flag = false;
};

// Turns parser events into checked systems and users for the sink. Scalars and container starts go
// through value() to place(), which judges them by the innermost container on open_; a system's
// fields collect in slots_ until its object ends. A fault does not stop the parse, so the lowest
// rank in the whole document wins and a later syntax error still shows. What the sink received
// before a fault is not taken back.
class TopologyReader : public nlohmann::json_sax<json> {
public:
    explicit TopologyReader(TopologySink &sink) : sink_(sink) {}
    std::string problem() const { return rank_ == kNoProblem ? "" : problem_; }

    bool null() override { return value(Kind::kNull); }
    bool boolean(bool flag) override {
        flag_ = flag;
        return value(Kind::kBoolean);
    }
    bool number_integer(number_integer_t) override { return value(Kind::kNumber); }
    bool number_unsigned(number_unsigned_t) override { return value(Kind::kNumber); }
    bool number_float(number_float_t, const string_t &) override { return value(Kind::kNumber); }
    bool string(string_t &text) override {
        // The pointer is good only during this event, so place() and what it calls must use or
        // copy the text before returning.
        text_ = &text;
        return value(Kind::kText);
    }
    bool binary(binary_t &) override { return value(Kind::kNumber); }  // not in JSON text
    bool start_object(std::size_t) override { return value(Kind::kObject); }
    bool start_array(std::size_t) override { return value(Kind::kArray); }
    bool key(string_t &name) override;
    bool end_object() override;
    bool end_array() override {
        open_.pop_back();
        return true;
    }
    // Returning false makes sax_parse fail, and readTopology then reports invalid JSON whatever
    // faults were found before.
    bool parse_error(std::size_t, const std::string &,
                     const nlohmann::detail::exception &) override {
        return false;
    }

private:
    // Places a value in the container around it; a container value opens its own.
    bool value(Kind kind) {
        // Must come before the push: place() takes open_.back() as the container around the value.
        const Frame frame = place(kind);
        if (kind == Kind::kObject || kind == Kind::kArray) {
            open_.emplace_back();
            open_.back().frame = frame;
        }
        return true;
    }
    Frame place(Kind kind);
    void fault(Rank rank, const std::string &why) {
        // Within a rank the first fault stays: system 2's problem is kept over system 5's, but a
        // key given twice later on replaces it.
        if (rank >= rank_) return;
        rank_ = rank;
        problem_ = why;
    }
    void unknownTopKey(const std::string &name);
    void keep(int key, Kind kind);
    void user(const std::string &name);
    void endSystem();
    // Reads the fields into system_; "" or why not. `*named` once the node is known.
    std::string readSystem(bool *named);
    // "" when key `key` holds a text (or, when not `required`, nothing or null).
    std::string checkText(int key, bool required) const;
    // Null, absent and wrongly typed values read as empty. The static string lets a reference be
    // returned in that case too.
    const std::string &textOf(int key) const {
        static const std::string kNone;
        return slots_[key].kind == Kind::kText ? slots_[key].text : kNone;
    }
    // Gives "system 3" or "system 3 (db1)". `named` must be false until readSystem has filled
    // system_, which until then holds an earlier system's node.
    std::string where(bool named) const {
        return "system " + std::to_string(index_) +
               (named && !system_.node.empty() ? " (" + zcltext::shortened(system_.node) + ")"
                                               : "");
    }

    TopologySink &sink_;
    // The containers around the parser's place, innermost last; each start event pushes one and
    // each end event pops one.
    std::vector<Open> open_;
    Slot slots_[kSystemKeyCount];
    bool hasUnknown_ = false;
    std::string unknown_;    // the least unknown key of the system being read
    std::size_t index_ = 0;  // the systems read so far
    std::string topKey_;     // the least unknown key at the top
    Rank rank_ = kNoProblem;
    std::string problem_;
    string_t *text_ = nullptr;  // the value of the last string event
    bool flag_ = false;         // the value of the last boolean event
    zclsrv::ManagedSystem system_;
};

// Decides what a value means from the container around it and returns the frame to open if it is a
// container. Anything misplaced gets kOther, so its contents are checked for repeated keys and
// nothing else.
Frame TopologyReader::place(Kind kind) {
    if (open_.empty()) {
        if (kind == Kind::kObject) return Frame::kTop;
        // A bare array at the top is taken as the list of systems itself, without the "systems"
        // key.
        if (kind == Kind::kArray) return Frame::kSystems;
        fault(kSystemsShape, "\"systems\" must be an array");
        return Frame::kOther;
    }
    const Open &around = open_.back();
    switch (around.frame) {
        case Frame::kTop:
            if (around.key == kSystemsKey) {
                if (kind == Kind::kArray) return Frame::kSystems;
                fault(kSystemsShape, "\"systems\" must be an array");
            } else if (around.key == kUsersKey) {
                if (kind == Kind::kArray) return Frame::kUsers;
                fault(kUsers, kUsersShape);
            }
            return Frame::kOther;
        case Frame::kSystems:
            // Counted before the shape is looked at, so numbers start at 1 and an element that is
            // not an object keeps its place in the count.
            ++index_;
            if (kind == Kind::kObject) {
                for (Slot &slot : slots_) slot.kind = Kind::kAbsent;
                hasUnknown_ = false;
                return Frame::kSystem;
            }
            fault(kSystem, where(false) + ": it is not an object");
            return Frame::kOther;
        case Frame::kSystem:
            // An object or array under a known key is recorded by its kind too, and readSystem
            // refuses it later. An unknown key was already noted in key().
            if (around.key >= 0) keep(around.key, kind);
            return Frame::kOther;
        case Frame::kUsers:
            if (kind == Kind::kText)
                user(*text_);
            else
                fault(kUsers, kUsersShape);
            return Frame::kOther;
        case Frame::kOther:
            break;
    }
    return Frame::kOther;
}

bool TopologyReader::key(string_t &name) {
    Open &object = open_.back();
    // Keys of deeper objects get -1, so a "node" nested inside some other value is not mistaken
    // for the system's own.
    object.key = object.frame == Frame::kTop      ? indexOf(kTopKeys, name)
                 : object.frame == Frame::kSystem ? indexOf(kSystemKeys, name)
                                                  : -1;
    bool first;
    if (object.key >= 0) {
        // "product" is key 1 and so bit 2: the first time the bit is clear, the second time it is
        // set and the key counts as repeated.
        first = !(object.known & (1u << object.key));
        object.known |= 1u << object.key;
    } else {
        first = object.others.insert(name).second;
    }
    if (!first)
        fault(kTwice, "the key \"" + zcltext::shortened(name) + "\" is given twice in one object");
    if (object.key < 0 && object.frame == Frame::kTop) unknownTopKey(name);
    if (object.key < 0 && object.frame == Frame::kSystem && (!hasUnknown_ || name < unknown_)) {
        hasUnknown_ = true;
        unknown_ = name;
    }
    return true;
}

// Of several unknown keys the least is named, as they would be listed.
void TopologyReader::unknownTopKey(const std::string &name) {
    // Ranked here and not by fault(), which would drop a second fault of equal rank: after "zeta",
    // "alpha" must still replace it. A repeated key, the only lower rank, stays.
    if (rank_ < kTopKey || (rank_ == kTopKey && !(name < topKey_))) return;
    topKey_ = name;
    rank_ = kTopKey;
    problem_ = "unknown key \"" + zcltext::shortened(name) + "\" (known: systems, users)";
}

void TopologyReader::keep(int key, Kind kind) {
    Slot &slot = slots_[key];
    slot.kind = kind;
    if (kind == Kind::kText) slot.text = *text_;
    if (kind == Kind::kBoolean) slot.flag = flag_;
}

// Names are still checked after a fault, since a bad user outranks a bad system, but none reaches
// the sink any more.
void TopologyReader::user(const std::string &name) {
    const std::string why = checkUser(name);
    if (!why.empty())
        return fault(kUsers, "user '" + zcltext::shortened(name) + "' is not valid: " + why);
    if (rank_ == kNoProblem) sink_.user(name);
}

bool TopologyReader::end_object() {
    // Both facts are copied before the pop destroys the entry they come from.
    const Frame frame = open_.back().frame;
    const bool systems = open_.back().known & (1u << kSystemsKey);
    open_.pop_back();
    if (frame == Frame::kSystem) endSystem();
    // Only an object at the top can lack the key; a bare array has the frame kSystems and does not
    // end here.
    if (frame == Frame::kTop && !systems) fault(kSystemsMissing, "\"systems\" is missing");
    return true;
}

// The fields are judged even after an earlier fault, but the sink sees a system only while no
// problem is known. A text returned by the sink is its refusal and becomes this system's fault.
void TopologyReader::endSystem() {
    bool named = false;
    const std::string why = readSystem(&named);
    if (!why.empty()) return fault(kSystem, where(named) + ": " + why);
    if (rank_ != kNoProblem) return;
    const std::string twice = sink_.system(system_);
    if (!twice.empty()) fault(kSystem, where(true) + ": " + twice);
}

// Null passes for an optional field but not for a required one: a null "host" counts as not given,
// while a null "node" must be a text.
std::string TopologyReader::checkText(int key, bool required) const {
    const Kind kind = slots_[key].kind;
    if (kind == Kind::kText || (!required && (kind == Kind::kAbsent || kind == Kind::kNull)))
        return "";
    return "\"" + std::string(kSystemKeys[key]) +
           (kind == Kind::kAbsent ? "\" is missing" : "\" must be a text");
}

// Shape comes before content: unknown keys, then the types of the fields, then checkSystem on the
// values. A return before system_ is filled leaves `*named` false.
std::string TopologyReader::readSystem(bool *named) {
    if (hasUnknown_)
        return "unknown key \"" + zcltext::shortened(unknown_) +
               "\" (known: node, product, kind, host, address, online, version, thruNode)";
    std::string why;
    for (int key : {kNode, kProduct})
        if (!(why = checkText(key, true)).empty()) return why;
    for (int key : {kHost, kAddress, kVersion, kThru})
        if (!(why = checkText(key, false)).empty()) return why;
    const Slot &online = slots_[kOnline];
    // Unlike the optional texts, a null is refused here.
    if (online.kind != Kind::kAbsent && online.kind != Kind::kBoolean)
        return "\"online\" must be true or false";
    const std::string &node = textOf(kNode), &address = textOf(kAddress);
    // An empty host is treated like a missing one and derived from the node name.
    const std::string host = textOf(kHost).empty() ? defaultHost(node) : textOf(kHost);
    system_ =
        makeSystem(node, textOf(kProduct), host, address,
                   online.kind == Kind::kAbsent || online.flag, textOf(kVersion), textOf(kThru));
    *named = true;
    return checkSystem(system_, host, address);
}

}  // namespace

// Returns "" when the whole document was accepted. Text after the end of the JSON value is a
// syntax error too, as sax_parse is strict by default.
std::string readTopology(std::istream &in, TopologySink &sink) {
    TopologyReader reader(sink);
    if (!json::sax_parse(in, &reader)) return "it is not valid JSON";
    return reader.problem();
}

}  // namespace zcltool
