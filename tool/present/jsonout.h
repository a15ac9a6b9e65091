// jsonout.h - a JSON document made by calls, either written as text while it is made
// (JsonWriter, for output that grows with the store) or built as an nlohmann::json
// (JsonBuilder). One function that makes a record through these calls gives both forms:
//
//   template <class Out> void point(Out &out) {
//       out.beginObject();
//       out.field("x", 1);
//       out.endObject();
//   }
//   JsonWriter writer(stdout);   point(writer);    // {\n  "x": 1\n}\n, as printJson prints
//   JsonBuilder builder;         point(builder);   // builder.document() == {{"x", 1}}
//
// The writer lays the text out as printJson (admin.h) does, so the keys of each object
// must come in the order nlohmann::json keeps them: sorted by bytes.
#ifndef ZCL_TOOL_JSONOUT_H
#define ZCL_TOOL_JSONOUT_H

#include <cstddef>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace zcltool {

class JsonWriter {
public:
    // Writes to `file`, in pieces of a buffer; the rest when flushed or destroyed.
    explicit JsonWriter(std::FILE *file);
    ~JsonWriter() { flush(); }
    JsonWriter(const JsonWriter &) = delete;
    JsonWriter &operator=(const JsonWriter &) = delete;

    void beginObject() { open('{'); }
    void endObject() { close('}'); }
    void beginArray() { open('['); }
    void endArray() { close(']'); }
    // The name of the next member of the open object; its value follows. Only a literal
    // of the code, printable ASCII without '"' and '\', since it is written unescaped.
    template <std::size_t N>
    void key(const char (&name)[N]) {
        literalKey(std::string_view(name, N - 1));
    }
    void value(std::string_view text);
    void value(const std::string &text) { value(std::string_view(text)); }
    void value(const char *text) { value(std::string_view(text)); }
    void value(bool flag) { scalar(flag ? "true" : "false"); }
    void value(long long number);
    void value(int number) { value(static_cast<long long>(number)); }
    void value(std::nullptr_t) { scalar("null"); }
    template <std::size_t N, class T>
    void field(const char (&name)[N], const T &v) {
        key(name);
        value(v);
    }
    void flush();

private:
    void literalKey(std::string_view name);
    void beforeValue();
    void afterValue();
    void scalar(std::string_view text);
    void open(char bracket);
    void close(char bracket);
    void newLine();
    // Room for `bytes` more at the end of the text (flushed first when full).
    char *room(std::size_t bytes);
    void put(std::string_view text);

    std::FILE *file_;
    std::string buffer_;  // its first `used_` bytes are the text not written yet
    std::size_t used_ = 0;
    std::vector<char> filled_;   // for each open object or array: a member was written
    std::string indent_ = "\n";  // a line end and blanks for the deepest level so far
    bool afterKey_ = false;
};

class JsonBuilder {
public:
    void beginObject() { open(nlohmann::json::object()); }
    void endObject() { open_.pop_back(); }
    void beginArray() { open(nlohmann::json::array()); }
    void endArray() { open_.pop_back(); }
    void key(const char *name) { key_ = name; }
    template <class T>
    void value(const T &v) {
        place(nlohmann::json(v));
    }
    void value(std::string_view text) { place(nlohmann::json(std::string(text))); }
    template <class T>
    void field(const char *name, const T &v) {
        key(name);
        value(v);
    }
    nlohmann::json &document() { return document_; }

private:
    nlohmann::json &place(nlohmann::json item);
    void open(nlohmann::json empty) { open_.push_back(&place(std::move(empty))); }

    nlohmann::json document_;
    std::vector<nlohmann::json *> open_;  // the open objects and arrays, innermost last
    std::string key_;
};

}  // namespace zcltool

#endif
