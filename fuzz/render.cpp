// render.cpp - fuzz target: the message-code renderer and the display of catalogued
// messages, against the project's catalogs. The input is NUL-separated words: the first
// byte of the first picks the catalog, the rest of it is the code or key, the others are
// parameters.
#include "fuzzcheck.h"
#include "zclhostext.h"

namespace {

const char *const kCatalogs[] = {"zclconfiguresystemErr.xml", "qar_ctrl_msg.xml"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    setenv("ZCL_CATALOG_DIR", ZCL_FUZZ_CATALOG_DIR, 1);
    zclfuzz::quietStandardStreams();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const char *catalog = kCatalogs[data[0] % 2];
    std::vector<std::string> words = zclfuzz::words(data + 1, size - 1, 6);
    std::vector<char *> params;
    for (std::size_t i = 1; i < words.size(); ++i) params.push_back(&words[i][0]);
    const int count = static_cast<int>(params.size());
    params.push_back(nullptr);

    zclRenderMessageCode(words[0].c_str(), catalog);
    displayMsg(words[0].c_str(), params.data(), catalog, 1, count < 3 ? count : 3,
               data[0] & 2 ? 1 : 0);
    displayCliXmlMsg(words[0].c_str(), params.data(), catalog, count);
    std::fflush(stdout);
    return 0;
}
