// zclrequest.cpp - turns a request as the command libraries compose it into the SQL that
// SQLite evaluates: XML references decoded, LIKE patterns rewritten.
//
//   decodeXmlReferences("LIKE '*&lt;NM&gt;h1&lt;/NM&gt;*'")   -> "LIKE '*<NM>h1</NM>*'"
//   rewriteLikePatterns("HOSTADDR LIKE '*<NM>a_b</NM>*'")
//       -> "HOSTADDR LIKE '%<NM>a\_b</NM>%' ESCAPE '\'"
#include <cstring>

#include "zclserverint.h"
#include "zclxmlchar.h"

namespace zclsrv {
namespace detail {
namespace {

// ---- XML references ------------------------------------------------------------------

void appendUtf8(std::string &out, unsigned long cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// ---- SQL tokens ----------------------------------------------------------------------

enum class Kind { space, comment, string, word, other };

struct Token {
    Kind kind;
    std::size_t begin, end;
};

bool isWordByte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '$' || c >= 0x80;
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// End of a quoted run opened at `begin` by `open` and closed by `close`; a doubled
// closing character inside stands for itself (not for brackets). Unterminated: the end.
std::size_t quotedEnd(const std::string &sql, std::size_t begin, char close, bool doubling) {
    std::size_t i = begin + 1;
    while (i < sql.size()) {
        if (sql[i] == close) {
            if (doubling && i + 1 < sql.size() && sql[i + 1] == close) {
                i += 2;
                continue;
            }
            return i + 1;
        }
        ++i;
    }
    return sql.size();
}

Token nextToken(const std::string &sql, std::size_t i) {
    const char c = sql[i];
    const std::size_t n = sql.size();
    if (isSpace(c)) {
        std::size_t end = i;
        while (end < n && isSpace(sql[end])) ++end;
        return {Kind::space, i, end};
    }
    if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
        const std::size_t eol = sql.find('\n', i);
        return {Kind::comment, i, eol == std::string::npos ? n : eol};
    }
    if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
        const std::size_t close = sql.find("*/", i + 2);
        return {Kind::comment, i, close == std::string::npos ? n : close + 2};
    }
    if (c == '\'') return {Kind::string, i, quotedEnd(sql, i, '\'', true)};
    if (c == '"') return {Kind::other, i, quotedEnd(sql, i, '"', true)};
    if (c == '`') return {Kind::other, i, quotedEnd(sql, i, '`', true)};
    if (c == '[') return {Kind::other, i, quotedEnd(sql, i, ']', false)};
    if ((c == 'x' || c == 'X') && i + 1 < n && sql[i + 1] == '\'') {
        return {Kind::other, i, quotedEnd(sql, i + 1, '\'', true)};  // blob literal
    }
    if (isWordByte(static_cast<unsigned char>(c))) {
        std::size_t end = i;
        while (end < n && isWordByte(static_cast<unsigned char>(sql[end]))) ++end;
        return {Kind::word, i, end};
    }
    return {Kind::other, i, i + 1};
}

std::vector<Token> tokenize(const std::string &sql) {
    std::vector<Token> tokens;
    for (std::size_t i = 0; i < sql.size();) {
        tokens.push_back(nextToken(sql, i));
        i = tokens.back().end;
    }
    return tokens;
}

bool isLikeKeyword(const std::string &sql, const Token &token) {
    return token.kind == Kind::word && token.end - token.begin == 4 &&
           equalsIgnoreCase(sql.substr(token.begin, 4), "LIKE");
}

// The literal 'text' rewritten for LIKE ... ESCAPE '\'. A literal without its closing
// quote is left alone: SQLite refuses it anyway.
std::string likeLiteral(const std::string &literal) {
    if (literal.size() < 2 || literal.back() != '\'') return literal;
    std::string out = "'";
    for (std::size_t i = 1; i + 1 < literal.size(); ++i) {
        const char c = literal[i];
        if (c == '\'') {
            out += "''";
            ++i;  // the second quote of the pair
        } else if (c == '*') {
            out += '%';
        } else if (c == '%' || c == '_' || c == '\\') {
            out += '\\';
            out += c;
        } else {
            out += c;
        }
    }
    out += "' ESCAPE '\\'";
    return out;
}

}  // namespace

std::string decodeXmlReferences(const std::string &text) {
    static const struct {
        const char *name;
        char value;
    } kEntities[] = {{"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&') {
            out += text[i];
            continue;
        }
        const std::size_t semicolon = text.find(';', i + 1);
        if (semicolon == std::string::npos || semicolon - i > 12) {
            out += '&';
            continue;
        }
        const std::string body = text.substr(i + 1, semicolon - i - 1);
        bool decoded = false;
        for (const auto &entity : kEntities) {
            if (body == entity.name) {
                out += entity.value;
                decoded = true;
                break;
            }
        }
        if (!decoded) {
            if (const unsigned long cp = zclxml::characterReference(body.data(), body.size())) {
                appendUtf8(out, cp);
                decoded = true;
            }
        }
        if (decoded) {
            i = semicolon;
        } else {
            out += '&';
        }
    }
    return out;
}

std::string rewriteLikePatterns(const std::string &sql) {
    const std::vector<Token> tokens = tokenize(sql);
    std::string out;
    out.reserve(sql.size() + 16);
    bool afterLike = false;
    for (const Token &token : tokens) {
        const std::string text = sql.substr(token.begin, token.end - token.begin);
        if (afterLike && token.kind != Kind::space && token.kind != Kind::comment) {
            afterLike = false;
            if (token.kind == Kind::string) {
                out += likeLiteral(text);
                continue;
            }
        }
        if (isLikeKeyword(sql, token)) afterLike = true;
        out += text;
    }
    return out;
}

}  // namespace detail
}  // namespace zclsrv
