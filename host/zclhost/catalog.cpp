// catalog.cpp - message catalogs: where they are, how they read, a per-process cache.
//
// A catalog is an XML file in zclCatalogDir():
//
//   <catalog>
//     <message id="ZCLCS005E" key="005E">
//       <text>The managed system {1} is a management server and cannot be configured.</text>
//     </message>
//     <message id="ZCLCS014E" key="014E" selector="C"><text>...</text></message>
//   </catalog>
//
// - id: the message ID shown in front of the text; the deploy controller's messages are
//   looked up by it.
// - key, selector: what a message code names ("005E@S" is key "005E", selector 'S'); the
//   selector is 'S' when the entry does not say. Entries without a key are found by ID only.
// - text: {1} to {9} stand for the parameters. The text is taken as written, blanks
//   included (a prompt ends with one), except that a run of blanks holding a line break
//   reads as one blank (none at either end): a message is always one line.
// The first entry of an ID or of a key and selector wins; entries without an ID are skipped.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "zclhostext.h"
#include "zclhostint.h"

namespace zclhost {
namespace {

constexpr long kMaxCatalogBytes = 4 * 1024 * 1024;

bool isDirectory(const std::string &path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// <dir of libzclhost.so>/../share/zcl/catalogs; a multiarch library folder
// (lib/<triplet>) is one level deeper, so that layout is tried second.
std::string installedCatalogDir() {
    Dl_info info;
    std::string dir = ".";
    if (dladdr(reinterpret_cast<void *>(&zclCatalogDir), &info) && info.dli_fname) {
        dir = info.dli_fname;
        const std::size_t slash = dir.rfind('/');
        dir = slash == std::string::npos ? "." : dir.substr(0, slash);
    }
    const std::string first = dir + "/../share/zcl/catalogs";
    const std::string second = dir + "/../../share/zcl/catalogs";
    return isDirectory(first) || !isDirectory(second) ? first : second;
}

bool isAcceptedName(const char *name) {
    return name && *name && std::strchr(name, '/') == nullptr &&
           std::strstr(name, "..") == nullptr && std::strlen(name) < 256;
}

// Reads a regular file of at most kMaxCatalogBytes. O_NONBLOCK: a FIFO or device left in
// a catalog's place is refused instead of hanging the tool.
bool readFile(const std::string &path, std::string *content, std::string *why) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        *why = path + " cannot be opened: " + std::strerror(errno);
        return false;
    }
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kMaxCatalogBytes) {
        *why = path + " is not a regular file of at most 4 MiB";
        return false;
    }
    content->resize(static_cast<std::size_t>(info.st_size));
    std::size_t done = 0;
    while (done < content->size()) {
        const ssize_t got = read(fd, &(*content)[done], content->size() - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    if (done != content->size()) {
        *why = path + " cannot be read";
        return false;
    }
    return true;
}

// The text with every run of blanks that holds a line break made one blank, or removed at
// either end, so that a catalog may wrap its texts and a message still shows as one line.
// One pass over a copy of the text, folded in place.
std::string foldLineBreaks(const std::string &text) {
    auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    std::string out = text;
    const std::size_t size = out.size();
    std::size_t kept = 0;
    std::size_t i = 0;
    while (i < size) {
        if (!isBlank(out[i])) {
            out[kept++] = out[i++];
            continue;
        }
        std::size_t stop = i;
        bool breaks = false;
        for (; stop < size && isBlank(out[stop]); ++stop)
            breaks = breaks || out[stop] == '\r' || out[stop] == '\n';
        if (!breaks) {
            while (i < stop) out[kept++] = out[i++];
        } else if (i > 0 && stop < size) {
            out[kept++] = ' ';
        }
        i = stop;
    }
    out.resize(kept);
    return out;
}

}  // namespace

bool parseCatalog(const std::string &content, Catalog *catalog, std::string *why) {
    pugi::xml_document doc;
    if (loadXml(doc, content.data(), content.size(), why) != XmlStatus::ok) return false;
    const pugi::xml_node root = doc.document_element();
    if (!isNamed(root, "catalog")) {
        *why = "the top element is not <catalog>";
        return false;
    }
    for (pugi::xml_node entry : root.children()) {
        if (!isNamed(entry, "message") || !*entry.attribute("id").value()) continue;
        CatalogMessage message;
        message.id = entry.attribute("id").value();
        message.key = entry.attribute("key").value();
        const char *selector = entry.attribute("selector").value();
        if (*selector) message.selector = selector[0];
        message.text = foldLineBreaks(innerText(childNamed(entry, "text")));
        catalog->messages.push_back(std::move(message));
    }
    return true;
}

const CatalogMessage *Catalog::byId(const std::string &id) const {
    for (const CatalogMessage &message : messages)
        if (message.id == id) return &message;
    return nullptr;
}

const CatalogMessage *Catalog::byKey(const std::string &key, char selector) const {
    for (const CatalogMessage &message : messages)
        if (!message.key.empty() && message.key == key && message.selector == selector)
            return &message;
    return nullptr;
}

const Catalog *catalogFor(const char *catalogFile, std::string *why) {
    if (!isAcceptedName(catalogFile)) {
        *why = "refused catalog name (a plain file name is expected)";
        return nullptr;
    }
    try {
        // Parsed catalogs live until the process ends; unreadable ones are tried again.
        static auto *cache = new std::map<std::string, std::unique_ptr<Catalog>>();
        const std::string path = std::string(zclCatalogDir()) + "/" + catalogFile;
        auto found = cache->find(path);
        if (found != cache->end()) return found->second.get();
        std::string content;
        auto catalog = std::make_unique<Catalog>();
        if (!readFile(path, &content, why)) return nullptr;
        if (!parseCatalog(content, catalog.get(), why)) {
            *why = path + ": " + *why;
            return nullptr;
        }
        const Catalog *kept = catalog.get();
        (*cache)[path] = std::move(catalog);
        return kept;
    } catch (const std::bad_alloc &) {
        *why = "out of memory";
        return nullptr;
    }
}

}  // namespace zclhost

const char *zclCatalogDir(void) {
    // The text handed out stays valid until the next call.
    static auto *dir = new std::string();
    try {
        const char *set = std::getenv("ZCL_CATALOG_DIR");
        // Copied into the block it holds: the same folder is not allocated anew each call.
        if (set && *set) {
            *dir = set;
        } else {
            // The library does not move while it is loaded: its folder is looked up once.
            static const std::string installed = zclhost::installedCatalogDir();
            *dir = installed;
        }
    } catch (const std::bad_alloc &) {
        return ".";
    }
    return dir->c_str();
}
