// xml.cpp - fuzz target: the guarded XML loading of the response parsers and catalogs.
// Its one pass over a UTF-8 text must agree with the two-pass check it stands in for:
// both accept or both refuse, and what both accept is the same element. The one pass also
// checks the bytes the two passes never see as a node's (the XML declaration's): a UTF-8
// text with a byte that is not UTF-8 of an XML character anywhere is refused. And loadXml
// with its screen gives what its full pass gives: the same verdict, reason and document.
#include <sstream>

#include "fuzzcheck.h"
#include "zclhostint.h"
#include "zclxmlchar.h"

namespace {

bool allXmlCharacters(const uint8_t *data, size_t size) {
    for (size_t n = 0; size > 0; data += n, size -= n)
        if ((n = zclxml::xmlCharLength(data, size)) == 0) return false;
    return true;
}

// The element as names, attributes and text, without comments and instructions (the one
// pass keeps them as nodes, the second of the two passes drops them).
void canonical(pugi::xml_node element, std::string *out) {
    out->append("<").append(element.name());
    for (pugi::xml_attribute attribute : element.attributes())
        out->append(" ").append(attribute.name()).append("=").append(attribute.value());
    out->append(">");
    for (pugi::xml_node child : element.children()) {
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
            out->append(child.value());
        } else if (child.type() == pugi::node_element) {
            canonical(child, out);
        }
    }
    out->append("</>");
}

// The whole document as saved, its top-level nodes included.
std::string saved(const pugi::xml_document &doc) {
    std::ostringstream out;
    doc.save(out, "", pugi::format_raw | pugi::format_no_declaration);
    for (pugi::xml_node top : doc.children()) out << '|' << top.type();
    return out.str();
}

std::string printed(const pugi::xml_document &doc) {
    std::string out;
    canonical(doc.document_element(), &out);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *text = reinterpret_cast<const char *>(data);
    pugi::xml_document once, twice;
    std::string why, twoPassWhy;
    const zclhost::XmlStatus status = zclhost::loadXml(once, text, size, &why);
    const zclhost::XmlStatus reference = zclhost::loadXmlTwoPasses(twice, text, size, &twoPassWhy);
    pugi::xml_document full;
    std::string fullWhy;
    const zclhost::XmlStatus byBytes = zclhost::loadXmlFullPass(full, text, size, &fullWhy);
    FUZZ_CHECK(status == byBytes && why == fullWhy);
    FUZZ_CHECK(saved(once) == saved(full));
    const bool characters = allXmlCharacters(data, size);
    // Such a UTF-8 text is refused; a text in another encoding is loaded by the two passes
    // themselves.
    if (!characters) FUZZ_CHECK(status != zclhost::XmlStatus::ok || status == reference);
    if (characters && (status == zclhost::XmlStatus::ok) != (reference == zclhost::XmlStatus::ok)) {
        std::fprintf(stderr, "one pass: %s; two passes: %s\n", why.c_str(), twoPassWhy.c_str());
        FUZZ_CHECK(!"the one pass and the two passes disagree");
    }
    if (status != zclhost::XmlStatus::ok) {
        FUZZ_CHECK(!why.empty());
        return 0;
    }
    FUZZ_CHECK(printed(once) == printed(twice));
    return 0;
}
