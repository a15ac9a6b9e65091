// The SETCONFIG composition of a standard agent at 1,000, 10,000 and 20,000 properties:
// the property scan into the three lists, the configuration objects, the stream and the
// request, as setupStandardAgentConfigQuery does them for one run. The properties spread
// over 100 sections, so addSection meets each name many times. Tracing is off (the real
// host libraries, ZCL_TRACE unset); no value is password-like, so no key file is needed.
// Growth is linear when the 20k time stays within about twice the 10k time.
//
//   build/bench/composition_bench
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qarcli.h"

namespace {

struct Properties {
    std::vector<std::string> texts;
    std::vector<char *> pointers;

    explicit Properties(int count) {
        texts.reserve(count);
        for (int i = 0; i < count; ++i) {
            texts.push_back("S" + std::to_string(i % 100) + ".Entry" + std::to_string(i) +
                            "=value-" + std::to_string(i));
        }
        for (std::string &text : texts) pointers.push_back(&text[0]);
    }
};

void BM_StandardComposition(benchmark::State &state) {
    Properties properties(static_cast<int>(state.range(0)));
    char *buffer = static_cast<char *>(std::malloc(ZCL_REQUEST_BUFFER_SIZE));
    AgentInfo *record = static_cast<AgentInfo *>(std::calloc(1, sizeof(AgentInfo)));
    if (!buffer || !record) {
        state.SkipWithError("no memory");
        return;
    }
    std::strcpy(record->managedSystemName, "db1:UD");
    std::strcpy(record->productCode, "UD");
    m_currentAgentInfo = record;
    m_paramList = properties.pointers.data();
    m_paramCount = static_cast<int>(properties.pointers.size());
    for (auto _ : state) {
        m_paramListIndex = 0;
        buffer[0] = '\0';
        char send = 'N';
        if (setupStandardAgentConfigQuery(&buffer, &send) != 0 || send != 'Y') {
            state.SkipWithError(buffer);
            break;
        }
        benchmark::DoNotOptimize(buffer);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.counters["request_bytes"] = static_cast<double>(std::strlen(buffer));
    m_currentAgentInfo = nullptr;
    m_paramList = nullptr;
    m_paramCount = 0;
    m_paramListIndex = 0;
    m_currentQueryType = 0;
    std::free(record);
    std::free(buffer);
}
BENCHMARK(BM_StandardComposition)->Arg(1000)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace
