// qarconfig.h - configuration objects and the configuration stream (libqar.so).
//
// An AgentConfig owns its instances, an instance its sections; callers free neither.
// createInstance, addSection and writeEntry throw std::bad_alloc when memory runs out;
// writeStream and readStream never throw.
// Order of use:
//   QAR::AgentConfig config;
//   QAR::InstanceConfig *inst = config.createInstance("db1");
//   inst->addSection("DB")->writeEntry("Password", encrypted);
//   QAR::String stream;
//   QAR::ConfigWriter(true).writeStream(&config, stream);
//   // ... and on the receiving side:
//   QAR::AgentConfig back; QAR::String why;
//   if (!QAR::ConfigReader().readStream(stream, back, &why)) ...
//
// Stream layout (one JSON document, pure printable ASCII):
//   {"instances":[{"name":"db1","sections":[{"name":"DB","entries":[["Password","v"]]}]}]}
// Instances, sections and entries keep their order of creation. Every name and value
// is a byte text: each byte b is written as the code point U+00bb, so any byte but NUL
// round-trips exactly; everything outside printable ASCII is escaped (\uXXXX, or JSON's
// short forms such as \n), and so are the single quote (\u0027) and the XML specials
// '&', '<', '>' (\u0026, \u003c, \u003e), so a stream never holds a NUL, a newline or a
// quote, and passes a request's XML layer unchanged. ConfigWriter(true) writes one line;
// ConfigWriter(false) indents with two blanks (still without quotes; its line ends are
// the only control characters). The reader takes exactly this layout: it refuses other
// keys or types, a code point above U+00FF or U+0000 in a text, a raw byte outside
// printable ASCII (JSON blanks and line ends aside), a raw single quote, and a section
// name repeated within one instance (addSection never makes one).
#ifndef QARCONFIG_H
#define QARCONFIG_H

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qarexport.h"
#include "qarstring.h"

namespace QAR {

class QAR_API ConfigSection {
public:
    explicit ConfigSection(const String &name);
    virtual ~ConfigSection();
    // Stores the entry; entries keep their order, and a repeated name is kept again.
    void writeEntry(const String &name, const String &value);

    const String &name() const { return name_; }
    unsigned entryCount() const { return static_cast<unsigned>(entries_.size()); }
    const String &entryName(unsigned i) const { return entries_.at(i).first; }
    const String &entryValue(unsigned i) const { return entries_.at(i).second; }

private:
    ConfigSection(const ConfigSection &) = delete;
    ConfigSection &operator=(const ConfigSection &) = delete;
    String name_;
    std::vector<std::pair<String, String>> entries_;
};

class QAR_API ConfigBase {
public:
    explicit ConfigBase(const String &name);
    virtual ~ConfigBase();
    // The section of that name: the existing one when the name was added before (found
    // without a search through the sections), else a new one at the end. Never null.
    ConfigSection *addSection(const String &name);

    const String &name() const { return name_; }
    unsigned sectionCount() const { return static_cast<unsigned>(sections_.size()); }
    const ConfigSection &section(unsigned i) const { return *sections_.at(i); }

private:
    ConfigBase(const ConfigBase &) = delete;
    ConfigBase &operator=(const ConfigBase &) = delete;
    String name_;
    std::vector<std::unique_ptr<ConfigSection>> sections_;
    std::unordered_map<std::string, ConfigSection *> sectionsByName_;  // the name's bytes
};

class QAR_API InstanceConfig : public ConfigBase {
public:
    explicit InstanceConfig(const String &name) : ConfigBase(name) {}
    ~InstanceConfig() override;
};

class QAR_API AgentConfig {
public:
    AgentConfig();
    virtual ~AgentConfig();
    // A new instance of that name at the end; owned by this configuration; never null.
    InstanceConfig *createInstance(const String &name);
    // Removes every instance; pointers handed out before become invalid.
    void clear();

    unsigned instanceCount() const { return static_cast<unsigned>(instances_.size()); }
    const InstanceConfig &instance(unsigned i) const { return *instances_.at(i); }

private:
    AgentConfig(const AgentConfig &) = delete;
    AgentConfig &operator=(const AgentConfig &) = delete;
    std::vector<std::unique_ptr<InstanceConfig>> instances_;
};

class QAR_API ConfigWriter {
public:
    explicit ConfigWriter(bool compact);
    virtual ~ConfigWriter();
    // Replaces `stream` with the whole configuration. Returns false (stream unchanged)
    // for a null configuration or when memory runs out.
    bool writeStream(AgentConfig *config, String &stream);
    // `text` as the stream spells a name or value between its quotes (the escapes above),
    // into `spelled`: for the host's trace, which masks a secret in either form. False
    // when memory runs out.
    static bool spell(const String &text, String &spelled);

private:
    bool compact_;
};

class QAR_API ConfigReader {
public:
    // Rebuilds the configuration of a stream written by ConfigWriter into `config`
    // (which must be empty; a non-empty one is refused and left alone). Returns false,
    // leaves `config` empty and, when `error` is given, says why in a short English text
    // that holds no quote characters and none of the stream's content.
    bool readStream(const String &stream, AgentConfig &config, String *error);
};

}  // namespace QAR

#endif
