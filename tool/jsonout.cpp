// jsonout.cpp - JSON written while it is made, or built (jsonout.h).
#include "jsonout.h"

namespace zcltool {
namespace {

constexpr std::size_t kFlushBytes = 64 * 1024;

// True when nlohmann::json would write `text` between its quotes as it is: printable
// ASCII without '"' and '\'.
bool plain(std::string_view text) {
    for (unsigned char c : text)
        if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return false;
    return true;
}

}  // namespace

void JsonWriter::literalKey(std::string_view name) {
    beforeValue();
    buffer_ += '"';
    buffer_ += name;
    buffer_ += "\": ";
    afterKey_ = true;
}

void JsonWriter::value(std::string_view text) {
    beforeValue();
    appendString(text);
    afterValue();
}

void JsonWriter::scalar(const std::string &text) {
    beforeValue();
    buffer_ += text;
    afterValue();
}

// A member of an array or object starts on a line of its own; a value after its key
// follows on the key's line.
void JsonWriter::beforeValue() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (filled_.empty()) return;
    if (filled_.back()) buffer_ += ',';
    filled_.back() = true;
    newLine();
}

void JsonWriter::afterValue() {
    if (filled_.empty()) buffer_ += '\n';
    if (buffer_.size() >= kFlushBytes) flush();
}

void JsonWriter::open(char bracket) {
    beforeValue();
    buffer_ += bracket;
    filled_.push_back(false);
}

void JsonWriter::close(char bracket) {
    const bool filled = filled_.back();
    filled_.pop_back();
    if (filled) newLine();
    buffer_ += bracket;
    afterValue();
}

void JsonWriter::newLine() {
    buffer_ += '\n';
    buffer_.append(2 * filled_.size(), ' ');
}

void JsonWriter::appendString(std::string_view text) {
    if (!plain(text)) {
        buffer_ += nlohmann::json(std::string(text))
                       .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        return;
    }
    buffer_ += '"';
    buffer_ += text;
    buffer_ += '"';
}

void JsonWriter::flush() {
    if (buffer_.empty()) return;
    std::fwrite(buffer_.data(), 1, buffer_.size(), file_);
    buffer_.clear();
}

nlohmann::json &JsonBuilder::place(nlohmann::json item) {
    if (open_.empty()) {
        document_ = std::move(item);
        return document_;
    }
    nlohmann::json &parent = *open_.back();
    if (parent.is_array()) {
        parent.push_back(std::move(item));
        return parent.back();
    }
    return parent[key_] = std::move(item);
}

}  // namespace zcltool
