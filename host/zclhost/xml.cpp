// xml.cpp - guarded XML loading shared by the response parsers and the catalogs.
//
// pugixml never expands custom entities, but it keeps an unknown reference such as
// "&foo;" as literal text, and it turns "&#0;" into a NUL that silently ends the value.
// So a text is first parsed raw (references untouched, DOCTYPE kept as a node) and every
// reference checked; only a text that passes is parsed again with references resolved.
//
//   pugi::xml_document doc;
//   std::string why;
//   if (zclhost::loadXml(doc, text, length, &why) != zclhost::XmlStatus::ok) ...
// loadXml throws std::bad_alloc when memory runs out.
#include <cstring>
#include <new>
#include <string_view>

#include "zclhostint.h"

namespace zclhost {
namespace {

// Elements keep whitespace-only character data so that a value of blanks survives.
constexpr unsigned kParseFlags = pugi::parse_default | pugi::parse_ws_pcdata;
constexpr unsigned kRawFlags = (kParseFlags | pugi::parse_doctype) & ~pugi::parse_escapes;

bool isAllowedChar(unsigned long c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.' || c == ':' || (c & 0x80);
}

// "#65", "#x41": a character reference to a character XML allows.
bool isGoodCharRef(const char *name, std::size_t length) {
    if (length < 2 || name[0] != '#') return false;
    const bool hex = name[1] == 'x';
    std::size_t i = hex ? 2 : 1;
    if (i == length) return false;
    unsigned long value = 0;
    for (; i < length; ++i) {
        const char c = name[i];
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (hex && c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (hex && c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return false;
        }
        value = value * (hex ? 16 : 10) + digit;
        if (value > 0x10FFFF) return false;
    }
    return isAllowedChar(value);
}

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
            if (isGoodCharRef(name, length)) continue;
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
            if (node.type() == pugi::node_pcdata) status = checkReferences(node.value(), why);
            for (pugi::xml_attribute attribute : node.attributes())
                if (status == XmlStatus::ok) status = checkReferences(attribute.value(), why);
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
