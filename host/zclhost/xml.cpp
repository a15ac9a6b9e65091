// xml.cpp - guarded XML loading shared by the response parsers and the catalogs.
//
// pugixml never expands custom entities, but it keeps an unknown reference such as
// "&foo;" as literal text, turns "&#0;" into a NUL that silently ends the value, passes
// bytes that are not UTF-8 of XML characters, and skips text outside the top-level
// element. So a text is first parsed raw (references untouched, DOCTYPE, comments and
// top-level text kept as nodes) and every node checked; only a text that passes is parsed
// again with references resolved.
//
//   pugi::xml_document doc;
//   std::string why;
//   if (zclhost::loadXml(doc, text, length, &why) != zclhost::XmlStatus::ok) ...
// loadXml throws std::bad_alloc when memory runs out.
#include <cstring>
#include <new>
#include <string_view>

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

// Checks every '&' of raw (unescaped) character data or attribute text.
XmlStatus checkReferences(const char *raw, std::string *why) {
    static const char *const predefined[] = {"lt", "gt", "amp", "apos", "quot"};
    for (const char *p = std::strchr(raw, '&'); p; p = std::strchr(p + 1, '&')) {
        const char *name = p + 1;
        std::size_t length = 0;
        while (name[length] && name[length] != ';' &&
               (name[length] == '#' || isNameChar(name[length])))
            ++length;
        if (name[length] != ';' || length == 0) {
            *why = "a '&' that starts no reference";
            return XmlStatus::malformed;
        }
        if (name[0] == '#') {
            if (zclxml::characterReference(name, length) != 0) continue;
            *why = "a character reference to no allowed character";
            return XmlStatus::malformed;
        }
        bool known = false;
        for (const char *entity : predefined)
            known =
                known || (std::strlen(entity) == length && std::memcmp(entity, name, length) == 0);
        if (!known) {
            *why = "a reference to the undeclared entity &" + std::string(name, length) + ";";
            return XmlStatus::forbidden;
        }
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

// The raw pass: one element, no DOCTYPE, every reference checked.
XmlStatus checkRaw(const char *text, std::size_t length, std::string *why) {
    pugi::xml_document raw;
    const pugi::xml_parse_result parsed = raw.load_buffer(text, length, kRawFlags);
    if (parsed.status == pugi::status_out_of_memory) throw std::bad_alloc();
    if (!parsed) {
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
    int elements = 0;
    for (pugi::xml_node top : raw.children()) {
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
    XmlStatus status = XmlStatus::ok;
    walk(
        raw,
        [&](pugi::xml_node node) {
            if (status != XmlStatus::ok) return;
            status = checkNode(node, why);
        },
        [](pugi::xml_node) {});
    return status;
}

}  // namespace

XmlStatus loadXml(pugi::xml_document &doc, const char *text, std::size_t length, std::string *why) {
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

bool isNamed(pugi::xml_node node, const char *name) {
    if (node.type() != pugi::node_element) return false;
    const char *full = node.name();
    const char *colon = std::strrchr(full, ':');
    return std::strcmp(colon ? colon + 1 : full, name) == 0;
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
