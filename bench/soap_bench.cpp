// soap_bench.cpp - parseSoapResponseIntoArray on a 10 MB answer beside its baseline: one
// pugixml parse of the same text, a walk of the rows and the same copies into one
// malloc'ed values block (what any reader of the answer has to do at the least).
//
//   build-bench/bench/soap_bench --benchmark_filter=Soap
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <pugixml.hpp>
#include <string>

#include "zclresponse.h"

extern "C" int parseSoapResponseIntoArray(const char *response, int *rowCount, int columnCount,
                                          char ***values);

namespace {

// Must equal the number of columns answer() writes per row: the baseline sizes its block by this
// count but stores every child of a ROW, so a fourth column would be written past the end.
constexpr int kColumns = 3;

// An answer of rows of three columns, about `bytes` long.
const std::string &answer(std::size_t bytes) {
    // Kept for the life of the process, so only the first call's `bytes` has an effect; both
    // benchmarks pass 10u << 20 (10,485,760) and measure the same text.
    static std::string text;
    if (!text.empty()) return text;
    text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Envelope><Body><Result>";
    // The size is tested before a row is added, so the text can pass `bytes` by up to one row plus
    // the closing tags.
    for (int row = 0; text.size() < bytes; ++row) {
        const std::string n = std::to_string(row);
        text += "<ROW><NODE>host" + n + ":UD</NODE><PRODUCT>UD</PRODUCT><HOSTADDR>ip.pipe:#10.0." +
                n + "[1918]&lt;NM&gt;host" + n + "&lt;/NM&gt;</HOSTADDR></ROW>";
    }
    text += "</Result></Body></Envelope>";
    return text;
}

// `count` is in elements, not rows: 10 rows of three columns are 30.
void freeValues(char **values, int count) {
    for (int i = 0; i < count; ++i) std::free(values[i]);
    std::free(values);
}

void BM_SoapParseIntoArray(benchmark::State &state) {
    const std::string &text = answer(10u << 20);
    for (auto _ : state) {
        int rows = 0;
        char **values = nullptr;
        if (parseSoapResponseIntoArray(text.c_str(), &rows, kColumns, &values) != ZCL_PARSE_OK)
            state.SkipWithError("the answer was refused");
        // Released inside the timed loop, as in the baseline, so both times include the cost of
        // freeing.
        freeValues(values, rows * kColumns);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<long long>(text.size()));
}
BENCHMARK(BM_SoapParseIntoArray)->Unit(benchmark::kMillisecond);

void BM_SoapBaselinePugixml(benchmark::State &state) {
    const std::string &text = answer(10u << 20);
    for (auto _ : state) {
        pugi::xml_document doc;
        // load_buffer parses a private copy, so the shared text stays intact for the next
        // iteration.
        if (!doc.load_buffer(text.data(), text.size())) state.SkipWithError("not parsed");
        const pugi::xml_node result = doc.child("Envelope").child("Body").child("Result");
        std::size_t count = 0;
        for (pugi::xml_node row = result.child("ROW"); row; row = row.next_sibling("ROW"))
            count += kColumns;
        char **values = static_cast<char **>(std::calloc(count, sizeof(char *)));
        std::size_t i = 0;
        for (pugi::xml_node row = result.child("ROW"); row; row = row.next_sibling("ROW"))
            for (pugi::xml_node column = row.first_child(); column;
                 column = column.next_sibling()) {
                // Points into doc, which is destroyed when the iteration ends, hence the copy; the
                // + 1 below takes in the NUL.
                const char *value = column.child_value();
                const std::size_t size = std::strlen(value) + 1;
                values[i] = static_cast<char *>(std::malloc(size));
                std::memcpy(values[i++], value, size);
            }
        freeValues(values, static_cast<int>(i));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<long long>(text.size()));
}
BENCHMARK(BM_SoapBaselinePugixml)->Unit(benchmark::kMillisecond);

}  // namespace
