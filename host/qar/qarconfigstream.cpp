// qarconfigstream.cpp - ConfigWriter and ConfigReader: the configuration stream.
//
// The stream is one JSON document (layout in qarconfig.h), made and parsed with
// nlohmann-json. Names and values are byte texts carried as code points U+0001..U+00FF;
// the writer asks for ASCII-only output and then spells each single quote \u0027, so
// the stream can travel inside a quoted request literal, and '&', '<', '>' as \u0026,
// \u003c, \u003e, so it passes the XML layer of a request unchanged.
//
//   QAR::String stream;
//   QAR::ConfigWriter(true).writeStream(&config, stream);
//   QAR::AgentConfig back; QAR::String why;
//   if (!QAR::ConfigReader().readStream(stream, back, &why)) ...
#include <cstring>
#include <initializer_list>
#include <new>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "qarconfig.h"

namespace QAR {

namespace {

// ordered_json keeps keys in insertion order, so "name" comes before "sections".
using Json = nlohmann::ordered_json;

// ---- writing ----

// Each byte b becomes the code point U+00bb, in UTF-8.
std::string bytesToUtf8(const String &text) {
    std::string out;
    out.reserve(text.length());
    for (unsigned i = 0; i < text.length(); ++i) {
        unsigned char b = static_cast<unsigned char>(text.data()[i]);
        if (b < 0x80) {
            out += static_cast<char>(b);
        } else {
            out += static_cast<char>(0xC0 | (b >> 6));
            out += static_cast<char>(0x80 | (b & 0x3F));
        }
    }
    return out;
}

Json sectionToJson(const ConfigSection &section) {
    Json entries = Json::array();
    for (unsigned i = 0; i < section.entryCount(); ++i)
        entries.push_back(
            Json::array({bytesToUtf8(section.entryName(i)), bytesToUtf8(section.entryValue(i))}));
    Json out = Json::object();
    out["name"] = bytesToUtf8(section.name());
    out["entries"] = std::move(entries);
    return out;
}

Json instanceToJson(const InstanceConfig &instance) {
    Json sections = Json::array();
    for (unsigned i = 0; i < instance.sectionCount(); ++i)
        sections.push_back(sectionToJson(instance.section(i)));
    Json out = Json::object();
    out["name"] = bytesToUtf8(instance.name());
    out["sections"] = std::move(sections);
    return out;
}

// The ASCII-only JSON text with every single quote, '&', '<' and '>' spelt as a \u
// escape. These characters can only stand inside a JSON string, where the escape means
// the same character.
std::string renderStream(const AgentConfig &config, bool compact) {
    Json instances = Json::array();
    for (unsigned i = 0; i < config.instanceCount(); ++i)
        instances.push_back(instanceToJson(config.instance(i)));
    Json doc = Json::object();
    doc["instances"] = std::move(instances);
    std::string text = doc.dump(compact ? -1 : 2, ' ', true);
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != '\0' && std::strchr("'&<>", c) != nullptr) {
            static const char kHex[] = "0123456789abcdef";
            const unsigned char b = static_cast<unsigned char>(c);
            out += "\\u00";
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

// ---- reading ----

// A refusal of the stream; its text holds no quotes and none of the stream's content.
class StreamError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Raw bytes allowed in a stream: printable ASCII without the single quote, and the JSON
// blanks and line ends between tokens (the parser refuses them inside strings).
void checkRawBytes(const String &stream) {
    for (unsigned i = 0; i < stream.length(); ++i) {
        unsigned char b = static_cast<unsigned char>(stream.data()[i]);
        if (b == '\'') throw StreamError("single quote at byte " + std::to_string(i));
        bool blank = b == ' ' || b == '\t' || b == '\n' || b == '\r';
        if (!blank && (b < 0x20 || b > 0x7E))
            throw StreamError("byte outside printable ASCII at byte " + std::to_string(i));
    }
}

// An object with exactly the given keys.
const Json &requireObject(const Json &value, std::initializer_list<const char *> keys,
                          const std::string &where) {
    if (!value.is_object()) throw StreamError(where + " is not an object");
    for (const char *key : keys)
        if (!value.contains(key)) throw StreamError(where + " has no " + key);
    if (value.size() != keys.size()) throw StreamError(where + " has unknown keys");
    return value;
}

const Json &requireArray(const Json &value, const std::string &where) {
    if (!value.is_array()) throw StreamError(where + " is not an array");
    return value;
}

// The byte text carried by a JSON string of code points U+0001..U+00FF.
String textFromJson(const Json &value, const std::string &where) {
    if (!value.is_string()) throw StreamError(where + " is not a text");
    const std::string &utf8 = value.get_ref<const std::string &>();
    std::string bytes;
    bytes.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        unsigned char lead = static_cast<unsigned char>(utf8[i]);
        unsigned codePoint = lead;
        if (lead >= 0x80) {
            // The parser hands over valid UTF-8; only two-byte forms can be <= U+00FF.
            bool twoBytes = (lead & 0xE0) == 0xC0 && i + 1 < utf8.size();
            codePoint = twoBytes ? ((lead & 0x1Fu) << 6) | (utf8[++i] & 0x3Fu) : 0x800;
            if (codePoint < 0x80 || codePoint > 0xFF)
                throw StreamError(where + " holds a character above U+00FF");
        }
        if (codePoint == 0) throw StreamError(where + " holds a NUL byte");
        bytes += static_cast<char>(codePoint);
    }
    if (bytes.size() >= String::NPOS) throw std::bad_alloc();
    return String(bytes.data(), static_cast<unsigned>(bytes.size()));
}

void readEntries(const Json &entries, ConfigSection &section, const std::string &where) {
    unsigned number = 0;
    for (const Json &entry : requireArray(entries, where + " entries")) {
        std::string here = where + ", entry " + std::to_string(++number);
        if (!entry.is_array() || entry.size() != 2)
            throw StreamError(here + " is not a pair of name and value");
        section.writeEntry(textFromJson(entry[0], here + " name"),
                           textFromJson(entry[1], here + " value"));
    }
}

void readSections(const Json &sections, InstanceConfig &instance, const std::string &where) {
    unsigned number = 0;
    for (const Json &section : requireArray(sections, where + " sections")) {
        std::string here = where + ", section " + std::to_string(++number);
        requireObject(section, {"name", "entries"}, here);
        unsigned before = instance.sectionCount();
        ConfigSection *target = instance.addSection(textFromJson(section["name"], here + " name"));
        if (instance.sectionCount() == before)
            throw StreamError(here + " repeats the name of an earlier section");
        readEntries(section["entries"], *target, here);
    }
}

void readDocument(const Json &doc, AgentConfig &config) {
    requireObject(doc, {"instances"}, "the stream");
    unsigned number = 0;
    for (const Json &instance : requireArray(doc["instances"], "instances")) {
        std::string here = "instance " + std::to_string(++number);
        requireObject(instance, {"name", "sections"}, here);
        InstanceConfig *target =
            config.createInstance(textFromJson(instance["name"], here + " name"));
        readSections(instance["sections"], *target, here);
    }
}

// Parses the JSON text; a key repeated within one object is refused (the parser itself
// would keep only one of the values).
Json parseDocument(const String &stream) {
    std::vector<std::size_t> keyCounts;  // keys seen in each open object
    Json::parser_callback_t countKeys = [&keyCounts](int, Json::parse_event_t event, Json &parsed) {
        if (event == Json::parse_event_t::object_start) {
            keyCounts.push_back(0);
        } else if (event == Json::parse_event_t::key) {
            ++keyCounts.back();
        } else if (event == Json::parse_event_t::object_end) {
            if (keyCounts.back() != parsed.size()) throw StreamError("repeated key in an object");
            keyCounts.pop_back();
        }
        return true;
    };
    try {
        return Json::parse(stream.data(), stream.data() + stream.length(), countKeys);
    } catch (const Json::parse_error &e) {
        throw StreamError("not valid JSON at byte " + std::to_string(e.byte));
    }
}

void setError(String *error, const char *text) {
    if (error == nullptr) return;
    try {
        error->assign(text);
    } catch (const std::bad_alloc &) {
        // Out of memory: the result alone tells the caller.
    }
}

}  // namespace

ConfigWriter::ConfigWriter(bool compact) : compact_(compact) {}

ConfigWriter::~ConfigWriter() = default;

bool ConfigWriter::writeStream(AgentConfig *config, String &stream) {
    if (config == nullptr) return false;
    try {
        std::string text = renderStream(*config, compact_);
        if (text.size() >= String::NPOS) return false;
        String result(text.data(), static_cast<unsigned>(text.size()));
        stream = std::move(result);
        return true;
    } catch (const std::exception &) {
        return false;  // memory ran out; nlohmann throws nothing else for this input
    }
}

bool ConfigReader::readStream(const String &stream, AgentConfig &config, String *error) {
    if (config.instanceCount() != 0) {
        setError(error, "the configuration to fill is not empty");
        return false;
    }
    try {
        checkRawBytes(stream);
        readDocument(parseDocument(stream), config);
        return true;
    } catch (const StreamError &e) {
        config.clear();
        setError(error, e.what());
    } catch (const std::bad_alloc &) {
        config.clear();
        setError(error, "out of memory");
    } catch (const std::exception &) {
        config.clear();
        setError(error, "unreadable stream");
    }
    return false;
}

}  // namespace QAR
