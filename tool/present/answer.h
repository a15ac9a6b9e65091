// answer.h - the operator's yes or no, asked and read one way for every subcommand of zcl
// that confirms a change (config rollback, config unset, system remove), by the rules of
// configuresystem's own question.
//
//   if (!askFirst("Remove the managed system db1:UD? Enter Y or N: ", force))
//       return declined(command);
//
// The answer is read from standard input a line at a time: "y" or "yes" (any case, blanks
// around ignored) is yes, "n" or "no" no. An empty line passes; any other line is refused
// once with ZCLCS016E of configuresystem's catalog, shown by the host's display with the
// line's first character, and the next line is read. The end of input is no, and so is
// input that never answers: the kMaxRefusedAnswers-th refused line (empty lines count),
// or kMaxAnswerBytes read without an answer. What follows the deciding line stays unread.
#ifndef ZCL_TOOL_ANSWER_H
#define ZCL_TOOL_ANSWER_H

#include <cstddef>
#include <string>

namespace zcltool {

constexpr int kMaxRefusedAnswers = 3;
constexpr std::size_t kMaxAnswerBytes = 64 * 1024;

// Asks `question` on promptStream() (standard output; standard error with --json) and
// reads the answer; true for yes. `force` answers yes without asking.
bool askFirst(const std::string &question, bool force);

}  // namespace zcltool

#endif
