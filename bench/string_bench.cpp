// QAR::String find and toLower, the operations behind the password-field rule
// (lower-case the entry name, look for "password").
//
//   build/bench/string_bench
#include <benchmark/benchmark.h>

#include <string>

#include "qarstring.h"

namespace {

QAR::String textOfLength(unsigned length) {
    std::string text;
    while (text.size() < length) text += "Db_Passwrd.pass_Entry_";  // near misses
    text.resize(length);
    return QAR::String(text.c_str());
}

// No match: the whole text is scanned, with a near miss every few bytes.
void BM_StringFindMiss(benchmark::State &state) {
    const QAR::String haystack = textOfLength(unsigned(state.range(0)));
    const QAR::String needle("password");
    for (auto _ : state) benchmark::DoNotOptimize(haystack.find(needle, 0));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StringFindMiss)->Arg(16)->Arg(256)->Arg(4096);

void BM_StringToLower(benchmark::State &state) {
    const QAR::String source = textOfLength(unsigned(state.range(0)));
    QAR::String work;
    for (auto _ : state) {
        work = source;
        benchmark::DoNotOptimize(work.toLower().data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StringToLower)->Arg(16)->Arg(256)->Arg(4096);

// The rule itself on a typical entry name.
void BM_PasswordFieldCheck(benchmark::State &state) {
    const QAR::String entry("Sec.DbPassword_Old");
    const QAR::String needle("password");
    for (auto _ : state) {
        QAR::String lowered(entry);
        benchmark::DoNotOptimize(lowered.toLower().find(needle, 0) != QAR::String::NPOS);
    }
}
BENCHMARK(BM_PasswordFieldCheck);

}  // namespace
