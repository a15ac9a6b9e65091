// getCmdLineArgsArray: the option scan of getCmdLineArgs, with the values copied into a
// list of strings, optionally in upper case.
#include "test_util_support.h"

namespace utiltest {
namespace {

using StringList = QAR::Array<QAR::String>;

// Keeps the order of texts, which matters for the option list and for the expected values. Each
// text goes through c_str(), so it would end at an embedded NUL.
StringList listOf(const std::vector<std::string> &texts) {
    StringList list;
    for (const std::string &text : texts) list.append(QAR::String(text.c_str()));
    return list;
}

// Turns the list back into standard strings, so that a whole result can be compared with one
// EXPECT_EQ and a mismatch prints every element.
std::vector<std::string> textsOf(const StringList &list) {
    std::vector<std::string> texts;
    for (unsigned i = 0; i < list.getSize(); ++i) texts.push_back(list[i].data());
    return texts;
}

// Calls getCmdLineArgsArray on the full argument vector `args` (tool and command first).
std::vector<std::string> collect(std::vector<std::string> args,
                                 const std::vector<std::string> &options, char upperCase,
                                 const std::vector<std::string> &before = {}) {
    // The pointers lead into args, which is this helper's own copy. They stay valid until the
    // return as long as args is neither resized nor reassigned.
    std::vector<char *> argv;
    // For an empty argument &arg[0] points to the terminating NUL, so the row with "" passes a
    // real empty C string, not a null pointer.
    for (std::string &arg : args) argv.push_back(&arg[0]);
    // Closes the vector as main() receives it. The count passed below is args.size(), so the null
    // entry is not part of the scan.
    argv.push_back(nullptr);
    StringList optionList = listOf(options);
    StringList values = listOf(before);
    getCmdLineArgsArray(static_cast<int>(args.size()), argv.data(), &optionList, &values,
                        upperCase);
    return textsOf(values);
}

const std::vector<std::string> kPropertyOptions = {"-p", "--property"};

TEST(GetCmdLineArgsArray, CollectsCopiesOfTheValues) {
    using Texts = std::vector<std::string>;
    struct {
        const char *name;
        // Values run from behind the matched option to the next argument that starts with '-' or
        // to the end. In the first row "a.b=x" and "c.d=y" are taken and "-f" stops the run.
        Texts args;
        Texts options;
        // Only 1 asks for upper case here; the row with 2 shows that another non-zero value leaves
        // the text as typed.
        char upperCase;
        // Content of the list before the call. Found values are appended behind it, and a scan
        // that finds nothing leaves it as it was.
        Texts before;
        Texts expected;
    } cases[] = {
        {"upper case",
         {"zcl", "cmd", "-m", "s1", "-p", "a.b=x", "c.d=y", "-f"},
         kPropertyOptions,
         1,
         {},
         {"A.B=X", "C.D=Y"}},
        {"as typed with 0", {"zcl", "cmd", "-p", "a.b=x"}, kPropertyOptions, 0, {}, {"a.b=x"}},
        {"as typed with 2", {"zcl", "cmd", "-p", "a.b=x"}, kPropertyOptions, 2, {}, {"a.b=x"}},
        {"option in any case",
         {"zcl", "cmd", "--PROPERTY", "a=1"},
         kPropertyOptions,
         0,
         {},
         {"a=1"}},
        {"values kept first",
         {"zcl", "cmd", "-P", "a=1"},
         kPropertyOptions,
         0,
         {"old1", "old2"},
         {"old1", "old2", "a=1"}},
        {"only the first occurrence",
         {"zcl", "cmd", "-p", "a=1", "--property", "b=2"},
         kPropertyOptions,
         0,
         {},
         {"a=1"}},
        // The scan goes by position; the option list's order only orders the comparisons.
        {"first position wins",
         {"zcl", "cmd", "-p", "a", "--property", "b"},
         {"--property", "-p"},
         0,
         {},
         {"a"}},
        {"empty option list", {"zcl", "cmd", "-p", "a=1"}, {}, 0, {"old"}, {"old"}},
        {"option as the last argument",
         {"zcl", "cmd", "-m", "s1", "-p"},
         kPropertyOptions,
         0,
         {},
         {}},
        {"option without values", {"zcl", "cmd", "-p", "-f"}, kPropertyOptions, 0, {}, {}},
        {"only the first character counts",
         {"zcl", "cmd", "-p", "a.b=-1", "-1"},
         kPropertyOptions,
         0,
         {},
         {"a.b=-1"}},
        {"empty argument is a value",
         {"zcl", "cmd", "-p", "", "x"},
         kPropertyOptions,
         0,
         {},
         {"", "x"}},
        // Entry 1 is the command's own and never examined.
        {"entry 1 is not an option", {"zcl", "-p", "a", "b"}, kPropertyOptions, 0, {}, {}},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(collect(row.args, row.options, row.upperCase, row.before), row.expected);
    }
}

TEST(GetCmdLineArgsArray, ValuesAreCopies) {
    std::vector<std::string> args = {"zcl", "cmd", "-p", "a=1"};
    std::vector<char *> argv;
    for (std::string &arg : args) argv.push_back(&arg[0]);
    StringList options = listOf(kPropertyOptions), values;
    getCmdLineArgsArray(4, argv.data(), &options, &values, 1);
    // Writes in place without moving the string, so argv[3] still points to it.
    args[3][0] = 'z';  // the argument changes afterwards; the list keeps its copy
    ASSERT_EQ(values.getSize(), 1u);
    EXPECT_STREQ(values[0].data(), "A=1");
    // Holds for two reasons: argv sees the change made above, and the upper-case conversion worked
    // on the copy, since the rest of the argument is still as typed.
    EXPECT_EQ(std::string(argv[3]), "z=1");
}

}  // namespace
}  // namespace utiltest
