// secrets.cpp - the values the tool read as secrets (zclAddSecret): the display shows a
// message parameter that is one (or KEY=one) as zclrules::kMaskedValue, and the trace each
// occurrence of one that stands as a field of its own, between delimiters. A secret inside
// other text (a secret "prod" in "production", "a" in "configuration") is left alone.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "qarconfig.h"
#include "zclhostext.h"
#include "zclhostint.h"
#include "zclrules.h"

namespace zclhost {
namespace {

// A plain pointer, so that tracing still works while other libraries unload.
std::vector<std::string> *g_secrets = nullptr;

constexpr std::string_view kMask = zclrules::kMaskedValue;

// What may stand on either side of a field in a trace line: blanks, quotes, brackets and
// the separators of properties, lists and requests.
bool delimits(char c) { return std::strchr(" \t\n\r'\"`[](){}<>=,;&|", c) != nullptr && c != '\0'; }

bool isSecret(std::string_view text) {
    return std::any_of(g_secrets->begin(), g_secrets->end(),
                       [&](const std::string &secret) { return text == secret; });
}

}  // namespace

std::string masked(std::string text) {
    if (!g_secrets) return text;
    for (const std::string &secret : *g_secrets) {
        for (std::size_t at = text.find(secret); at != std::string::npos;
             at = text.find(secret, at + 1)) {
            const std::size_t end = at + secret.size();
            if ((at > 0 && !delimits(text[at - 1])) || (end < text.size() && !delimits(text[end])))
                continue;
            text.replace(at, secret.size(), kMask.data(), kMask.size());
            at += kMask.size() - 1;
        }
    }
    return text;
}

std::string maskedField(std::string field) {
    if (!g_secrets) return field;
    if (isSecret(field)) return std::string(kMask);
    const std::size_t equals = field.find('=');
    if (equals != std::string::npos && isSecret(std::string_view(field).substr(equals + 1)))
        field.replace(equals + 1, std::string::npos, kMask.data(), kMask.size());
    return field;
}

}  // namespace zclhost

void zclAddSecret(const char *value) {
    if (!value || !*value) return;
    try {
        if (!zclhost::g_secrets) zclhost::g_secrets = new std::vector<std::string>();
        zclhost::g_secrets->emplace_back(value);
        // A request's configuration stream spells some bytes as escapes.
        QAR::String spelled;
        if (QAR::ConfigWriter::spell(QAR::String(value), spelled) &&
            std::string_view(spelled.data(), spelled.length()) != value)
            zclhost::g_secrets->emplace_back(spelled.data(), spelled.length());
    } catch (...) {
        // Out of memory: the caller's run cannot go on either.
    }
}

void zclClearSecrets(void) {
    if (!zclhost::g_secrets) return;
    for (std::string &secret : *zclhost::g_secrets) secret.assign(secret.size(), '\0');
    delete zclhost::g_secrets;
    zclhost::g_secrets = nullptr;
}

size_t zclMaskSecrets(const char *text, char *out, size_t size) {
    try {
        const std::string shown = zclhost::masked(text ? text : "");
        if (out && size > 0) {
            const std::size_t n = std::min(shown.size(), size - 1);
            std::memcpy(out, shown.data(), n);
            out[n] = '\0';
        }
        return shown.size();
    } catch (...) {
        if (out && size > 0) out[0] = '\0';
        return 0;
    }
}
