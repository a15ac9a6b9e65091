// display.cpp - catalogued messages on standard output: displayMsg, displayCliXmlMsg,
// vOutputResourceData and zclRenderMessageCode.
//
// A message is shown as its ID, one blank and its text with the parameters in place:
//   ZCLCS005E The managed system sys1 is a management server and cannot be configured.
// Messages whose ID ends in 'E' go to standard error, all others (and prompts) to standard
// output; zclSetDisplayMode may keep all but errors and prompts back, and an observer of
// zclObserveMessages sees every message line. Parameters are
// shown through zcltext::shortened (control characters escaped, long values cut), a
// parameter that is a secret of zclAddSecret (or KEY=one) masked. Display option 1 ends the line;
// option 0 (a prompt) does not. Both streams are flushed after every message. A message the catalog
// lacks, or a catalog that cannot be read, still shows what is known:
//   QARDP042E Message text not found in catalog qar_ctrl_msg.xml. Parameters: sys1, disk
//
//   char *params[] = {(char *)"sys1"};
//   displayMsg("014I", params, "zclconfiguresystemErr.xml", 1, 1, 1);
//   zclRenderMessageCode("003E@S@2@sys1@HP", "zclconfiguresystemErr.xml");
#include <cctype>
#include <cstdio>
#include <cstring>

#include "zclhostext.h"
#include "zclhostint.h"
#include "zclprintable.h"

namespace zclhost {
namespace {

constexpr int kMaxParams = 9;

using Params = std::vector<std::string>;

Params collect(char **params, int count) {
    Params collected;
    if (!params) return collected;
    if (count > kMaxParams) count = kMaxParams;
    for (int i = 0; i < count; ++i)
        collected.emplace_back(zcltext::shortened(maskedField(params[i] ? params[i] : "")));
    return collected;
}

// Replaces {1} to {9} by the parameters; a missing parameter gives nothing. A parameter
// is inserted as it stands, never searched for placeholders itself.
std::string substitute(const std::string &text, const Params &params) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '{' && i + 2 < text.size() && text[i + 1] >= '1' && text[i + 1] <= '9' &&
            text[i + 2] == '}') {
            const std::size_t n = static_cast<std::size_t>(text[i + 1] - '1');
            if (n < params.size()) out.append(params[n]);
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::string fallback(const std::string &id, const char *catalogFile, bool catalogRead,
                     const Params &params) {
    std::string line = id.empty() ? "(no message ID)" : id;
    const char *file = catalogFile ? catalogFile : "(none)";
    line.append(catalogRead ? " Message text not found in catalog " : " Catalog ")
        .append(file)
        .append(catalogRead ? "." : " cannot be read.");
    for (std::size_t i = 0; i < params.size(); ++i)
        line.append(i == 0 ? " Parameters: " : ", ").append(params[i]);
    return line;
}

int g_displayMode = ZCL_DISPLAY_NORMAL;
std::FILE *g_openPrompt = nullptr;  // the stream of the last line shown, when a prompt
ZCL_MessageObserver g_observer = nullptr;
void *g_observerContext = nullptr;

// `id` names an error: its last letter is 'E'.
bool isError(const std::string &id) { return !id.empty() && id.back() == 'E'; }

// Shows the message `line` of ID `id` ("" when it has none); a line without a line end
// is a prompt.
void emit(const std::string &id, std::string line, bool endLine) {
    const bool prompt = !endLine, error = isError(id);
    if (!prompt && g_observer) g_observer(id.c_str(), line.c_str(), g_observerContext);
    if (g_displayMode == ZCL_DISPLAY_SILENT) return;
    if (!error && !prompt && g_displayMode != ZCL_DISPLAY_NORMAL) return;
    if (endLine) line.push_back('\n');
    std::FILE *stream = error || (prompt && g_displayMode == ZCL_DISPLAY_JSON) ? stderr : stdout;
    std::fflush(stream == stderr ? stdout : stderr);  // the streams keep their order on a terminal
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
    g_openPrompt = prompt ? stream : nullptr;
}

// What a message is looked up by: an ID, or a key and selector.
struct Lookup {
    std::string id;
    std::string key;
    char selector = 'S';
};

void show(const Lookup &lookup, const char *catalogFile, const Params &params, bool endLine) {
    std::string why;
    const Catalog *catalog = catalogFor(catalogFile, &why);
    const CatalogMessage *message = nullptr;
    if (catalog)
        message = lookup.key.empty() ? catalog->byId(lookup.id)
                                     : catalog->byKey(lookup.key, lookup.selector);
    if (message) {
        emit(message->id, message->id + " " + substitute(message->text, params), endLine);
        return;
    }
    const std::string &shown = lookup.key.empty() ? lookup.id : lookup.key;
    if (catalog) {
        ZCLHOST_ERROR("message [%s] selector [%c] not in catalog [%s]", shown.c_str(),
                      lookup.selector, catalogFile);
    } else {
        ZCLHOST_ERROR("catalog [%s] unusable: %s", catalogFile ? catalogFile : "(null)",
                      why.c_str());
    }
    emit(shown, fallback(shown, catalogFile, catalog != nullptr, params), endLine);
}

// "014I", "014I@S", "014E@C": the key is the text before '@', the selector follows it.
Lookup byKey(const char *key) {
    Lookup lookup;
    const char *text = key ? key : "";
    const char *at = std::strchr(text, '@');
    lookup.key = at ? std::string(text, static_cast<std::size_t>(at - text)) : text;
    if (at && at[1]) lookup.selector = at[1];
    return lookup;
}

// Message code: 3 digits, a severity letter, '@', a selector letter, and optionally '@',
// a count n (1-9), '@' and n parameters separated by '@'; the last one takes the rest.
// Parameters are shown as displayMsg shows them.
bool parseCode(const char *code, Lookup *lookup, Params *params) {
    if (!code) return false;
    const std::size_t length = std::strlen(code);
    if (length < 6) return false;
    for (int i = 0; i < 3; ++i)
        if (!std::isdigit(static_cast<unsigned char>(code[i]))) return false;
    if (!std::isupper(static_cast<unsigned char>(code[3])) || code[4] != '@' ||
        !std::isupper(static_cast<unsigned char>(code[5])))
        return false;
    lookup->key.assign(code, 4);
    lookup->selector = code[5];
    const char *p = code + 6;
    if (!*p) return true;
    if (p[0] != '@' || p[1] < '1' || p[1] > '9' || p[2] != '@') return false;
    const int count = p[1] - '0';
    p += 3;
    for (int i = 0; i < count; ++i) {
        const char *at = i + 1 < count ? std::strchr(p, '@') : nullptr;
        if (!at) {
            params->emplace_back(zcltext::shortened(maskedField(p)));
            p += std::strlen(p);
        } else {
            params->emplace_back(
                zcltext::shortened(maskedField(std::string(p, static_cast<std::size_t>(at - p)))));
            p = at + 1;
        }
    }
    return true;
}

}  // namespace
}  // namespace zclhost

using zclhost::Params;

void displayMsg(const char *key, char **params, const char *catalogFile, int /*one*/,
                int paramCount, int displayOption) {
    try {
        zclhost::show(zclhost::byKey(key), catalogFile, zclhost::collect(params, paramCount),
                      displayOption != 0);
    } catch (...) {
        // Out of memory: nothing can be shown.
    }
}

void displayCliXmlMsg(const char *messageId, char **params, const char *catalogFile,
                      int paramCount) {
    try {
        zclhost::Lookup lookup;
        lookup.id = messageId ? messageId : "";
        zclhost::show(lookup, catalogFile, zclhost::collect(params, paramCount), true);
    } catch (...) {
    }
}

void vOutputResourceData(char **texts, int /*passThrough*/, int /*one*/, int /*alsoOne*/,
                         char ** /*headings*/, int /*zero*/) {
    if (!texts || !texts[0]) return;
    try {
        zclhost::emit("", zclhost::masked(texts[0]), true);
    } catch (...) {
    }
}

void zclSetDisplayMode(int mode) { zclhost::g_displayMode = mode; }

int zclEndPrompt(void) {
    if (!zclhost::g_openPrompt) return 0;
    std::fputc('\n', zclhost::g_openPrompt);
    std::fflush(zclhost::g_openPrompt);
    zclhost::g_openPrompt = nullptr;
    return 1;
}

void zclObserveMessages(ZCL_MessageObserver observer, void *context) {
    zclhost::g_observer = observer;
    zclhost::g_observerContext = context;
}

int zclRenderMessageCode(const char *code, const char *catalogFile) {
    try {
        zclhost::Lookup lookup;
        Params params;
        if (!zclhost::parseCode(code, &lookup, &params)) return 1;
        zclhost::show(lookup, catalogFile, params, true);
        return 0;
    } catch (...) {
        return 1;
    }
}
