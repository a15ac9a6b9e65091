// zclrequest.cpp - reads a request as the command libraries compose it into the statement
// form of zclstatement.h: XML references decoded, then the request grammar parsed. Text
// outside the grammar is refused with the reason; none of it is ever run.
//
//   std::string why;
//   auto statement = parseRequest("SELECT NODE FROM Z9SRV.INODESTS WHERE NODE='s1'", &why);
//   // statement->table == Table::nodeStatus, columns {"NODE"}, where NODE = "s1"
#include <algorithm>
#include <cstring>

#include "zclserverint.h"
#include "zclxmlchar.h"

namespace zclsrv {
namespace detail {
namespace {

// ---- XML references ------------------------------------------------------------------

void appendUtf8(std::string &out, unsigned long cp) {
    // Expects a valid code point, as no range is checked here. 0xE9 takes the two-byte branch:
    // 0xE9 >> 6 is 3, giving 0xC3, and the low six bits 0x29 give 0xA9.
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

}  // namespace

// Works in one pass and never reads its own output again, so "&amp;lt;" becomes the text "&lt;"
// and not "<". Whatever is not a known reference is kept as written.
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
        // A reference holds at most 11 characters between "&" and ";". With no semicolon that
        // near, the ampersand is plain text.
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
            // A result of 0 means no character reference, and the text then stays as it is.
            if (const unsigned long cp = zclxml::characterReference(body.data(), body.size())) {
                appendUtf8(out, cp);
                decoded = true;
            }
        }
        if (decoded) {
            // The loop's own increment then steps past the semicolon.
            i = semicolon;
        } else {
            // Only the ampersand is copied, and the scan goes on right behind it. In "&x&lt;" the
            // body "x&lt" is unknown, yet the "&lt;" inside is still decoded.
            out += '&';
        }
    }
    return out;
}

// ---- the request grammar -----------------------------------------------------------
//
//   request    := SELECT column { "," column } FROM table [ WHERE any ]
//   table      := name "." name                  (Z9SRV.INODESTS or QAR.QARDPLY)
//   any        := all { OR all }
//   all        := primary { AND primary }
//   primary    := "(" any ")" | column ( "=" | LIKE ) string
// Keywords and names in any case; a string is '...' with '' for a quote.
//
// Bounds, so that every statement the parser takes also runs in the SQLite store (whose
// parser and expressions have bounds of their own) and a refused one is the request's
// fault: parentheses nest at most kMaxDepth deep, ANDs and ORs within each other at most
// kMaxLevels deep, a WHERE holds at most kMaxComparisons comparisons, and a LIKE pattern
// at most kMaxPatternBytes bytes.

namespace {

// Keywords are not told apart from names here; each place of the grammar compares the word itself.
struct Token {
    enum class Kind { word, string, punct, end };
    Kind kind = Kind::end;
    std::string text;  // a word or punctuation as written; a string's value
};

// Plain ASCII ranges, so the locale has no influence and a non-ASCII byte outside a string starts
// no word.
bool isWordStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }

// Digits and "$" may continue a word but not begin one.
bool isWordChar(char c) { return isWordStart(c) || (c >= '0' && c <= '9') || c == '$'; }

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Parentheses nest at most this deep (the bounds of a statement are zclstatement.h's).
constexpr int kMaxDepth = 64;

// The ANDs and ORs of `condition` nested within each other.
int levelsOf(const Condition &condition) {
    int deepest = 0;
    for (const Condition &part : condition.parts) deepest = std::max(deepest, levelsOf(part));
    return condition.parts.empty() ? 0 : deepest + 1;
}

class Parser {
public:
    explicit Parser(const std::string &text) : text_(text) {}
    std::optional<SelectStatement> statement(std::string *why);

private:
    // The reading position's token, or false with the reason set.
    bool advance();
    // The test of the kind keeps a string such as 'OR' from passing as a keyword.
    bool isKeyword(const char *keyword) const {
        return token_.kind == Token::Kind::word && equalsIgnoreCase(token_.text, keyword);
    }
    bool isPunct(char c) const {
        return token_.kind == Token::Kind::punct && token_.text.size() == 1 && token_.text[0] == c;
    }
    bool expectPunct(char c);
    bool fail(const std::string &why);
    bool unexpected(const std::string &wanted);
    std::string found() const;
    bool table(SelectStatement *statement);
    bool column(Table table, const std::string &written, std::string *column);
    bool anyOf(Table table, Condition *out, int depth);
    bool allOf(Table table, Condition *out, int depth);
    bool primary(Table table, Condition *out, int depth);

    const std::string &text_;
    std::size_t at_ = 0;
    Token token_;
    std::string why_;
    int comparisons_ = 0;  // read so far
};

// The first reason wins, so the callers returning false on the way out cannot replace it. The
// constant result lets a caller fail and return in one statement.
bool Parser::fail(const std::string &why) {
    if (why_.empty()) why_ = why;
    return false;
}

// Describes the current token for a message. A string's value is not repeated, and a longer word
// is cut after 40 bytes and marked with dots.
std::string Parser::found() const {
    switch (token_.kind) {
        case Token::Kind::end:
            return "the end of the request";
        case Token::Kind::string:
            return "a string";
        default: {
            const std::string shown = token_.text.substr(0, 40);
            return "\"" + shown + (token_.text.size() > shown.size() ? "...\"" : "\"");
        }
    }
}

bool Parser::unexpected(const std::string &wanted) {
    return fail("not a valid SELECT: " + wanted + " expected, " + found() + " found");
}

// At the end of the text the token is of kind end, and further calls keep giving that, so reading
// on past the end does no harm.
bool Parser::advance() {
    while (at_ < text_.size() && isSpace(text_[at_])) ++at_;
    token_ = Token{};
    if (at_ == text_.size()) return true;
    const char c = text_[at_];
    if (isWordStart(c)) {
        const std::size_t begin = at_;
        while (at_ < text_.size() && isWordChar(text_[at_])) ++at_;
        token_ = {Token::Kind::word, text_.substr(begin, at_ - begin)};
        return true;
    }
    if (c == '\'') {
        token_.kind = Token::Kind::string;
        // Starts behind the opening quote. The text 'it''s' yields the value it's: the doubled
        // quote adds one quote and skips both, while a single one closes the string.
        for (++at_; at_ < text_.size(); ++at_) {
            if (text_[at_] != '\'') {
                token_.text += text_[at_];
            } else if (at_ + 1 < text_.size() && text_[at_ + 1] == '\'') {
                token_.text += '\'';
                ++at_;
            } else {
                ++at_;
                return true;
            }
        }
        return fail("not a valid SELECT: a string is not closed");
    }
    if (std::strchr(",.()=;", c)) {
        token_ = {Token::Kind::punct, std::string(1, c)};
        ++at_;
        return true;
    }
    // The token is set before failing so that the message can quote the character found.
    token_ = {Token::Kind::punct, text_.substr(at_, 1)};
    return unexpected("a name, a string or one of , . ( ) = ;");
}

bool Parser::expectPunct(char c) {
    if (!isPunct(c)) return unexpected(std::string("\"") + c + "\"");
    return advance();
}

// The name arrives as three tokens, so spaces around the dot are accepted. Only the two listed
// pairs pass, and the table chosen here decides which columns are valid later.
bool Parser::table(SelectStatement *statement) {
    if (token_.kind != Token::Kind::word) return unexpected("a table");
    const std::string schema = token_.text;
    if (!advance() || !expectPunct('.')) return false;
    if (token_.kind != Token::Kind::word) return unexpected("a table name behind \".\"");
    const std::string name = token_.text;
    if (equalsIgnoreCase(schema, "Z9SRV") && equalsIgnoreCase(name, "INODESTS")) {
        statement->table = Table::nodeStatus;
    } else if (equalsIgnoreCase(schema, "QAR") && equalsIgnoreCase(name, "QARDPLY")) {
        statement->table = Table::deploy;
    } else {
        return fail("reading " + schema + "." + name +
                    " is not allowed (only Z9SRV.INODESTS and QAR.QARDPLY)");
    }
    return advance();
}

// Hands back the spelling of columnsOf(), not the request's, so later code such as the node query
// compiler can compare names exactly.
bool Parser::column(Table table, const std::string &written, std::string *column) {
    for (const std::string &name : columnsOf(table)) {
        if (equalsIgnoreCase(name, written)) {
            *column = name;
            return true;
        }
    }
    return fail(written + " is not a column of " +
                (table == Table::nodeStatus ? "Z9SRV.INODESTS" : "QAR.QARDPLY"));
}

// Gathers `first` and its siblings into `out`: the one part alone, else `kind` of them.
bool Parser::anyOf(Table table, Condition *out, int depth) {
    // Reading each part through allOf() makes AND bind tighter than OR: a OR b AND c becomes any
    // of a and (all of b, c). A lone part is passed up without a wrapper, so a group built here
    // has at least two parts.
    Condition first;
    if (!allOf(table, &first, depth)) return false;
    if (!isKeyword("OR")) {
        *out = std::move(first);
        return true;
    }
    out->kind = Condition::Kind::any;
    out->parts.push_back(std::move(first));
    while (isKeyword("OR")) {
        Condition next;
        if (!advance() || !allOf(table, &next, depth)) return false;
        out->parts.push_back(std::move(next));
    }
    return true;
}

bool Parser::allOf(Table table, Condition *out, int depth) {
    // The same scheme as anyOf(), one level down, with primary() supplying the parts.
    Condition first;
    if (!primary(table, &first, depth)) return false;
    if (!isKeyword("AND")) {
        *out = std::move(first);
        return true;
    }
    out->kind = Condition::Kind::all;
    out->parts.push_back(std::move(first));
    while (isKeyword("AND")) {
        Condition next;
        if (!advance() || !primary(table, &next, depth)) return false;
        out->parts.push_back(std::move(next));
    }
    return true;
}

bool Parser::primary(Table table, Condition *out, int depth) {
    if (isPunct('(')) {
        if (depth >= kMaxDepth) {
            return fail("not a valid SELECT: parentheses nested deeper than " +
                        std::to_string(kMaxDepth));
        }
        return advance() && anyOf(table, out, depth + 1) && expectPunct(')');
    }
    if (token_.kind != Token::Kind::word) return unexpected("a column or \"(\"");
    if (++comparisons_ > kMaxComparisons) {
        return fail("not a valid SELECT: the WHERE holds more than " +
                    std::to_string(kMaxComparisons) + " comparisons");
    }
    out->kind = Condition::Kind::comparison;
    if (!column(table, token_.text, &out->comparison.column) || !advance()) return false;
    if (isPunct('=')) {
        out->comparison.op = Comparison::Op::equals;
    } else if (isKeyword("LIKE")) {
        out->comparison.op = Comparison::Op::like;
    } else {
        return unexpected("\"=\" or LIKE behind " + out->comparison.column);
    }
    if (!advance()) return false;
    if (token_.kind != Token::Kind::string) return unexpected("a string");
    if (out->comparison.op == Comparison::Op::like && token_.text.size() > kMaxPatternBytes) {
        return fail("not a valid SELECT: a LIKE pattern is longer than " +
                    std::to_string(kMaxPatternBytes) + " bytes");
    }
    out->comparison.value = token_.text;
    return advance();
}

std::optional<SelectStatement> Parser::statement(std::string *why) {
    SelectStatement statement;
    auto parsed = [&]() -> bool {
        if (!advance()) return false;
        if (token_.kind == Token::Kind::end) return fail("the request holds no statement");
        if (!isKeyword("SELECT")) {
            return fail("only a SELECT of Z9SRV.INODESTS or QAR.QARDPLY is allowed in a request");
        }
        std::vector<std::string> written;
        do {
            if (!advance()) return false;
            if (token_.kind != Token::Kind::word || isKeyword("FROM"))
                return unexpected("a column");
            written.push_back(token_.text);
            if (!advance()) return false;
        } while (isPunct(','));
        if (!isKeyword("FROM")) return unexpected("FROM");
        if (!advance() || !table(&statement)) return false;
        for (const std::string &name : written) {
            statement.columns.emplace_back();
            if (!column(statement.table, name, &statement.columns.back())) return false;
        }
        if (isKeyword("WHERE")) {
            if (!advance() || !anyOf(statement.table, &statement.where, 0)) return false;
            if (levelsOf(statement.where) > kMaxLevels) {
                return fail("not a valid SELECT: ANDs and ORs are nested more than " +
                            std::to_string(kMaxLevels) + " deep");
            }
        }
        if (token_.kind != Token::Kind::end) {
            return fail("only one statement is allowed per request, with nothing behind it: " +
                        found() + " found");
        }
        return true;
    };
    if (parsed()) return statement;
    *why = why_;
    return std::nullopt;
}

}  // namespace

// References are decoded before the grammar is read, so a decoded "&apos;" counts as a real quote
// and can open or close a string. The decoded text is a local that lives as long as the parser
// referring to it.
std::optional<SelectStatement> parseRequest(const std::string &request, std::string *why) {
    const std::string text = decodeXmlReferences(request);
    return Parser(text).statement(why);
}
}  // namespace detail
}  // namespace zclsrv
