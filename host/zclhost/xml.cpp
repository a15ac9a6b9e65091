// xml.cpp - guarded XML loading shared by the response parsers and the catalogs.
//
// pugixml never expands custom entities, but it keeps an unknown reference such as
// "&foo;" as literal text, turns "&#0;" into a NUL that silently ends the value, passes
// bytes that are not UTF-8 of XML characters, and skips text outside the top-level
// element. So a UTF-8 text is first screened: every byte part of an XML character and
// every '&' an allowed reference, wherever they stand. A text that passes is parsed once,
// as a fragment, and only its top level checked (one element, no DOCTYPE, no text). Any
// other UTF-8 text gets the full pass over its bytes (XML characters, every reference
// outside comments, CDATA sections and processing instructions, no DOCTYPE, no text
// outside the top-level element), which names the first fault, then one parse and the
// check of its top level: the same verdict and document either way. A text in another
// encoding is parsed raw (references untouched, DOCTYPE, comments and top-level text kept
// as nodes) and every node checked; only a text that passes is parsed again with
// references resolved.
//
//   pugi::xml_document doc;
//   std::string why;
//   if (zclhost::loadXml(doc, text, length, &why) != zclhost::XmlStatus::ok) ...
// loadXml throws std::bad_alloc when memory runs out.
#include <cstring>
#include <new>
#include <string_view>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "zclhostint.h"
#include "zclxmlchar.h"

namespace zclhost {
namespace {

// Elements keep whitespace-only character data so that a value of blanks survives.
constexpr unsigned kParseFlags = pugi::parse_default | pugi::parse_ws_pcdata;
// The raw pass also keeps comments, processing instructions and, as a fragment, text
// outside the top-level element (which XML does not allow), so all of these are checked.
constexpr unsigned kRawFlags = (kParseFlags | pugi::parse_doctype | pugi::parse_comments |
                                pugi::parse_pi | pugi::parse_fragment) &
                               ~pugi::parse_escapes;

// The one pass parses as the raw pass does, but with references resolved and as a document
// (its check of the bytes found any text outside the top-level element).
constexpr unsigned kOnePassFlags = (kRawFlags | pugi::parse_escapes) & ~pugi::parse_fragment;

bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.' || c == ':' || (c & 0x80);
}

// True when `text` is UTF-8 of XML characters only; pugixml checks neither.
bool isXmlText(const char *text) {
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    std::size_t left = std::strlen(text);
    while (left > 0) {
        const std::size_t n = zclxml::xmlCharLength(p, left);
        if (n == 0) return false;
        p += n;
        left -= n;
    }
    return true;
}

bool isXmlBlank(const char *text) { return text[std::strspn(text, " \t\r\n")] == '\0'; }

// True when `p` starts one of the five predefined references; `end` ends the text.
inline bool isPredefinedReference(const char *p, const char *end) {
    static constexpr std::string_view predefined[] = {"&lt;", "&gt;", "&amp;", "&quot;", "&apos;"};
    for (const std::string_view reference : predefined)
        if (static_cast<std::size_t>(end - p) >= reference.size() &&
            std::memcmp(p, reference.data(), reference.size()) == 0)
            return true;
    return false;
}

// Checks the reference that the '&' at `p` starts; `end` ends the text.
XmlStatus checkReference(const char *p, const char *end, std::string *why) {
    if (isPredefinedReference(p, end)) return XmlStatus::ok;
    const char *name = p + 1;
    std::size_t length = 0;
    while (name + length < end && name[length] != ';' &&
           (name[length] == '#' || isNameChar(name[length])))
        ++length;
    if (name + length == end || name[length] != ';' || length == 0) {
        *why = "a '&' that starts no reference";
        return XmlStatus::malformed;
    }
    if (name[0] == '#') {
        if (zclxml::characterReference(name, length) != 0) return XmlStatus::ok;
        *why = "a character reference to no allowed character";
        return XmlStatus::malformed;
    }
    *why = "a reference to the undeclared entity &" + std::string(name, length) + ";";
    return XmlStatus::forbidden;
}

// Checks every '&' of raw (unescaped) character data or attribute text.
XmlStatus checkReferences(const char *raw, std::string *why) {
    const char *const end = raw + std::strlen(raw);
    for (const char *p = std::strchr(raw, '&'); p; p = std::strchr(p + 1, '&')) {
        const XmlStatus status = checkReference(p, end, why);
        if (status != XmlStatus::ok) return status;
    }
    return XmlStatus::ok;
}

// One node of the raw pass: its name, text and attributes are XML characters, and every
// reference in its character data or attribute values is allowed.
XmlStatus checkNode(pugi::xml_node node, std::string *why) {
    bool characters = isXmlText(node.name()) && isXmlText(node.value());
    for (pugi::xml_attribute attribute : node.attributes())
        characters = characters && isXmlText(attribute.name()) && isXmlText(attribute.value());
    if (!characters) {
        *why = "a byte that is not UTF-8 of an XML character";
        return XmlStatus::malformed;
    }
    XmlStatus status = XmlStatus::ok;
    if (node.type() == pugi::node_pcdata) status = checkReferences(node.value(), why);
    for (pugi::xml_attribute attribute : node.attributes())
        if (status == XmlStatus::ok) status = checkReferences(attribute.value(), why);
    return status;
}

template <class Enter, class Leave>
void walk(pugi::xml_node root, Enter enter, Leave leave) {
    pugi::xml_node node = root.first_child();
    while (node) {
        enter(node);
        if (pugi::xml_node child = node.first_child()) {
            node = child;
            continue;
        }
        for (;;) {
            leave(node);
            if (pugi::xml_node next = node.next_sibling()) {
                node = next;
                break;
            }
            node = node.parent();
            if (node == root) return;
        }
    }
}

// Why pugixml could not parse the text: a declaration it does not take is forbidden, all
// else malformed.
XmlStatus parseFailure(const pugi::xml_parse_result &parsed, const char *text, std::size_t length,
                       std::string *why) {
    const std::string_view whole(text, length);
    if (parsed.status == pugi::status_bad_doctype ||
        whole.find("<!DOCTYPE") != std::string_view::npos ||
        whole.find("<!ENTITY") != std::string_view::npos) {
        *why = "a document type or entity declaration";
        return XmlStatus::forbidden;
    }
    *why = std::string(parsed.description()) + " at offset " + std::to_string(parsed.offset);
    return XmlStatus::malformed;
}

// The top level of a document parsed as a fragment: one element, no DOCTYPE, no text.
XmlStatus checkTopLevel(const pugi::xml_document &doc, std::string *why) {
    int elements = 0;
    for (pugi::xml_node top : doc.children()) {
        if (top.type() == pugi::node_doctype) {
            *why = "a document type declaration";
            return XmlStatus::forbidden;
        }
        if (top.type() == pugi::node_element) ++elements;
        const bool strayText = top.type() == pugi::node_cdata ||
                               (top.type() == pugi::node_pcdata && !isXmlBlank(top.value()));
        if (strayText) {
            *why = "text outside the top-level element";
            return XmlStatus::malformed;
        }
    }
    if (elements != 1) {
        *why = elements ? "more than one top-level element" : "no element";
        return XmlStatus::malformed;
    }
    return XmlStatus::ok;
}

// The raw pass: one element, no DOCTYPE, every reference checked.
XmlStatus checkRaw(const char *text, std::size_t length, std::string *why) {
    pugi::xml_document raw;
    const pugi::xml_parse_result parsed = raw.load_buffer(text, length, kRawFlags);
    if (parsed.status == pugi::status_out_of_memory) throw std::bad_alloc();
    if (!parsed) return parseFailure(parsed, text, length, why);
    XmlStatus status = checkTopLevel(raw, why);
    if (status != XmlStatus::ok) return status;
    walk(
        raw,
        [&](pugi::xml_node node) {
            if (status != XmlStatus::ok) return;
            status = checkNode(node, why);
        },
        [](pugi::xml_node) {});
    return status;
}

bool startsWith(const char *p, const char *end, const char *prefix) {
    const std::size_t n = std::strlen(prefix);
    return static_cast<std::size_t>(end - p) >= n && std::memcmp(p, prefix, n) == 0;
}

// True when pugixml reads the text as UTF-8: no byte order mark but UTF-8's, no UTF-16 or
// UTF-32 first characters, and an XML declaration that names no other encoding.
bool isPlainUtf8(const char *text, std::size_t length) {
    const char *p = text, *end = text + length;
    if (startsWith(p, end, "\xEF\xBB\xBF")) p += 3;
    if (p == end || *p == '\0' || *p == '\xFE' || *p == '\xFF' || (p + 1 < end && p[1] == '\0'))
        return false;
    if (!startsWith(p, end, "<?xml")) return true;
    const std::string_view declaration(p, static_cast<std::size_t>(end - p));
    const std::string_view head = declaration.substr(0, declaration.find("?>"));
    const std::size_t at = head.find("encoding");
    if (at == std::string_view::npos) return true;
    const std::size_t quote = head.find_first_of("\"'", at);
    if (quote == std::string_view::npos) return false;
    const std::string_view name = head.substr(quote + 1, 5);
    return name.size() == 5 && (name[0] | 0x20) == 'u' && (name[1] | 0x20) == 't' &&
           (name[2] | 0x20) == 'f' && name[3] == '-' && name[4] == '8' && head.size() > quote + 6 &&
           head[quote + 6] == head[quote];
}

// The end of the markup at `p` that runs to `close` (past it), or `end`.
const char *skipPast(const char *p, const char *end, const char *close) {
    const std::string_view rest(p, static_cast<std::size_t>(end - p));
    const std::size_t at = rest.find(close);
    return at == std::string_view::npos ? end : p + at + std::strlen(close);
}

// True for the bytes the one pass looks at: all but the printable ASCII of plain text.
bool isNotable(unsigned char c) {
    return c < 0x20 || c >= 0x80 || c == '<' || c == '>' || c == '&' || c == '"' || c == '\'';
}

// The one pass over a UTF-8 text: every byte part of an XML character, every reference
// in character data and attribute values allowed, no DOCTYPE, no text outside the
// top-level element. Comments, CDATA sections and processing instructions hold no
// references; a tag's quoted values do.
XmlStatus checkBytes(const char *text, const char *end, std::string *why) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(text);
    const char *markupEnd = text;  // inside a comment, CDATA section or instruction before it
    char quote = 0;                // the quote of an attribute value the scan is in
    enum class Tag { kNone, kStart, kEnd, kOther } tag = Tag::kNone;
    long depth = 0;                                                           // elements open
    const char *p = startsWith(text, end, "\xEF\xBB\xBF") ? text + 3 : text;  // the BOM
    while (p < end) {
        if (depth > 0 || tag != Tag::kNone || p < markupEnd)
            while (p < end && !isNotable(static_cast<unsigned char>(*p))) ++p;
        if (p == end) break;
        const unsigned char c = bytes[p - text];
        const bool topLevel = depth <= 0 && tag == Tag::kNone && p >= markupEnd;
        if (topLevel && c != '<' && c != ' ' && c != '\t' && c != '\r' && c != '\n' && c >= 0x20) {
            *why = "text outside the top-level element";
            return XmlStatus::malformed;
        }
        if (c >= 0x80 || c < 0x20) {
            const std::size_t n =
                zclxml::xmlCharLength(bytes + (p - text), static_cast<std::size_t>(end - p));
            if (n == 0) {
                *why = "a byte that is not UTF-8 of an XML character";
                return XmlStatus::malformed;
            }
            p += n;
            continue;
        }
        if (p < markupEnd) {
            ++p;
            continue;
        }
        if (c == '&' && (tag == Tag::kNone || quote)) {
            const XmlStatus status = checkReference(p, end, why);
            if (status != XmlStatus::ok) return status;
        } else if (tag != Tag::kNone) {
            if (quote) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = static_cast<char>(c);
            } else if (c == '>') {
                if (tag == Tag::kEnd) --depth;
                if (tag == Tag::kStart && p[-1] != '/') ++depth;
                tag = Tag::kNone;
            }
        } else if (c == '<') {
            if (startsWith(p, end, "<!--")) {
                markupEnd = skipPast(p + 4, end, "-->");
            } else if (startsWith(p, end, "<![CDATA[")) {
                if (topLevel) {
                    *why = "text outside the top-level element";
                    return XmlStatus::malformed;
                }
                markupEnd = skipPast(p + 9, end, "]]>");
            } else if (startsWith(p, end, "<?")) {
                markupEnd = skipPast(p + 2, end, "?>");
            } else if (startsWith(p, end, "<!DOCTYPE")) {
                *why = "a document type declaration";
                return XmlStatus::forbidden;
            } else {
                tag = startsWith(p, end, "</")   ? Tag::kEnd
                      : startsWith(p, end, "<!") ? Tag::kOther
                                                 : Tag::kStart;
            }
        }
        ++p;
    }
    return XmlStatus::ok;
}

// True for the bytes the screen looks at: '&', and all but printable ASCII.
bool isScreenedByte(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return c == '&' || byte < 0x20 || byte >= 0x80;
}

// The length of the character or reference start ('&', then 1) at `p`, a byte the screen
// looks at; 0 when it is no XML character or no allowed reference starts there.
std::size_t screenedLength(const char *p, const char *end, std::string *why) {
    if (*p == '&')
        return isPredefinedReference(p, end) || checkReference(p, end, why) == XmlStatus::ok;
    return zclxml::xmlCharLength(reinterpret_cast<const unsigned char *>(p),
                                 static_cast<std::size_t>(end - p));
}

#ifdef __SSE2__
// Screens the bytes of the block of sixteen at `p` that `hits` marks, but for the first
// `*skip` (which a character before the block holds): false when one fails; `*skip` then
// the bytes of the next block that a character of this one holds.
bool screenBlock(const char *p, const char *end, unsigned hits, std::size_t *skip,
                 std::string *why) {
    hits &= ~0u << *skip;
    *skip = 0;
    while (hits != 0) {
        const char *at = p + __builtin_ctz(hits);
        const std::size_t n = screenedLength(at, end, why);
        if (n == 0) return false;
        const std::size_t past = static_cast<std::size_t>(at - p) + n;
        if (past > 16) {
            *skip = past - 16;
            return true;
        }
        hits &= ~0u << past;
    }
    return true;
}
#endif

// Copies the text into `buffer` and screens it on the way: true when every byte is part
// of an XML character and every '&' starts an allowed reference, wherever it stands (then
// only the markup decides the text's verdict). Sixteen bytes at a time where the processor
// offers it, read once for both.
bool copyScreened(const char *text, std::size_t length, char *buffer) {
    const char *p = text, *const end = text + length;
    std::string why;
    std::size_t skip = 0;
#ifdef __SSE2__
    const __m128i amp = _mm_set1_epi8('&'), space = _mm_set1_epi8(0x20);
    for (; end - p >= 16; p += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(buffer + (p - text)), bytes);
        // Compared as signed, bytes above 0x7F are below 0x20 too.
        const auto hits = static_cast<unsigned>(_mm_movemask_epi8(
            _mm_or_si128(_mm_cmpeq_epi8(bytes, amp), _mm_cmplt_epi8(bytes, space))));
        // A block that a character before it runs into has marks: its continuation bytes.
        if (hits != 0 && !screenBlock(p, end, hits, &skip, &why)) return false;
    }
#endif
    std::memcpy(buffer + (p - text), p, static_cast<std::size_t>(end - p));
    for (p += skip; p < end;) {
        if (!isScreenedByte(*p)) {
            ++p;
            continue;
        }
        const std::size_t n = screenedLength(p, end, &why);
        if (n == 0) return false;
        p += n;
    }
    return true;
}

// True when a screened text, parsed in place from `buffer` as a fragment, holds one
// element beside comments, instructions and text that is blank as sent (no reference
// made it blank); that text is dropped, as a document parse drops it.
bool hasPlainTopLevel(pugi::xml_document &doc, const char *buffer, const char *text,
                      std::size_t length) {
    int elements = 0;
    for (pugi::xml_node top = doc.first_child(); top;) {
        const pugi::xml_node next = top.next_sibling();
        const pugi::xml_node_type type = top.type();
        if (type == pugi::node_element) ++elements;
        if (type == pugi::node_doctype || type == pugi::node_cdata) return false;
        if (type == pugi::node_pcdata) {
            const std::string_view sent(text + (top.value() - buffer),
                                        length - static_cast<std::size_t>(top.value() - buffer));
            const std::string_view run = sent.substr(0, sent.find('<'));
            if (!isXmlBlank(top.value()) || run.find('&') != std::string_view::npos) return false;
            doc.remove_child(top);
        }
        top = next;
    }
    return elements == 1;
}

// The quick way of a UTF-8 text: the screen of its copy, one parse of the copy in place
// and a look at the top level. True when the text is loaded; false (and `doc` empty) when the full
// pass has to decide.
bool loadScreened(pugi::xml_document &doc, const char *text, std::size_t length) {
    // A fragment may end in a stray '<' after text, which a document may not.
    if (length == 0 || text[length - 1] == '<') return false;
    // Terminated, as pugixml's own copy is: an in-place fragment loses its last character
    // otherwise.
    auto *buffer = static_cast<char *>(pugi::get_memory_allocation_function()(length + 1));
    if (!buffer) throw std::bad_alloc();
    if (!copyScreened(text, length, buffer)) {
        pugi::get_memory_deallocation_function()(buffer);
        return false;
    }
    buffer[length] = '\0';
    const pugi::xml_parse_result parsed =
        doc.load_buffer_inplace_own(buffer, length + 1, kOnePassFlags | pugi::parse_fragment);
    if (parsed.status == pugi::status_out_of_memory) throw std::bad_alloc();
    if (parsed && hasPlainTopLevel(doc, buffer, text, length)) return true;
    doc.reset();
    return false;
}

}  // namespace

XmlStatus loadXmlTwoPasses(pugi::xml_document &doc, const char *text, std::size_t length,
                           std::string *why) {
    const XmlStatus status = checkRaw(text, length, why);
    if (status != XmlStatus::ok) return status;
    const pugi::xml_parse_result parsed = doc.load_buffer(text, length, kParseFlags);
    if (parsed.status == pugi::status_out_of_memory) throw std::bad_alloc();
    if (!parsed) {
        *why = "not well-formed";
        return XmlStatus::malformed;
    }
    return XmlStatus::ok;
}

XmlStatus loadXml(pugi::xml_document &doc, const char *text, std::size_t length, std::string *why) {
    if (isPlainUtf8(text, length) && loadScreened(doc, text, length)) return XmlStatus::ok;
    return loadXmlFullPass(doc, text, length, why);
}

XmlStatus loadXmlFullPass(pugi::xml_document &doc, const char *text, std::size_t length,
                          std::string *why) {
    if (!isPlainUtf8(text, length)) return loadXmlTwoPasses(doc, text, length, why);
    XmlStatus status = checkBytes(text, text + length, why);
    if (status != XmlStatus::ok) return status;
    const pugi::xml_parse_result parsed = doc.load_buffer(text, length, kOnePassFlags);
    if (parsed.status == pugi::status_out_of_memory) throw std::bad_alloc();
    if (!parsed) return parseFailure(parsed, text, length, why);
    status = checkTopLevel(doc, why);
    if (status != XmlStatus::ok) doc.reset();
    return status;
}

bool isNamed(pugi::xml_node node, const char *name) {
    if (node.type() != pugi::node_element) return false;
    const char *full = node.name();
    if (std::strcmp(full, name) == 0) return true;  // no prefix, the usual form
    const char *colon = std::strrchr(full, ':');
    return colon && std::strcmp(colon + 1, name) == 0;
}

pugi::xml_node childNamed(pugi::xml_node parent, const char *name) {
    for (pugi::xml_node child : parent.children())
        if (isNamed(child, name)) return child;
    return pugi::xml_node();
}

std::string innerText(pugi::xml_node element) {
    std::string text;
    walk(
        element,
        [&](pugi::xml_node node) {
            if (node.type() == pugi::node_element) {
                text.append("<").append(node.name()).append(">");
            } else if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) {
                text.append(node.value());
            }
        },
        [&](pugi::xml_node node) {
            if (node.type() == pugi::node_element)
                text.append("</").append(node.name()).append(">");
        });
    return text;
}

}  // namespace zclhost
