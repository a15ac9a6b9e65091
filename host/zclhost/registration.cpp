// registration.cpp - command registration: wrxcnmnt keeps the contents records of the
// command libraries, zclFindCommand finds a command entry by name across them.
//
//   cnt1entd();                                  // the library calls wrxcnmnt(&contents, 0)
//   CNT1_CommandFunction run = zclFindCommand("configuresystem");
//
// Records are kept by address and only read: they live in the loaded library, which must
// stay loaded until zclClearRegistrations. Entry names are fixed fields that need not end
// in a NUL, so they are compared within their 36 bytes.
#include <cstring>
#include <vector>

#include "zclhostext.h"

const CNT1_Header wrxcnt1h = {1u};

namespace {

std::vector<const CNT1_Contents *> &registered() {
    static auto *records = new std::vector<const CNT1_Contents *>();  // to the process end
    return *records;
}

bool nameIs(const CNT1_Entry &entry, const char *name) {
    const std::size_t length = std::strlen(name);
    return length <= sizeof entry.name && strnlen(entry.name, sizeof entry.name) == length &&
           std::memcmp(entry.name, name, length) == 0;
}

}  // namespace

int wrxcnmnt(CNT1_Contents *contents, int /*reserved*/) {
    if (!contents) return 1;
    try {
        for (const CNT1_Contents *known : registered())
            if (known == contents) return 0;
        registered().push_back(contents);
    } catch (...) {
        return 1;
    }
    return 0;
}

CNT1_CommandFunction zclFindCommand(const char *name) {
    if (!name) return nullptr;
    for (const CNT1_Contents *contents : registered()) {
        if (!contents->entries) continue;
        for (unsigned int i = 0; i < contents->entryCount; ++i)
            if (nameIs(contents->entries[i], name)) return contents->entries[i].function;
    }
    return nullptr;
}

void zclClearRegistrations(void) { registered().clear(); }
