// configstream.cpp - fuzz target: the configuration stream reader. A stream it accepts
// must write back (compact and indented) to streams it reads again to the same
// configuration, and a refused one must leave the configuration empty.
#include <string>

#include "fuzzcheck.h"
#include "qarconfig.h"

namespace {

std::string written(QAR::AgentConfig &config, bool compact) {
    QAR::String stream;
    FUZZ_CHECK(QAR::ConfigWriter(compact).writeStream(&config, stream));
    return std::string(stream.data(), stream.length());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1u << 20) return 0;
    const QAR::String stream(reinterpret_cast<const char *>(data), static_cast<unsigned>(size));
    QAR::AgentConfig config;
    QAR::String why;
    if (!QAR::ConfigReader().readStream(stream, config, &why)) {
        FUZZ_CHECK(config.instanceCount() == 0);
        FUZZ_CHECK(why.length() > 0);
        return 0;
    }
    const std::string compact = written(config, true);
    for (const std::string &text : {compact, written(config, false)}) {
        QAR::AgentConfig back;
        FUZZ_CHECK(QAR::ConfigReader().readStream(QAR::String(text.c_str()), back, nullptr));
        FUZZ_CHECK(written(back, true) == compact);
    }
    return 0;
}
