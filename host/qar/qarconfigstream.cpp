// qarconfigstream.cpp - ConfigWriter and ConfigReader: the configuration stream.
//
// The stream is one JSON document (layout in qarconfig.h). Names and values are byte
// texts carried as code points U+0001..U+00FF. The writer spells the document itself,
// ASCII only: every code point outside printable ASCII, and the single quote, '&', '<'
// and '>', as a \u escape (JSON's short forms for \b \f \n \r \t), so the stream can
// travel inside a quoted request literal and passes the XML layer of a request
// unchanged. The reader is nlohmann-json's event parser, fed into a small state machine;
// neither side builds a JSON tree, whose destruction would allocate (and so could end the
// program when memory runs out).
//
//   QAR::String stream;
//   QAR::ConfigWriter(true).writeStream(&config, stream);
//   QAR::AgentConfig back; QAR::String why;
//   if (!QAR::ConfigReader().readStream(stream, back, &why)) ...
#include <array>
#include <cstring>
#include <new>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "qarconfig.h"

namespace QAR {

namespace {

// ---- writing ----

// The JSON string of a byte text: each byte b is the code point U+00bb.
void appendText(std::string &out, const String &text) {
    static const char kHex[] = "0123456789abcdef";
    out += '"';
    for (unsigned i = 0; i < text.length(); ++i) {
        const unsigned char b = static_cast<unsigned char>(text.data()[i]);
        switch (b) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (b < 0x20 || b >= 0x7F || std::strchr("'&<>", b) != nullptr) {
                    out += "\\u00";
                    out += kHex[b >> 4];
                    out += kHex[b & 0xF];
                } else {
                    out += static_cast<char>(b);
                }
        }
    }
    out += '"';
}

}  // namespace

bool ConfigWriter::spell(const String &text, String &spelled) {
    try {
        std::string out;
        appendText(out, text);
        spelled = String(out.data() + 1, static_cast<unsigned>(out.size() - 2));
        return true;
    } catch (...) {
        return false;
    }
}

namespace {

// Writes the layout of qarconfig.h, compact (one line) or indented by two blanks per level.
class StreamWriter {
public:
    explicit StreamWriter(bool compact) : compact_(compact) {}

    std::string render(const AgentConfig &config) {
        open('{');
        key("instances");
        list(config.instanceCount(), [&](unsigned i) { instance(config.instance(i)); });
        close('}');
        return std::move(out_);
    }

private:
    void instance(const InstanceConfig &instance) {
        open('{');
        key("name");
        appendText(out_, instance.name());
        next();
        key("sections");
        list(instance.sectionCount(), [&](unsigned i) { section(instance.section(i)); });
        close('}');
    }

    void section(const ConfigSection &section) {
        open('{');
        key("name");
        appendText(out_, section.name());
        next();
        key("entries");
        list(section.entryCount(), [&](unsigned i) {
            open('[');
            appendText(out_, section.entryName(i));
            next();
            appendText(out_, section.entryValue(i));
            close(']');
        });
        close('}');
    }

    // An array of `count` elements; an empty one is "[]" in both layouts.
    template <class Element>
    void list(unsigned count, Element element) {
        if (count == 0) {
            out_ += "[]";
            return;
        }
        open('[');
        for (unsigned i = 0; i < count; ++i) {
            if (i > 0) next();
            element(i);
        }
        close(']');
    }

    void open(char bracket) {
        out_ += bracket;
        ++depth_;
        lineEnd();
    }
    void close(char bracket) {
        --depth_;
        lineEnd();
        out_ += bracket;
    }
    void next() {
        out_ += ',';
        lineEnd();
    }
    void key(const char *name) {
        out_ += '"';
        out_ += name;
        out_ += compact_ ? "\":" : "\": ";
    }
    void lineEnd() {
        if (compact_) return;
        out_ += '\n';
        out_.append(2 * static_cast<std::size_t>(depth_), ' ');
    }

    bool compact_;
    int depth_ = 0;
    std::string out_;
};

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

// The byte text carried by a JSON string (UTF-8 from the parser) of code points
// U+0001..U+00FF.
String textOf(const std::string &utf8, const std::string &where) {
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

// Accepts any JSON text; refuses what is not one.
class SyntaxCheck : public nlohmann::json_sax<nlohmann::json> {
public:
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t &) override { return true; }
    bool string(string_t &) override { return true; }
    bool binary(binary_t &) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t &) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t position, const std::string &,
                     const nlohmann::detail::exception &) override {
        throw StreamError("not valid JSON at byte " + std::to_string(position));
    }
};

// What a section or an instance read so far holds; made part of the configuration when
// its object ends (the keys of an object may come in any order).
struct PendingSection {
    bool hasName = false, hasEntries = false;
    String name;
    std::vector<std::pair<String, String>> entries;
};
struct PendingInstance {
    bool hasName = false, hasSections = false;
    String name;
    std::vector<PendingSection> sections;
};

// The parser's events checked against the layout, level by level:
//   document {instances} > instances [ ] > instance {name, sections} > sections [ ]
//   > section {name, entries} > entries [ ] > entry [name, value]
// Problems are named where they are met, in the order of the text.
class LayoutReader : public nlohmann::json_sax<nlohmann::json> {
public:
    explicit LayoutReader(AgentConfig &config) : config_(config) {}

    bool null() override { return scalar(); }
    bool boolean(bool) override { return scalar(); }
    bool number_integer(number_integer_t) override { return scalar(); }
    bool number_unsigned(number_unsigned_t) override { return scalar(); }
    bool number_float(number_float_t, const string_t &) override { return scalar(); }
    bool binary(binary_t &) override { return scalar(); }

    bool string(string_t &value) override {
        const Level at = valueAt();
        if (at == Level::kInstance && key_ == "name") {
            instance_.name = textOf(value, instanceWhere() + " name");
            instance_.hasName = true;
        } else if (at == Level::kSection && key_ == "name") {
            section_.name = textOf(value, sectionWhere() + " name");
            section_.hasName = true;
        } else if (at == Level::kEntry && entryItems_ < 2) {
            String text = textOf(value, entryWhere() + (entryItems_ == 0 ? " name" : " value"));
            if (entryItems_ == 0) {
                entryName_ = std::move(text);
            } else {
                section_.entries.emplace_back(std::move(entryName_), std::move(text));
            }
            ++entryItems_;
        } else {
            return scalar();
        }
        return true;
    }

    bool start_object(std::size_t) override {
        switch (valueAt()) {
            case Level::kNone:
                enter(Level::kDocument);
                return true;
            case Level::kInstances:
                ++instanceNumber_;
                sectionNumber_ = 0;
                instance_ = PendingInstance();
                enter(Level::kInstance);
                return true;
            case Level::kSections:
                ++sectionNumber_;
                entryNumber_ = 0;
                section_ = PendingSection();
                enter(Level::kSection);
                return true;
            default:
                return wrongValue();
        }
    }

    bool key(string_t &name) override {
        const Level at = levels_.back();
        const char *const *known = at == Level::kDocument   ? kDocumentKeys
                                   : at == Level::kInstance ? kInstanceKeys
                                                            : kSectionKeys;
        int which = -1;
        for (int i = 0; known[i]; ++i)
            if (name == known[i]) which = i;
        if (which < 0) throw StreamError(where(at) + " has unknown keys");
        bool &seen = seenKeys_.back()[which];
        if (seen) throw StreamError("repeated key in an object");
        seen = true;
        key_ = name;
        return true;
    }

    bool end_object() override {
        const Level at = levels_.back();
        const char *const *known = at == Level::kDocument   ? kDocumentKeys
                                   : at == Level::kInstance ? kInstanceKeys
                                                            : kSectionKeys;
        for (int i = 0; known[i]; ++i)
            if (!seenKeys_.back()[i]) throw StreamError(where(at) + " has no " + known[i]);
        if (at == Level::kSection) {
            instance_.sections.push_back(std::move(section_));
        } else if (at == Level::kInstance) {
            commitInstance();
        }
        leave();
        return true;
    }

    bool start_array(std::size_t) override {
        const Level at = valueAt();
        if (at == Level::kDocument && key_ == "instances") {
            enter(Level::kInstances);
        } else if (at == Level::kInstance && key_ == "sections") {
            instance_.hasSections = true;
            enter(Level::kSections);
        } else if (at == Level::kSection && key_ == "entries") {
            section_.hasEntries = true;
            enter(Level::kEntries);
        } else if (at == Level::kEntries) {
            ++entryNumber_;
            entryItems_ = 0;
            enter(Level::kEntry);
        } else {
            return wrongValue();
        }
        return true;
    }

    bool end_array() override {
        if (levels_.back() == Level::kEntry && entryItems_ != 2) return notAPair();
        leave();
        return true;
    }

    bool parse_error(std::size_t position, const std::string &,
                     const nlohmann::detail::exception &) override {
        throw StreamError("not valid JSON at byte " + std::to_string(position));
    }

private:
    enum class Level {
        kNone,
        kDocument,
        kInstances,
        kInstance,
        kSections,
        kSection,
        kEntries,
        kEntry
    };
    static constexpr const char *kDocumentKeys[] = {"instances", nullptr};
    static constexpr const char *kInstanceKeys[] = {"name", "sections", nullptr};
    static constexpr const char *kSectionKeys[] = {"name", "entries", nullptr};

    // The level that receives the value starting now.
    Level valueAt() const { return levels_.empty() ? Level::kNone : levels_.back(); }

    void enter(Level level) {
        levels_.push_back(level);
        seenKeys_.push_back({false, false});
    }
    void leave() {
        levels_.pop_back();
        seenKeys_.pop_back();
    }

    std::string instanceWhere() const { return "instance " + std::to_string(instanceNumber_); }
    std::string sectionWhere() const {
        return instanceWhere() + ", section " + std::to_string(sectionNumber_);
    }
    std::string entryWhere() const {
        return sectionWhere() + ", entry " + std::to_string(entryNumber_);
    }
    std::string where(Level level) const {
        switch (level) {
            case Level::kDocument:
                return "the stream";
            case Level::kInstance:
                return instanceWhere();
            default:
                return sectionWhere();
        }
    }

    bool scalar() { return wrongValue(); }

    // A value of the wrong kind where it stands.
    bool wrongValue() {
        switch (valueAt()) {
            case Level::kNone:
                throw StreamError("the stream is not an object");
            case Level::kDocument:
                throw StreamError("instances is not an array");
            case Level::kInstances:
                ++instanceNumber_;
                throw StreamError(instanceWhere() + " is not an object");
            case Level::kInstance:
                throw StreamError(instanceWhere() + " " + key_ +
                                  (key_ == "name" ? " is not a text" : " is not an array"));
            case Level::kSections:
                ++sectionNumber_;
                throw StreamError(sectionWhere() + " is not an object");
            case Level::kSection:
                throw StreamError(sectionWhere() + " " + key_ +
                                  (key_ == "name" ? " is not a text" : " is not an array"));
            case Level::kEntries:
                ++entryNumber_;
                return notAPair();
            case Level::kEntry:
                if (entryItems_ >= 2) return notAPair();
                throw StreamError(entryWhere() + (entryItems_ == 0 ? " name" : " value") +
                                  " is not a text");
        }
        return false;
    }

    bool notAPair() { throw StreamError(entryWhere() + " is not a pair of name and value"); }

    void commitInstance() {
        InstanceConfig *target = config_.createInstance(instance_.name);
        sectionNumber_ = 0;
        for (PendingSection &section : instance_.sections) {
            ++sectionNumber_;
            const unsigned before = target->sectionCount();
            ConfigSection *added = target->addSection(section.name);
            if (target->sectionCount() == before)
                throw StreamError(sectionWhere() + " repeats the name of an earlier section");
            for (auto &entry : section.entries) added->writeEntry(entry.first, entry.second);
        }
        instance_ = PendingInstance();
    }

    AgentConfig &config_;
    std::vector<Level> levels_;
    std::vector<std::array<bool, 2>> seenKeys_;
    std::string key_;  // the last key of the innermost object
    unsigned instanceNumber_ = 0, sectionNumber_ = 0, entryNumber_ = 0;
    int entryItems_ = 0;
    PendingInstance instance_;
    PendingSection section_;
    String entryName_;
};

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
        std::string text = StreamWriter(compact_).render(*config);
        if (text.size() >= String::NPOS) return false;
        String result(text.data(), static_cast<unsigned>(text.size()));
        stream = std::move(result);
        return true;
    } catch (const std::exception &) {
        return false;  // memory ran out
    }
}

bool ConfigReader::readStream(const String &stream, AgentConfig &config, String *error) {
    if (config.instanceCount() != 0) {
        setError(error, "the configuration to fill is not empty");
        return false;
    }
    try {
        checkRawBytes(stream);
        // Text that is no JSON at all is named as such before any problem of the layout.
        SyntaxCheck syntax;
        nlohmann::json::sax_parse(stream.data(), stream.data() + stream.length(), &syntax);
        LayoutReader reader(config);
        nlohmann::json::sax_parse(stream.data(), stream.data() + stream.length(), &reader);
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
