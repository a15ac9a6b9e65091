// zclwire.cpp - the SOAP envelope and fault of zclwire.h, on pugixml.
#include "zclwire.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pugixml.hpp>

#include "zclxmlchar.h"

namespace zclwire {
namespace {

// Each row has room for four letters and the terminating null that the comparison in
// referenceLength relies on, so a longer name needs a wider array.
constexpr char kPredefined[][5] = {"lt", "gt", "amp", "quot", "apos"};

// The length of the reference starting at text[at] ('&' ... ';'), or 0 when none starts
// there: one of the five predefined entities or a character reference of an XML char.
std::size_t referenceLength(const std::string &text, std::size_t at) {
    const std::size_t end = text.find(';', at + 1);
    // At most 11 characters may stand between '&' and ';', enough for the longest plain forms such
    // as "&#x10FFFF;". A bare '&' with an unrelated ';' much further on is turned away before
    // anything is copied.
    if (end == std::string::npos || end - at > 12) return 0;
    const std::string body = text.substr(at + 1, end - at - 1);
    for (const char *name : kPredefined)
        if (body == name) return end - at + 1;
    // The returned length counts both '&' and ';': for "&lt;" at 0, end is 3, the body is "lt" and
    // the result is 4. A zero from characterReference means the body names no character, and the
    // '&' is then escaped as plain text.
    return zclxml::characterReference(body.data(), body.size()) != 0 ? end - at + 1 : 0;
}

// References already in the text pass through unchanged, so "a<b & &lt;" becomes "a&lt;b &amp;
// &lt;", and escaping the result again changes nothing.
std::string escapeText(const std::string &text) {
    std::string out;
    out.reserve(text.size() + 16);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '<') {
            out += "&lt;";
        } else if (c == '>') {
            out += "&gt;";
        } else if (c == '&') {
            const std::size_t length = referenceLength(text, i);
            if (length == 0) {
                out += "&amp;";
            } else {
                out.append(text, i, length);
                // The loop's own ++i steps over the last character, so only length - 1 is added
                // here: 3 for "&lt;".
                i += length - 1;
            }
        } else {
            out += c;
        }
    }
    return out;
}

// The local part of an element name.
const char *localName(const pugi::xml_node &node) {
    const char *name = node.name();
    const char *colon = std::strrchr(name, ':');
    return colon ? colon + 1 : name;
}

// The namespace URI in force for the prefix of `node`'s name.
std::string namespaceOf(const pugi::xml_node &node) {
    const std::string name = node.name();
    const std::size_t colon = name.find(':');
    const std::string attribute =
        colon == std::string::npos ? "xmlns" : "xmlns:" + name.substr(0, colon);
    // The search starts at the node itself and goes outwards, so the nearest declaration wins, as
    // XML scoping demands. An undeclared prefix ends in the empty string, which equals neither
    // namespace of the protocol.
    for (pugi::xml_node n = node; n; n = n.parent()) {
        const pugi::xml_attribute a = n.attribute(attribute.c_str());
        if (a) return a.value();
    }
    return "";
}

// Matching goes by namespace URI and local name, so a peer may bind any prefix, or the default
// namespace, to SOAP.
bool isSoap(const pugi::xml_node &node, const char *local) {
    return std::strcmp(localName(node), local) == 0 && namespaceOf(node) == kSoapNamespace;
}

// The only element child of `node`, or null when it has none or more than one.
pugi::xml_node onlyElement(const pugi::xml_node &node) {
    // Text and comments between elements are skipped. A null node has no children and gives null
    // again, which lets readFault chain calls without checking each one.
    pugi::xml_node found;
    for (pugi::xml_node child : node.children()) {
        if (child.type() != pugi::node_element) continue;
        if (found) return pugi::xml_node();
        found = child;
    }
    return found;
}

// The Body of a SOAP 1.2 envelope, or null.
pugi::xml_node bodyOf(const pugi::xml_document &document) {
    const pugi::xml_node envelope = document.document_element();
    if (!envelope || !isSoap(envelope, "Envelope")) return pugi::xml_node();
    // Elements before the Body, such as a Header, are passed over, and the first Body found is
    // taken.
    for (pugi::xml_node child : envelope.children()) {
        if (child.type() == pugi::node_element && isSoap(child, "Body")) return child;
    }
    return pugi::xml_node();
}

std::string hex(int status) {
    char text[16];
    // Ten characters and the null fit in the buffer. The cast prints a negative status as its bit
    // pattern, -1 as 0xFFFFFFFF, and readFault turns that back into an int.
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
    return text;
}

}  // namespace

// The envelope is put together as a string because pugixml would escape each '&' on writing and
// turn a "&lt;" of the request into "&amp;lt;". No white space may be added around the request,
// since the reader would take it as part of the text.
std::string requestEnvelope(const std::string &request) {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
        "<env:Envelope xmlns:env=\"";
    out += kSoapNamespace;
    out += "\"><env:Body><zcl:request xmlns:zcl=\"";
    out += kRequestNamespace;
    out += "\">";
    out += escapeText(request);
    out += "</zcl:request></env:Body></env:Envelope>";
    return out;
}

// On success only *request is written, on failure only *why. An empty request element is accepted
// and gives an empty string.
bool readRequestEnvelope(const std::string &envelope, std::string *request, std::string *why) {
    pugi::xml_document document;
    // No escapes, no line-end normalisation, white space kept: the content is handed on
    // as it came.
    const unsigned flags = pugi::parse_minimal | pugi::parse_ws_pcdata;
    const pugi::xml_parse_result parsed =
        document.load_buffer(envelope.data(), envelope.size(), flags, pugi::encoding_utf8);
    if (!parsed) {
        *why = std::string("the envelope is not well-formed XML: ") + parsed.description();
        return false;
    }
    const pugi::xml_node body = bodyOf(document);
    if (!body) {
        *why = "the document is not a SOAP 1.2 envelope with a Body";
        return false;
    }
    const pugi::xml_node element = onlyElement(body);
    if (!element || std::strcmp(localName(element), "request") != 0 ||
        namespaceOf(element) != kRequestNamespace) {
        *why = std::string("the Body does not hold one request element of ") + kRequestNamespace;
        return false;
    }
    std::string text;
    for (pugi::xml_node child : element.children()) {
        // A nested element, for example, is refused here rather than dropped, because the request
        // would otherwise be run with a piece missing.
        if (child.type() != pugi::node_pcdata) {
            *why = "the request element holds something else than text";
            return false;
        }
        // The parser can deliver the content as several text nodes, so they are joined in document
        // order.
        text += child.value();
    }
    *request = std::move(text);
    return true;
}

std::string faultEnvelope(const Fault &fault) {
    pugi::xml_document document;
    pugi::xml_node envelope = document.append_child("env:Envelope");
    envelope.append_attribute("xmlns:env") = kSoapNamespace;
    envelope.append_attribute("xmlns:zcl") = kRequestNamespace;
    pugi::xml_node f = envelope.append_child("env:Body").append_child("env:Fault");
    f.append_child("env:Code")
        .append_child("env:Value")
        .text()
        .set(fault.sender ? "env:Sender" : "env:Receiver");
    pugi::xml_node text = f.append_child("env:Reason").append_child("env:Text");
    text.append_attribute("xml:lang") = "en";
    // Unlike the request, the reason is plain text: pugixml escapes it on saving and readFault
    // decodes it, so it may hold '<' or '&'.
    text.text().set(fault.reason.c_str());
    f.append_child("env:Detail").append_child("zcl:status").text().set(hex(fault.status).c_str());
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    struct Writer : pugi::xml_writer {
        std::string *out;
        // pugixml may hand over the document in several chunks, so each one is appended after the
        // declaration already in the string.
        void write(const void *data, std::size_t size) override {
            out->append(static_cast<const char *>(data), size);
        }
    } writer;
    writer.out = &out;
    // Raw format adds no indentation, and the library's own declaration is suppressed because the
    // string already starts with one.
    document.save(writer, "", pugi::format_raw | pugi::format_no_declaration);
    return out;
}

bool readFault(const std::string &text, Fault *fault) {
    pugi::xml_document document;
    if (!document.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8))
        return false;
    const pugi::xml_node body = bodyOf(document);
    const pugi::xml_node f = body ? onlyElement(body) : pugi::xml_node();
    if (!f || !isSoap(f, "Fault")) return false;
    // Parts are collected in a local, so *fault stays untouched when false is returned. A missing
    // part keeps its default: receiver, status 0, empty reason.
    Fault out;
    for (pugi::xml_node part : f.children()) {
        if (isSoap(part, "Code")) {
            const std::string value = onlyElement(part).text().get();
            // Only the end is compared because the prefix is the peer's choice: "env:Sender" and
            // "s:Sender" both count. The size test keeps the subtraction from wrapping around.
            out.sender = value.size() >= 6 && value.compare(value.size() - 6, 6, "Sender") == 0;
        } else if (isSoap(part, "Reason")) {
            out.reason = onlyElement(part).text().get();
        } else if (isSoap(part, "Detail")) {
            const pugi::xml_node status = onlyElement(part);
            // Base 16 accepts the "0x" that hex() writes, and an empty text gives 0.
            out.status = static_cast<int>(std::strtoul(status.text().get(), nullptr, 16));
        }
    }
    *fault = std::move(out);
    return true;
}

bool isLoopbackHost(const std::string &host) {
    if (host == "localhost" || host == "::1" || host == "[::1]") return true;
    // 127.0.0.0/8 in dotted form: four numbers 0-255, the first 127.
    unsigned parts[4];
    char tail;
    if (std::sscanf(host.c_str(), "%u.%u.%u.%u%c", &parts[0], &parts[1], &parts[2], &parts[3],
                    &tail) != 4)
        return false;
    for (unsigned part : parts)
        if (part > 255) return false;
    return parts[0] == 127 && host.find_first_not_of("0123456789.") == std::string::npos;
}

}  // namespace zclwire
