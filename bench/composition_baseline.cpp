// composition_baseline.cpp - the baseline of composition_bench: the plainest code that
// makes the same SETCONFIG request from the same properties, "S<n>.Entry<i>=value-<i>"
// over 100 sections: each property split at its dot and its '=', grouped by section in
// the order the sections first appear, written as the configuration stream's JSON and
// put in the request text.
//
//   build/bench/composition_baseline
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace {

std::vector<std::string> properties(int count) {
    std::vector<std::string> texts;
    texts.reserve(count);
    for (int i = 0; i < count; ++i)
        texts.push_back("S" + std::to_string(i % 100) + ".Entry" + std::to_string(i) + "=value-" +
                        std::to_string(i));
    return texts;
}

void appendJsonText(std::string *out, const char *text, std::size_t size) {
    out->push_back('"');
    for (std::size_t i = 0; i < size; ++i) {
        if (text[i] == '"' || text[i] == '\\') out->push_back('\\');
        out->push_back(text[i]);
    }
    out->push_back('"');
}

std::string compose(const std::vector<std::string> &texts) {
    struct Section {
        std::string name, entries;
    };
    std::vector<Section> sections;
    std::unordered_map<std::string, std::size_t> index;
    for (const std::string &text : texts) {
        const std::size_t dot = text.find('.'), equals = text.find('=');
        auto found = index.emplace(text.substr(0, dot), sections.size());
        if (found.second) sections.push_back({text.substr(0, dot), ""});
        std::string &entries = sections[found.first->second].entries;
        entries += entries.empty() ? "[" : ",[";
        appendJsonText(&entries, text.data() + dot + 1, equals - dot - 1);
        entries.push_back(',');
        appendJsonText(&entries, text.data() + equals + 1, text.size() - equals - 1);
        entries.push_back(']');
    }
    std::string request =
        "SELECT RETVAL, RETMSGID, RETMSGPARM FROM QAR.QARDPLY WHERE TARGETMSN = 'db1:UD' AND "
        "COMMAND = 'SETCONFIG' AND CONTEXT = '{\"instances\":[{\"name\":\"\",\"sections\":[";
    for (std::size_t i = 0; i < sections.size(); ++i) {
        request += i ? ",{\"name\":" : "{\"name\":";
        appendJsonText(&request, sections[i].name.data(), sections[i].name.size());
        request += ",\"entries\":[" + sections[i].entries + "]}";
    }
    return request + "]}]}'";
}

void BM_CompositionBaseline(benchmark::State &state) {
    const std::vector<std::string> texts = properties(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(compose(texts));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CompositionBaseline)->Arg(1000)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace
