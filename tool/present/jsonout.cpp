// jsonout.cpp - JSON written while it is made, or built (jsonout.h).
#include "jsonout.h"

#include <algorithm>
#include <charconv>

namespace zcltool {
namespace {

constexpr std::size_t kBufferBytes = 64 * 1024;

// True when nlohmann::json would write `text` between its quotes as it is: printable
// ASCII without '"' and '\'.
bool plain(std::string_view text) {
    for (unsigned char c : text)
        if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return false;
    return true;
}

}  // namespace

JsonWriter::JsonWriter(std::FILE *file) : file_(file), buffer_(kBufferBytes, '\0') {}

void JsonWriter::literalKey(std::string_view name) {
    beforeValue();
    char *at = room(name.size() + 4);
    *at++ = '"';
    at = std::copy(name.begin(), name.end(), at);
    at = std::copy_n("\": ", 3, at);
    used_ = at - buffer_.data();
    afterKey_ = true;
}

void JsonWriter::value(std::string_view text) {
    beforeValue();
    if (plain(text)) {
        char *at = room(text.size() + 2);
        *at++ = '"';
        at = std::copy(text.begin(), text.end(), at);
        *at++ = '"';
        used_ = at - buffer_.data();
    } else {
        put(nlohmann::json(std::string(text))
                .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    afterValue();
}

void JsonWriter::value(long long number) {
    char digits[24];
    scalar(std::string_view(digits,
                            std::to_chars(digits, digits + sizeof digits, number).ptr - digits));
}

void JsonWriter::scalar(std::string_view text) {
    beforeValue();
    put(text);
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
    if (filled_.back()) put(",");
    filled_.back() = true;
    newLine();
}

void JsonWriter::afterValue() {
    if (filled_.empty()) put("\n");
}

void JsonWriter::open(char bracket) {
    beforeValue();
    put(std::string_view(&bracket, 1));
    filled_.push_back(false);
    if (indent_.size() < 1 + 2 * filled_.size()) indent_.resize(1 + 2 * filled_.size(), ' ');
}

void JsonWriter::close(char bracket) {
    const bool filled = filled_.back();
    filled_.pop_back();
    if (filled) newLine();
    put(std::string_view(&bracket, 1));
    afterValue();
}

// A line end and the blanks of the open objects and arrays.
void JsonWriter::newLine() { put(std::string_view(indent_.data(), 1 + 2 * filled_.size())); }

char *JsonWriter::room(std::size_t bytes) {
    if (bytes > buffer_.size() - used_) {
        flush();
        if (bytes > buffer_.size()) buffer_.resize(bytes);
    }
    return &buffer_[used_];
}

void JsonWriter::put(std::string_view text) {
    std::copy(text.begin(), text.end(), room(text.size()));
    used_ += text.size();
}

void JsonWriter::flush() {
    if (used_ == 0) return;
    std::fwrite(buffer_.data(), 1, used_, file_);
    used_ = 0;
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
