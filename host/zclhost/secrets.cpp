// secrets.cpp - the values the tool read as secrets (zclAddSecret): the trace and the
// display show each occurrence of one as zclrules::kMaskedValue.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "zclhostext.h"
#include "zclhostint.h"
#include "zclrules.h"

namespace zclhost {
namespace {

// A plain pointer, so that tracing still works while other libraries unload.
std::vector<std::string> *g_secrets = nullptr;

constexpr std::string_view kMask = zclrules::kMaskedValue;

}  // namespace

std::string masked(std::string text) {
    if (!g_secrets) return text;
    for (const std::string &secret : *g_secrets) {
        for (std::size_t at = text.find(secret); at != std::string::npos;
             at = text.find(secret, at + kMask.size()))
            text.replace(at, secret.size(), kMask.data(), kMask.size());
    }
    return text;
}

}  // namespace zclhost

void zclAddSecret(const char *value) {
    if (!value || !*value) return;
    try {
        if (!zclhost::g_secrets) zclhost::g_secrets = new std::vector<std::string>();
        zclhost::g_secrets->emplace_back(value);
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
