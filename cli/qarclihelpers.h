// qarclihelpers.h - the helpers the command library's two units share (hidden): the
// trace scope and macros, the bounded writer into the host's request buffer, the record
// field copy, the parsed-answer holder, the option scan and the masking rule.
#ifndef QARCLIHELPERS_H
#define QARCLIHELPERS_H

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "qarcli.h"

namespace qarcli {

// Entry and exit trace events of one function, with the flags cached in its block.
class TraceScope {
public:
    TraceScope(TRC1_Block &block, int line)
        : block_(block),
          flags_(block.generation == TRC1_generation ? block.flags : TRC1_Sync(&block)),
          line_(line) {
        if (flags_ & TRC1_FLOW) TRC1_Event(&block_, line, 0);
    }
    ~TraceScope() {
        if (!exited_ && (flags_ & TRC1_FLOW)) TRC1_Event(&block_, line_, 2);
    }
    // Exit event carrying the result; returns it.
    int exit(int line, int result) {
        if (flags_ & TRC1_FLOW) TRC1_Event(&block_, line, 1, result);
        exited_ = true;
        return result;
    }
    bool detail() const { return (flags_ & TRC1_DETAIL) != 0; }
    bool error() const { return (flags_ & TRC1_ERROR) != 0; }

private:
    TraceScope(const TraceScope &) = delete;
    TraceScope &operator=(const TraceScope &) = delete;
    TRC1_Block &block_;
    unsigned flags_;
    int line_;
    bool exited_ = false;
};

// Composes a request or message code piece by piece; nothing reaches the host's buffer
// unless the whole text fits in it (ZCL_REQUEST_BUFFER_SIZE bytes, NUL included).
class RequestText {
public:
    RequestText &add(const char *piece) {
        if (ok_ && piece) {
            try {
                text_.append(piece);
            } catch (const std::bad_alloc &) {
                ok_ = false;
            }
        }
        return *this;
    }
    RequestText &add(const std::string &piece) { return add(piece.c_str()); }
    // Adds the first `length` bytes of `piece`.
    RequestText &add(const char *piece, std::size_t length) {
        if (ok_ && piece) {
            try {
                text_.append(piece, length);
            } catch (const std::bad_alloc &) {
                ok_ = false;
            }
        }
        return *this;
    }
    bool ok() const { return ok_; }
    const std::string &text() const { return text_; }
    // Writes the text from the start of the buffer; false (buffer untouched) if it does
    // not fit or could not be composed.
    bool writeTo(char **pSelectRequest) const { return place(pSelectRequest, 0); }
    // Appends the text to what the buffer holds; false (buffer untouched) if it does not fit.
    bool appendTo(char **pSelectRequest) const {
        return pSelectRequest && *pSelectRequest &&
               place(pSelectRequest, std::strlen(*pSelectRequest));
    }

private:
    bool place(char **pSelectRequest, std::size_t at) const {
        if (!ok_ || !pSelectRequest || !*pSelectRequest) return false;
        if (at + text_.size() + 1 > static_cast<std::size_t>(ZCL_REQUEST_BUFFER_SIZE)) return false;
        std::memcpy(*pSelectRequest + at, text_.c_str(), text_.size() + 1);
        return true;
    }
    std::string text_;
    bool ok_ = true;
};

// Writes a message code: `head` (such as "017E@S@1@"), `param` shortened as needed so
// that the code and `tail` fit the buffer, then `tail` (such as "@HP").
inline void writeMessageCode(char **pSelectRequest, const char *head, const char *param = "",
                             const char *tail = "") {
    if (!pSelectRequest || !*pSelectRequest) return;
    char *buffer = *pSelectRequest;
    const std::size_t cap = ZCL_REQUEST_BUFFER_SIZE - 1;
    const std::size_t headLen = std::strlen(head), tailLen = std::strlen(tail);
    std::size_t paramLen = param ? std::strlen(param) : 0;
    if (headLen + tailLen > cap) {
        buffer[0] = '\0';
        return;
    }
    if (headLen + paramLen + tailLen > cap) paramLen = cap - headLen - tailLen;
    std::memcpy(buffer, head, headLen);
    if (paramLen) std::memcpy(buffer + headLen, param, paramLen);
    std::memcpy(buffer + headLen + paramLen, tail, tailLen);
    buffer[headLen + paramLen + tailLen] = '\0';
}

// Copies `value` into a record field if it fits with its NUL; false (field unchanged)
// when it is too long or null.
template <std::size_t N>
inline bool copyField(char (&field)[N], const char *value) {
    if (!value) return false;
    const std::size_t len = std::strlen(value);
    if (len >= N) return false;
    std::memcpy(field, value, len + 1);
    return true;
}

// True when the text holds a single quote, raw or spelt as an XML reference ("&apos;",
// "&#39;", "&#x27;"): a request travels unescaped inside the SOAP envelope, so the
// server reads such a reference as the quote itself.
bool holdsQuote(const char *text);

// One parsed answer: parseSoapResponseIntoArray with `columns` columns, the row count and
// the array pointer cleared first; the array is released with deleteValuesArray
// (rows x columns elements) when the holder goes. After a parser failure (rc() != 0)
// it holds no rows and releases nothing.
class ParsedAnswer {
public:
    // `alsoOk`: a parser result the caller takes like 0 (rows and array kept).
    ParsedAnswer(const char *response, int columns, int alsoOk = 0) : columns_(columns) {
        rc_ = parseSoapResponseIntoArray(response, &rows_, columns_, &values_);
        failed_ = rc_ != 0 && rc_ != alsoOk;
        if (failed_) {
            rows_ = 0;
            values_ = nullptr;
        }
    }
    ~ParsedAnswer() {
        if (values_) deleteValuesArray(values_, rows_ > 0 ? rows_ * columns_ : 0);
    }
    int rc() const { return rc_; }
    // The parser failed: a result other than 0 and `alsoOk`.
    bool failed() const { return failed_; }
    int rows() const { return rows_; }
    // Column `column` of row `row` (both from 0, row below rows()); "" for a null element.
    char *value(int row, int column) const {
        static char empty[1] = "";
        char *v = values_ ? values_[row * columns_ + column] : nullptr;
        return v ? v : empty;
    }

private:
    ParsedAnswer(const ParsedAnswer &) = delete;
    ParsedAnswer &operator=(const ParsedAnswer &) = delete;
    int columns_;
    int rows_ = 0;
    char **values_ = nullptr;
    int rc_ = 0;
    bool failed_ = false;
};

// The one scan of the option-value extractors: looks at positions 2 to argc - 2 for the
// first argument that isOption(text) accepts; the values are the arguments after it up
// to the first that starts with '-'. Returns true with the position of the first value
// and the number of values; false when no option matched.
template <class IsOption>
bool findOptionValues(int argc, char **argv, IsOption isOption, int *first, int *count) {
    for (int i = 2; i <= argc - 2; ++i) {
        if (!argv[i] || !isOption(argv[i])) continue;
        int n = 0;
        while (i + 1 + n < argc && argv[i + 1 + n] && argv[i + 1 + n][0] != '-') ++n;
        *first = i + 1;
        *count = n;
        return true;
    }
    return false;
}

// One line of a confirmation answer, read from standard input up to its line end.
struct AnswerLine {
    enum Kind { kYes, kNo, kEmpty, kOther, kEnd };
    Kind kind = kEnd;
    // The line's first character, its line end for an empty line: the echo text of a
    // refused line.
    char first = '\0';
};

// What one question reads at most before it answers no: three refused lines (empty lines
// count), or 64 KiB of input, whichever comes first. Input that never answers (a stream
// of refusals, or one endless line) ends the question, with at most three re-prompts.
constexpr int kMaxRefusedAnswers = 3;
constexpr std::size_t kMaxAnswerBytes = 64 * 1024;

// Reads one line: "y" or "yes" (any case) is kYes, "n" or "no" kNo, with blanks (spaces,
// tabs) around the answer ignored; a line with nothing before its line end (a carriage
// return before the line feed included) is kEmpty; any other line kOther. kEnd when the
// input ended (or failed) before any character. A last line without line end counts.
// Reads at most `*budget` bytes, taken off it, and keeps only a few of them; a line the
// budget cuts short is no answer (kOther, kEmpty when it held only carriage returns), and
// with no budget left nothing is read: kEnd.
AnswerLine readAnswerLine(std::size_t *budget);

// The answer to a question shown already: reads lines (readAnswerLine) until one says yes
// (1) or no (0), handing each refused line (kEmpty, kOther) to `refused(line)`. The end
// of input, the kMaxRefusedAnswers-th refused line and the end of kMaxAnswerBytes answer
// no; the input after the line that decided stays unread.
template <class Refused>
int readAnswer(Refused refused) {
    std::size_t budget = kMaxAnswerBytes;
    for (int strikes = 0; strikes < kMaxRefusedAnswers; ++strikes) {
        const AnswerLine line = readAnswerLine(&budget);
        if (line.kind == AnswerLine::kYes) return 1;
        if (line.kind == AnswerLine::kNo || line.kind == AnswerLine::kEnd) return 0;
        refused(line);
    }
    return 0;
}

// True when the text, without regard to case, holds "password" or "snmp_community".
bool isPasswordLike(const char *text);

// What trace lines show in place of a password-like value.
#define QAR_OBSCURED_TEXT "***password property obscured***"

// The one masking rule of every trace line: what a line may show for `text`, which is
// `text` itself, or QAR_OBSCURED_TEXT when `text` or `context` (the property the text
// comes from) is password-like. A null text reads as "". Never allocates or throws.
const char *traceSafe(const char *text, const char *context = nullptr);

}  // namespace qarcli

// One static trace block per function and its scope; QAR_RETURN gives the exit event
// with the result, a function without result gets its exit event at scope end.
#define QAR_TRACE_FUNCTION()                                     \
    static TRC1_Block trc1Block_ = {0u, 0u, __func__, __FILE__}; \
    ::qarcli::TraceScope trc1Scope_(trc1Block_, __LINE__)
// As QAR_TRACE_FUNCTION, for a helper that traces under the name of the export it serves.
#define QAR_TRACE_FUNCTION_AS(name)                          \
    static TRC1_Block trc1Block_ = {0u, 0u, name, __FILE__}; \
    ::qarcli::TraceScope trc1Scope_(trc1Block_, __LINE__)
// A helper that writes detail or error lines for its caller takes QAR_TRACE_PARAMS and is
// called with QAR_TRACE_ARGS; its lines go to the caller's block, without events.
#define QAR_TRACE_PARAMS TRC1_Block &trc1Block_, const ::qarcli::TraceScope &trc1Scope_
#define QAR_TRACE_ARGS trc1Block_, trc1Scope_
#define QAR_RETURN(result) return trc1Scope_.exit(__LINE__, (result))
// Detail and error lines, written only while their level is on; the host's TRC1_Printf
// writes them (it knows which levels are on).
#define QAR_DETAIL(...)                                                           \
    do {                                                                          \
        if (trc1Scope_.detail()) TRC1_Printf(&trc1Block_, __LINE__, __VA_ARGS__); \
    } while (0)
#define QAR_ERROR(...)                                                           \
    do {                                                                         \
        if (trc1Scope_.error()) TRC1_Printf(&trc1Block_, __LINE__, __VA_ARGS__); \
    } while (0)

namespace qarcli {

// How a parsed answer reads. A parser failure writes the error line
// "parseSoapResponseIntoArray failed, retCode = [%d]", an answer without rows the error
// line `noRowsLine`; both at `line`, in the caller's trace block.
enum class AnswerRead { kParserFailed, kNoRows, kRows };
AnswerRead readAnswer(QAR_TRACE_PARAMS, int line, const ParsedAnswer &answer,
                      const char *noRowsLine);

}  // namespace qarcli

// The usual line of an answer without rows.
#define QAR_NO_ROWS_LINE "parseSoapResponseIntoArray returned 0 rows"
// readAnswer for the calling function, its lines numbered where it is called.
#define QAR_READ_ANSWER(answer, noRowsLine) \
    ::qarcli::readAnswer(QAR_TRACE_ARGS, __LINE__, (answer), (noRowsLine))

#endif
