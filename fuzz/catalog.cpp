// catalog.cpp - fuzz target: the catalog loader's parse of a catalog file, then lookups
// by ID and by key in what it read.
#include "fuzzcheck.h"
#include "zclhostint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string content(reinterpret_cast<const char *>(data), size);
    zclhost::Catalog catalog;
    std::string why;
    if (!zclhost::parseCatalog(content, &catalog, &why)) {
        FUZZ_CHECK(!why.empty());
        FUZZ_CHECK(catalog.messages.empty());
        return 0;
    }
    for (const zclhost::CatalogMessage &message : catalog.messages) {
        FUZZ_CHECK(!message.id.empty());
        FUZZ_CHECK(catalog.byId(message.id) != nullptr);
        if (!message.key.empty())
            FUZZ_CHECK(catalog.byKey(message.key, message.selector) != nullptr);
        // A message is one line.
        FUZZ_CHECK(message.text.find_first_of("\r\n") == std::string::npos);
    }
    return 0;
}
