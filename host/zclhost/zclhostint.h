// zclhostint.h - what the units of libzclhost.so share; nothing here is exported.
//
//   xml.cpp      loadXml (guarded XML loading), innerText, isNamed, walkSubtree
//   trace.cpp    tracePrintf (a trace line of a known level, for the host's own lines)
//   catalog.cpp  parseCatalog, catalogFor (parsed catalogs, cached per process)
#ifndef ZCLHOSTINT_H
#define ZCLHOSTINT_H

#include <cstdarg>
#include <cstddef>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "zclhost.h"

namespace zclhost {

// ---- XML -------------------------------------------------------------------------------

enum class XmlStatus { ok, malformed, forbidden };

// Loads `text` into `doc` with character data unescaped. Refuses (forbidden) a DOCTYPE, an
// entity declaration and any entity reference but the five predefined ones and character
// references; refuses (malformed) text that is not one well-formed element, that holds a
// character reference to a character XML does not allow, or a byte that is not UTF-8 of an
// XML character. `why` gets a short reason.
XmlStatus loadXml(pugi::xml_document &doc, const char *text, std::size_t length, std::string *why);
// loadXml without its screen: the full pass over a UTF-8 text's bytes, which decides a text
// the screen does not pass. The same verdict, reason and document; fuzz/xml.cpp compares.
XmlStatus loadXmlFullPass(pugi::xml_document &doc, const char *text, std::size_t length,
                          std::string *why);
// The same verdict and document by a raw parse whose nodes are checked, then a second
// parse: loadXml's way for a text that is not UTF-8, and the reference its one pass over
// a UTF-8 text is compared with (fuzz/xml.cpp).
XmlStatus loadXmlTwoPasses(pugi::xml_document &doc, const char *text, std::size_t length,
                           std::string *why);

// True when the element's name, without any namespace prefix, is `name` (which has none).
bool isNamed(pugi::xml_node node, const char *name);

// First element child of `parent` named `name` (prefix ignored), or an empty node.
pugi::xml_node childNamed(pugi::xml_node parent, const char *name);

// The element's content as text: character data as it reads, child elements written back
// as "<name>" + content + "</name>" (attributes dropped). Iterative: nesting depth does
// not grow the stack. May throw std::bad_alloc.
std::string innerText(pugi::xml_node element);

// ---- Trace -----------------------------------------------------------------------------

// Writes one trace line of the given level (TRC1_DETAIL or TRC1_ERROR) through `block`
// when that level is on, reading the block's cached flags while they are current.
void tracePrintf(TRC1_Block *block, int line, unsigned level, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// A trace line of the host itself, with a block of its own per call site.
#define ZCLHOST_TRACE(level, ...)                                               \
    do {                                                                        \
        static TRC1_Block zclhostBlock_ = {0u, 0u, __func__, __FILE__};         \
        ::zclhost::tracePrintf(&zclhostBlock_, __LINE__, (level), __VA_ARGS__); \
    } while (0)
#define ZCLHOST_ERROR(...) ZCLHOST_TRACE(TRC1_ERROR, __VA_ARGS__)
#define ZCLHOST_DETAIL(...) ZCLHOST_TRACE(TRC1_DETAIL, __VA_ARGS__)

// ---- Catalogs --------------------------------------------------------------------------

struct CatalogMessage {
    std::string id;       // the message ID shown on the line, e.g. "ZCLCS005E"
    std::string key;      // the key a message code names, e.g. "005E" ("" if none)
    char selector = 'S';  // the selector letter of the code, 'S' unless the entry says
    std::string text;     // with placeholders {1} to {9}
};

struct Catalog {
    std::vector<CatalogMessage> messages;
    const CatalogMessage *byId(const std::string &id) const;
    const CatalogMessage *byKey(const std::string &key, char selector) const;
};

// Reads the text of a catalog file into `*catalog`; false (and `why` set) when it is not a
// catalog. May throw std::bad_alloc.
bool parseCatalog(const std::string &content, Catalog *catalog, std::string *why);

// The parsed catalog `catalogFile` of zclCatalogDir(), loaded once per process and path;
// null (and `why` set) when the name is refused or the file cannot be read or parsed.
const Catalog *catalogFor(const char *catalogFile, std::string *why);

// ---- secrets ---------------------------------------------------------------------------

// A trace line with every secret of zclAddSecret that stands between delimiters (or at
// an end) replaced by zclrules::kMaskedValue.
std::string masked(std::string text);
// A message parameter shown as zclrules::kMaskedValue when it is a secret, or as
// KEY=kMaskedValue when it is KEY=a secret; otherwise as it is.
std::string maskedField(std::string field);

}  // namespace zclhost

#endif
