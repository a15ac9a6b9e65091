// answer.cpp - the operator's yes or no (answer.h).
#include "answer.h"

#include <unistd.h>

#include <cstdio>

#include "options.h"
#include "zclhost.h"

namespace zcltool {
namespace {

// configuresystem's catalog and its re-prompt, which this question shares.
const char kCatalog[] = "zclconfiguresystemErr.xml";
const char kInvalidAnswer[] = "016E";

enum class Reply { kYes, kNo, kEmpty, kOther, kEnd };

// One line of the answer: what it says, and its first character (the line end for an
// empty line), the echo text of a refused line.
struct AnswerLine {
    Reply reply = Reply::kEnd;
    char first = '\0';
};

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// What a whole line, without its line end, answers. Only carriage returns: empty; blanks
// (spaces, tabs, carriage returns) around the answer are dropped. A NUL byte makes no
// answer of its line: "y" and a NUL is no "y".
Reply replyOf(const std::string &text) {
    if (text.find_first_not_of('\r') == std::string::npos) return Reply::kEmpty;
    const char *const blanks = " \t\r";
    const std::size_t begin = text.find_first_not_of(blanks);
    if (begin == std::string::npos) return Reply::kOther;
    std::string word = text.substr(begin, text.find_last_not_of(blanks) + 1 - begin);
    for (char &c : word) c = asciiLower(c);
    if (word == "y" || word == "yes") return Reply::kYes;
    if (word == "n" || word == "no") return Reply::kNo;
    return Reply::kOther;
}

// Reads one line of standard input, at most `*budget` bytes of it, taken off `*budget`.
// kEnd when the input ended (or failed) before any character, or no budget is left; a
// last line without line end counts; a line the budget cuts short is no answer.
AnswerLine readLine(std::size_t *budget) {
    AnswerLine line;
    std::string text;
    int c = EOF;
    while (*budget > 0 && (c = std::getchar()) != EOF) {
        --*budget;
        if (c == '\n') break;
        text.push_back(static_cast<char>(c));
    }
    if (text.empty() && c != '\n') return line;
    line.first = text.empty() ? '\n' : text[0];
    // A line the budget cut short answers nothing, whatever its end would say.
    const bool cut = c != '\n' && c != EOF;
    const Reply reply = replyOf(text);
    line.reply = cut && reply != Reply::kEmpty ? Reply::kOther : reply;
    return line;
}

// The re-prompt of a refused line, with its first character.
void showRefusal(char first) {
    char echo[2] = {first, '\0'};
    char *params[] = {echo};
    displayMsg(kInvalidAnswer, params, kCatalog, 1, 1, 0);
}

// Reads lines until one answers, or the input gives none (answer.h): true for yes.
// `*reprompted` tells whether a refusal was shown.
bool readYesOrNo(bool *reprompted) {
    std::size_t budget = kMaxAnswerBytes;
    for (int refused = 0; refused < kMaxRefusedAnswers; ++refused) {
        const AnswerLine line = readLine(&budget);
        if (line.reply == Reply::kYes) return true;
        if (line.reply == Reply::kNo || line.reply == Reply::kEnd) return false;
        if (line.reply == Reply::kOther) {
            showRefusal(line.first);
            *reprompted = true;
        }
    }
    return false;
}

}  // namespace

bool askFirst(const std::string &question, bool force) {
    if (force) return true;
    std::FILE *prompt = promptStream();
    std::fputs(question.c_str(), prompt);
    std::fflush(prompt);
    bool reprompted = false;
    const bool yes = readYesOrNo(&reprompted);
    // A prompt has no line end; a terminal echoes the operator's, a pipe does not. The
    // re-prompt is an error message, on standard error.
    std::FILE *last = reprompted ? stderr : prompt;
    if (!isatty(STDIN_FILENO) || std::feof(stdin)) std::fputc('\n', last);
    std::fflush(last);
    return yes;
}

}  // namespace zcltool
