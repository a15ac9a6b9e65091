// mutate.h - deterministic mutations of seed texts, for the bounded robustness tests that
// feed the parsers and readers many damaged inputs (a fixed seed: every run feeds the same).
//
//   Mutator mutate(seeds, {"<", "&#0;"});
//   for (int i = 0; i < 2000; ++i) check(mutate.next());
#ifndef ZCLTEST_MUTATE_H
#define ZCLTEST_MUTATE_H

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace zcltest {

class Mutator {
public:
    // `tokens` are inserted whole now and then: the pieces the reader treats specially.
    Mutator(std::vector<std::string> seeds, std::vector<std::string> tokens)
        : seeds_(std::move(seeds)), tokens_(std::move(tokens)) {}

    // A seed with one to three random edits: change, insert or remove bytes, insert a
    // token, repeat a run, or (rarely) cut the text short.
    std::string next() {
        std::string text = seeds_[pick(seeds_.size())];
        const std::size_t edits = 1 + pick(3);
        for (std::size_t k = 0; k < edits; ++k) edit(text);
        return text;
    }

private:
    std::size_t pick(std::size_t n) { return n ? static_cast<std::size_t>(random_() % n) : 0; }

    void edit(std::string &text) {
        const std::size_t at = pick(text.size() + 1);
        switch (pick(10)) {
            case 0:
                if (at < text.size()) text[at] = static_cast<char>(1 + pick(255));
                break;
            case 1:
                text.insert(at, 1, static_cast<char>(1 + pick(255)));
                break;
            case 2:
                if (at < text.size()) text.erase(at, 1 + pick(8));
                break;
            case 3:
            case 4:
            case 5:
            case 6:
                if (!tokens_.empty()) text.insert(at, tokens_[pick(tokens_.size())]);
                break;
            case 7:
            case 8:
                if (at < text.size()) text.insert(at, text.substr(at, 1 + pick(32)));
                break;
            default:
                text.resize(at);
                break;
        }
    }

    std::vector<std::string> seeds_;
    std::vector<std::string> tokens_;
    std::mt19937 random_{20261222u};
};

}  // namespace zcltest

#endif
