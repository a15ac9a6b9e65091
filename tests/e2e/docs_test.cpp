// docs_test.cpp - the help, the man page and the bash completion, all made from the
// tool's tables, and the README's command table beside 'zcl help'.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "zcl_fixture.h"

namespace e2e {
namespace {

// Compares the man page and completion script that the build left on disk, and the README in the
// source tree, with what the zcl binary prints. The helpers locate built files, render and cut up
// the page, and drive the completion function in a real bash. SetUp is not overridden, so a test
// starts without a store until it calls importTopology() or runs 'store init'; two tests depend on
// that state before they make one.
class DocsTest : public ZclTest {
protected:
    // The file the build made beside bin/ ("share/man/man1/zcl.1").
    static std::string built(const std::string &name) {
        // The last "/bin/" is the one that counts, so a binary at /home/bin/build/bin/zcl yields
        // the prefix /home/bin/build. The path must contain "/bin/": with no match substr keeps
        // the whole string.
        const std::string binary = ZCL_BINARY;
        return binary.substr(0, binary.rfind("/bin/")) + "/" + name;
    }

    // zcl(1) as man renders it, 200 columns wide (no line of the page is broken).
    ProcessResult renderedPage() {
        // -l makes man read this very file instead of searching for an installed page.
        // MANPAGER=cat keeps a pager from waiting for a key, and the C locale keeps option dashes
        // plain ASCII, which the expected strings rely on.
        return run(
            {"/usr/bin/man", "--warnings", "-l", built("share/man/man1/zcl.1")},
            {"MANWIDTH=200", "MANPAGER=cat", "PATH=/usr/bin:/bin", "HOME=" + path(""), "LANG=C"},
            "", kLimit);
    }

    // The part of a rendered page under `heading` (a section, or a subsection with its
    // indent: "   configuresystem"), up to the next heading of its level or above.
    static std::string partOf(const std::string &page, const std::string &heading) {
        // The indent stands for the heading's level: 0 for "OPTIONS", 3 for "   configuresystem".
        // Body text sits deeper than either.
        const std::size_t indent = heading.find_first_not_of(' ');
        std::istringstream lines(page);
        std::string part;
        bool in = false;
        for (std::string line; std::getline(lines, line);) {
            const std::size_t at = line.find_first_not_of(' ');
            // Each line at the heading's level or further left either opens the part or closes it,
            // by comparison with the whole line. For "   login", a line at column 3 or 0 ends the
            // part while text at column 7 stays in. Blank lines give npos and change nothing. The
            // heading itself is included, and an unknown heading gives an empty string.
            if (at != std::string::npos && at <= indent) in = line == heading;
            if (in) part += line + "\n";
        }
        return part;
    }

    // The words the completion offers for the command line `words`, the last one being
    // completed. The first word is the built zcl, as a path typed; the others are split
    // at ':' and '=' as bash splits them (COMP_WORDBREAKS).
    ProcessResult complete(const std::vector<std::string> &words,
                           const std::vector<std::string> &extraEnv = {}) {
        // words[0] is never read: the built binary's path takes its place, which is why the loop
        // starts at 1.
        std::vector<std::string> pieces{ZCL_BINARY};
        for (std::size_t i = 1; i < words.size(); ++i) {
            const std::string &word = words[i];
            // Opened before any character is looked at, so an empty last word still becomes a
            // piece of its own. That is how a test asks what is offered after a space.
            pieces.emplace_back();
            for (std::size_t at = 0; at < word.size(); ++at) {
                const bool breaks = word[at] == ':' || word[at] == '=';
                // A new piece starts wherever the text changes between separator and other
                // characters: "n1:UD" becomes "n1", ":", "UD", and "db1:" becomes "db1", ":".
                // Neighbouring separators stay together. The test for at > 0 avoids a stray empty
                // piece in front of the first character.
                if (at > 0 && breaks != (word[at - 1] == ':' || word[at - 1] == '='))
                    pieces.emplace_back();
                pieces.back() += word[at];
            }
        }
        // Bash runs this text, so every piece goes in single quotes to reach the completion
        // unexpanded, "db$(id)" included. Neither a word nor the build path may contain a single
        // quote itself.
        std::string line =
            "source '" + built("share/bash-completion/completions/zcl") + "'; COMP_WORDS=(";
        for (const std::string &piece : pieces) line += "'" + piece + "' ";
        // COMP_CWORD counts from 0 and points at the last piece: "zcl config show db1:" makes five
        // pieces, so it is 4. When COMPREPLY is empty, printf still runs its format once and
        // prints a bare newline, so "nothing offered" reads as "\n" and not as "".
        line += "); COMP_CWORD=" + std::to_string(pieces.size() - 1) +
                "; _zcl; printf '%s\\n' \"${COMPREPLY[@]}\"";
        return run({"/bin/bash", "--norc", "-c", line}, environment(extraEnv), "", kLimit);
    }

    // The lines of `text`, sorted.
    static std::vector<std::string> sortedLines(const std::string &text) {
        std::istringstream lines(text);
        std::vector<std::string> all;
        for (std::string line; std::getline(lines, line);) all.push_back(line);
        std::sort(all.begin(), all.end());
        return all;
    }
};

TEST_F(DocsTest, ManPageRendersAndNamesEveryCommand) {
    const std::string page = built("share/man/man1/zcl.1");
    EXPECT_EQ(readFile(page), zcl({"help", "--man"}).out) << "the build's page is zcl's";
    // Run apart from renderedPage() for a narrower width of 100. Long lines can wrap here, so the
    // strings looked for below are short.
    const ProcessResult r =
        run({"/usr/bin/man", "--warnings", "-l", page},
            {"MANWIDTH=100", "MANPAGER=cat", "PATH=/usr/bin:/bin", "HOME=" + path(""), "LANG=C"},
            "", kLimit);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // --warnings sends the formatter's complaints to standard error, so an empty stream is the
    // actual check; the exit status alone would not show them.
    EXPECT_EQ(r.err, "") << "groff warns of nothing";
    for (const char *part :
         {"ZCL(1)", "NAME", "SYNOPSIS", "EXIT STATUS", "ENVIRONMENT", "configuresystem",
          "--secret SECTION.ENTRY", "system add", "-p, --product CODE", "config unset",
          "store init", "11  there is no store yet", "(YB,"})
        EXPECT_TRUE(Contains(r.out, part));
    EXPECT_TRUE(Lacks(r.out, "@MANAGEMENT@"));
}

// zcl's --server, its settings and a confirmed command's --dry-run are in zcl(1) where
// they belong, and in 'zcl help'.
TEST_F(DocsTest, ManPageAndHelpShowZclsOptions) {
    const ProcessResult r = renderedPage();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string help = zcl({"help"}).out;
    const std::string configureHelp = zcl({"help", "configuresystem"}).out;
    const struct {
        std::string text;  // a page, or a part of one
        std::string heading;
        // A part that ends in "\n" must stand at the end of a line. "--dry-run\n" is therefore
        // found only where the option has an entry of its own, since in the synopsis a ']' follows
        // it.
        std::vector<std::string> parts;
    } cases[] = {
        {partOf(r.out, "SYNOPSIS"),
         "SYNOPSIS",
         {"zcl [--store PATH] [--server URL] [--quiet] COMMAND [ARGUMENTS]"}},
        {partOf(r.out, "OPTIONS"), "OPTIONS", {"--store PATH", "--server URL", "--quiet"}},
        {partOf(r.out, "   configuresystem"),
         "configuresystem",
         {"zcl configuresystem -m NAME -p PROPERTY [PROPERTY ...] [-f] [--dry-run]\n",
          "Options zcl adds:", "--dry-run\n", "--secret SECTION.ENTRY\n"}},
        {partOf(r.out, "   config unset"), "config unset", {"[--dry-run]", "--dry-run\n"}},
        {partOf(r.out, "   login"), "login", {"--server URL\n"}},
        {partOf(r.out, "ENVIRONMENT"),
         "ENVIRONMENT",
         {"ZCL_STORE\n", "ZCL_SERVER\n", "ZCL_CA_FILE\n", "ZCL_PROXY\n", "ZCL_TIMEOUT\n"}},
        {help, "zcl help", {"--server URL", "ZCL_SERVER", "ZCL_TIMEOUT"}},
        {configureHelp,
         "zcl help configuresystem",
         {"Usage: zcl configuresystem -m NAME -p PROPERTY [PROPERTY ...] [-f] [--dry-run]\n",
          "  --dry-run "}},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.heading);
        for (const std::string &part : row.parts) EXPECT_TRUE(Contains(row.text, part));
    }
    // The counterpart of the rows above: a command that only lists must not advertise --dry-run.
    EXPECT_TRUE(Lacks(partOf(r.out, "   system list"), "--dry-run"));
}

// The settings of the README's table are those of 'zcl help' and of zcl(1), no more.
TEST_F(DocsTest, SettingsAreTheReadmes) {
    std::set<std::string> inReadme, inHelp, inPage;
    std::istringstream readme(readFile(std::string(ZCL_SOURCE_DIR) + "/README.md"));
    bool inTable = false;
    for (std::string line; std::getline(readme, line);) {
        // Any other "### " title closes the table. In a row the name starts at column 3, after "|
        // `", and runs to the next backquote: for "| `ZCL_STORE` |" that one is at 12, which gives
        // 9 characters.
        if (line.compare(0, 4, "### ") == 0) inTable = line == "### Settings";
        if (inTable && line.compare(0, 3, "| `") == 0)
            inReadme.insert(line.substr(3, line.find('`', 3) - 3));
    }
    std::istringstream help(zcl({"help"}).out);
    inTable = false;
    for (std::string line; std::getline(help, line);) {
        // The title opens the block and the first empty line closes it. Only lines indented by
        // exactly two spaces name a setting; deeper ones continue a description and are skipped.
        if (line == "Settings (environment):" || line.empty())
            inTable = line == "Settings (environment):";
        else if (inTable && line.compare(0, 2, "  ") == 0 && line[2] != ' ')
            inHelp.insert(line.substr(2, line.find(' ', 2) - 2));
    }
    const ProcessResult r = renderedPage();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::istringstream page(partOf(r.out, "ENVIRONMENT"));
    // Names stand alone at an indent of exactly seven columns, with their descriptions further in.
    // The rest of the line is taken whole, so a prose line at that indent in ENVIRONMENT would
    // count as a setting and fail the comparison.
    for (std::string line; std::getline(page, line);)
        if (line.size() > 7 && line.compare(0, 7, "       ") == 0 && line[7] != ' ')
            inPage.insert(line.substr(7));
    // Guards the two comparisons below: if the layouts changed and the parsers found nothing,
    // three empty sets would be equal.
    EXPECT_GE(inReadme.size(), 10u);
    EXPECT_EQ(inHelp, inReadme);
    EXPECT_EQ(inPage, inReadme);
}

// mandoc's checks of zcl(1), style included, find nothing; the page carries the date
// of the build's configuration (the release date, or SOURCE_DATE_EPOCH's).
TEST_F(DocsTest, ManPagePassesMandocLint) {
    const std::string page = built("share/man/man1/zcl.1");
    const std::string head = std::string(".TH ZCL 1 \"") + ZCL_MAN_DATE + "\" ";
    EXPECT_EQ(readFile(page).compare(0, head.size(), head), 0) << readFile(page).substr(0, 80);
    // The skip leaves the test at this point, so the date above is checked even on a machine
    // without mandoc.
    if (access("/usr/bin/mandoc", X_OK) != 0) GTEST_SKIP() << "mandoc is not installed";
    const ProcessResult r = run({"/usr/bin/mandoc", "-Tlint", "-Wstyle", page},
                                {"PATH=/usr/bin:/bin", "LANG=C"}, "", kLimit);
    // Both streams are joined so that a finding on either one fails the test and is printed with
    // it.
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(r.exitCode, 0);
}

TEST_F(DocsTest, CompletionCompletesSubcommandsAndOptions) {
    importTopology();  // names the completion must not offer for options or a new system
    // These rows check samples, not the full offer: each word in `offered` must appear and none in
    // `notOffered` may. The second list shows that the typed prefix filters ("--ser" leaves out
    // "--secret") and that context does too: "config show" with its system already given no longer
    // offers system names.
    const struct {
        std::vector<std::string> words;
        std::vector<std::string> offered;
        std::vector<std::string> notOffered;
    } cases[] = {
        {{"zcl", "sys"}, {"system"}, {"store"}},
        {{"zcl", "s"}, {"system", "store"}, {"config"}},
        {{"zcl", "--store", "x.db", "con"}, {"config", "configuresystem"}, {}},
        {{"zcl", "system", ""}, {"list", "add", "import"}, {"grant"}},
        {{"zcl", "system", "add", "n1:UD", "--pro"}, {"--product"}, {"--json"}},
        {{"zcl", "config", "unset", "n1", "--"}, {"--instance", "--dry-run"}, {"--purge"}},
        {{"zcl", "configuresystem", "-m", "db1:UD", "--se"}, {"--secret"}, {"--system"}},
        {{"zcl", "configuresystem", "-"},
         {"-m", "--system", "-p", "--json", "--properties-file"},
         {}},
        {{"zcl", "configuresystem", "--w"}, {"--where"}, {}},
        {{"zcl", "help", "us"}, {"user"}, {}},
        {{"zcl", "configuresystem", "-m", "db1:UD", "--dr"}, {"--dry-run"}, {}},
        {{"zcl", "configuresystem", "--ser"}, {"--server"}, {"--secret", "--store"}},
        {{"zcl", "--ser"}, {"--server"}, {}},
        {{"zcl", "config", "show", "db1:UD", "--st"}, {"--store"}, {}},
        {{"zcl", "login", "--ser"}, {"--server"}, {}},
        {{"zcl", "system", "add", ""}, {"--product", "--thru"}, {"hub:YB", "db1:UD"}},
        {{"zcl", "config", "show", "db1:UD", ""}, {"--json"}, {"db1:UD"}},
        {{"zcl", "system", "import", "x.json", "--"}, {"--json"}, {}},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.words.back());
        const ProcessResult r = complete(row.words);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        std::istringstream lines(r.out);
        std::vector<std::string> offered;
        for (std::string line; std::getline(lines, line);) offered.push_back(line);
        for (const std::string &word : row.offered)
            EXPECT_NE(std::find(offered.begin(), offered.end(), word), offered.end()) << word;
        for (const std::string &word : row.notOffered)
            EXPECT_EQ(std::find(offered.begin(), offered.end(), word), offered.end()) << word;
    }
}

// Values and arguments that name managed systems are completed from the store, those
// that name files from the folders; the offer is exactly what fits.
TEST_F(DocsTest, CompletionCompletesNodesAndFiles) {
    importTopology();
    // A name the shell would expand, were it ever a shell word.
    mustRun({"system", "add", "db$(id):UD", "--product", "UD", "--host", "db2"});
    // The names are chosen to share prefixes: "props/d" fits both a file and a folder, "props/n"
    // only one file.
    ASSERT_EQ(mkdir(path("props").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(path("props/dir").c_str(), 0700), 0);
    for (const char *file : {"props/db.props", "props/names.txt"}) std::ofstream(path(file)) << "";
    const std::string db = path("props/db.props"), dir = path("props/dir"),
                      names = path("props/names.txt");
    // Here the offer must match exactly, so a superfluous word fails as well. Several rows put an
    // option and its value before the word, such as "--version 2" or "-p A.B=c", to show that the
    // value is not mistaken for the system's name.
    const struct {
        std::vector<std::string> words;
        std::vector<std::string> offered;  // all of it, in any order
    } cases[] = {
        {{"zcl", "config", "show", ""},
         {"db$(id):UD", "db1:RD", "db1:UD", "hub:YB", "web1:PG", "web1:QW"}},
        {{"zcl", "system", "show", "w"}, {"web1:PG", "web1:QW"}},
        {{"zcl", "system", "remove", "-f", "h"}, {"hub:YB"}},
        {{"zcl", "config", "history", "db$"}, {"db$(id):UD"}},
        // Readline replaces what follows the ':' bash split the word at.
        {{"zcl", "config", "show", "db1:"}, {"RD", "UD"}},
        {{"zcl", "config", "diff", "db1:U"}, {"UD"}},
        {{"zcl", "config", "show", "--version", "2", "hub"}, {"hub:YB"}},
        {{"zcl", "configuresystem", "-m", "web1:P"}, {"PG"}},
        {{"zcl", "configuresystem", "-p", "A.B=c", "--system", "h"}, {"hub:YB"}},
        {{"zcl", "system", "add", "n1:UD", "--product", "UD", "--thru", "h"}, {"hub:YB"}},
        {{"zcl", "--store", path("store/store.db"), "system", "show", "h"}, {"hub:YB"}},
        {{"zcl", "--store=" + path("store/store.db"), "system", "show", "h"}, {"hub:YB"}},
        {{"zcl", "--store", path("store/none.db"), "system", "show", "h"}, {}},
        {{"zcl", "configuresystem", "--properties-file", path("props/d")}, {db, dir}},
        {{"zcl", "configuresystem", "--systems", path("props/n")}, {names}},
        {{"zcl", "--store", path("props/d")}, {db, dir}},
        {{"zcl", "system", "import", path("props/n")}, {names}},
        {{"zcl", "login", "--ca-file", path("props/db")}, {db}},
        {{"zcl", "system", "list", path("props/n")}, {}},
    };
    for (const auto &row : cases) {
        // The last word alone would not tell the rows apart, as several end in "h".
        SCOPED_TRACE(row.words[row.words.size() - 2] + " " + row.words.back());
        const ProcessResult r = complete(row.words);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        std::vector<std::string> expected = row.offered;
        std::sort(expected.begin(), expected.end());
        std::vector<std::string> offered = sortedLines(r.out);
        // Drops the blank line that printf leaves when nothing is offered; otherwise the rows that
        // expect an empty list would compare {""} with {}.
        offered.erase(std::remove(offered.begin(), offered.end(), ""), offered.end());
        EXPECT_EQ(offered, expected) << r.out;
    }
    EXPECT_NE(access(path("store/none.db").c_str(), F_OK), 0) << "no store was created";
    // A zcl-server's names are not asked for while the operator types.
    const ProcessResult remote =
        complete({"zcl", "config", "show", "h"}, {"ZCL_SERVER=http://127.0.0.1:9"});
    EXPECT_EQ(remote.exitCode, 0) << remote.err;
    EXPECT_EQ(remote.out, "\n");
}

// What the completion asks zcl for names reads the store and creates nothing: no store,
// no key; it shows no message, but for a usage error.
TEST_F(DocsTest, NodeNamesAreReadWithoutCreatingAnything) {
    // Run after the direct call and again after the one through bash, since either could leave a
    // store or key behind. It has to come before importTopology().
    auto nothingMade = [&] {
        for (const char *file : {"store/store.db", "key/key"})
            EXPECT_NE(access(path(file).c_str(), F_OK), 0) << file;
    };
    ProcessResult r = zcl({"__complete", "nodes", ""});
    // The missing store shows only in the status, 11, with both streams empty. The completion then
    // turns this into an ordinary empty offer with status 0.
    EXPECT_EQ(r.exitCode, 11) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    nothingMade();
    r = complete({"zcl", "system", "show", ""});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "\n") << "nothing offered";
    nothingMade();

    importTopology();
    // Called directly, zcl gets "db1:" unsplit and answers with full names. Through bash the same
    // prefix offers just "RD" and "UD", as the previous test expects.
    r = zcl({"__complete", "nodes", "db1:"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "db1:RD\ndb1:UD\n");
    EXPECT_EQ(r.err, "");
    // Three ways to misuse it: no arguments, an unknown kind, and one argument too many. Their
    // sizes are 1, 3 and 4, which is what tells them apart in the trace.
    for (const std::vector<std::string> &args : {std::vector<std::string>{"__complete"},
                                                 {"__complete", "users", ""},
                                                 {"__complete", "nodes", "a", "b"}}) {
        SCOPED_TRACE(args.size());
        r = zcl(args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_TRUE(Contains(r.err, "usage: zcl __complete nodes PREFIX"));
    }
    // The subcommand serves the completion script, so neither the help nor the page mentions it.
    EXPECT_TRUE(Lacks(zcl({"help"}).out, "__complete"));
    EXPECT_TRUE(Lacks(readFile(built("share/man/man1/zcl.1")), "__complete"));
}

// Every subcommand 'zcl help' lists is a row of the README's command table, and the table
// has no other.
TEST_F(DocsTest, ReadmeCommandTableMatchesHelp) {
    const ProcessResult help = zcl({"help"});
    ASSERT_EQ(help.exitCode, 0);
    std::vector<std::string> listed;
    std::istringstream lines(help.out);
    bool inCommands = false;
    for (std::string line; std::getline(lines, line);) {
        if (line == "Commands:" || line.empty()) inCommands = line == "Commands:";
        if (!inCommands || line.compare(0, 6, "  zcl ") != 0) continue;
        // The synopsis ends at the first double space after the indent: in "  zcl store init  ..."
        // that is at 16, which gives 14 characters. The search starts at 2 so as not to find the
        // indent itself. Without a double space the rest of the line is taken.
        std::string synopsis = line.substr(2, line.find("  ", 2) - 2);
        // configuresystem is left out here and in the count of README rows below. Both places must
        // agree, or the final comparison of the two counts fails.
        if (synopsis.compare(0, 20, "zcl configuresystem ") == 0) continue;
        listed.push_back(synopsis);
    }
    // Without this, a changed help layout that yields no commands would leave the loop below
    // nothing to check.
    ASSERT_GT(listed.size(), 10u) << help.out;
    std::string readme = readFile(std::string(ZCL_SOURCE_DIR) + "/README.md");
    std::size_t rows = 0;
    std::istringstream readmeLines(readme);
    for (std::string line; std::getline(readmeLines, line);)
        if (line.compare(0, 7, "| `zcl ") == 0 &&
            line.compare(0, 22, "| `zcl configuresystem") != 0)
            ++rows;
    for (std::string synopsis : listed) {
        // A '|' inside a Markdown table cell is written "\|". Stepping by 2 passes the backslash
        // and the bar just written: "a|b" becomes "a\|b" and the search goes on at 3. A smaller
        // step would find the same bar again without end. The loop variable is a copy, so `listed`
        // stays unescaped.
        for (std::size_t at = 0; (at = synopsis.find('|', at)) != std::string::npos; at += 2)
            synopsis.replace(at, 1, "\\|");
        EXPECT_TRUE(Contains(readme, "| `" + synopsis + "` |"));
    }
    // The loop proves that each listed command has its row; equal counts then reveal a row that
    // the help does not have.
    EXPECT_EQ(rows, listed.size());
}

// Covers both ways to ask, "help TOPIC" and "--help" after a subcommand, for one-word and two-word
// topics. No store is made first, so help has to work without one.
TEST_F(DocsTest, EveryTopicHasHelp) {
    for (const std::vector<std::string> &args : {std::vector<std::string>{"help", "help"},
                                                 {"help", "version"},
                                                 {"help", "system", "set"},
                                                 {"user", "grant", "--help"},
                                                 {"store", "init", "--help"}}) {
        SCOPED_TRACE(args[1]);
        const ProcessResult r = zcl(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out.compare(0, 11, "Usage: zcl "), 0) << r.out;
    }
    EXPECT_TRUE(Contains(zcl({"user", "grant", "--help"}).out, "--role ROLE"));
}

// The exit statuses are one table, the same in 'zcl help' and the README, and the
// operator sees each of zcl's own where it belongs.
TEST_F(DocsTest, ExitStatusTableIsOneAndHolds) {
    std::set<int> inHelp, inReadme;
    std::istringstream help(zcl({"help"}).out);
    bool inTable = false;
    for (std::string line; std::getline(help, line);) {
        // Nothing switches this off again, so all lines after the title are scanned. No later line
        // of the help may begin with a number unless it is a status.
        if (line == "Exit status:") inTable = true;
        int status = 0;
        if (inTable && std::sscanf(line.c_str(), " %d  ", &status) == 1) inHelp.insert(status);
    }
    std::istringstream readme(readFile(std::string(ZCL_SOURCE_DIR) + "/README.md"));
    inTable = false;
    for (std::string line; std::getline(readme, line);) {
        if (line == "### Exit statuses") inTable = true;
        if (line == "### Messages") inTable = false;
        int status = 0;
        // sscanf returns 1 once the number is read, so "| 11 | ..." counts, while a heading or a
        // "|---|" line converts nothing. The scan is bounded by the "### Messages" title, which
        // must therefore follow the table.
        if (inTable && std::sscanf(line.c_str(), "| %d |", &status) == 1) inReadme.insert(status);
    }
    EXPECT_EQ(inHelp, inReadme);
    // The sets hold each status once, so this is the number of different ones. A new status needs
    // this figure changed along with the help and the README.
    EXPECT_EQ(inHelp.size(), 14u);

    // This must come before 'store init', as status 11 is for a store that does not exist yet.
    const ProcessResult missing = zcl({"system", "list"});
    EXPECT_EQ(missing.exitCode, 11) << missing.err;
    EXPECT_TRUE(Contains(missing.err, "zcl store init"));
    mustRun({"store", "init"});
    // The last row passes its system through standard input with "--systems -" and has no -f, so
    // its input holds no "y" to confirm anything. It ends with 10, the status a cancelled request
    // has in descriptor_test.cpp, while the row with -f gets 9 for the same unknown system.
    const struct {
        std::vector<std::string> args;
        std::string input;
        int status;
    } cases[] = {
        {{"system", "list", "--jsn"}, "", 1},
        {{"system", "show", "nosuch:UD"}, "", 4},
        {{"config", "show", "nosuch:UD"}, "", 4},
        {{"system", "remove", "nosuch:UD", "-f"}, "", 4},
        {{"configuresystem", "-m", "nosuch:UD", "-p", "A.B=c", "-f"}, "", 9},
        {{"configuresystem", "--systems", "-", "-p", "A.B=c"}, "nosuch:UD\n", 10},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.args[0] + " " + row.args[1]);
        EXPECT_EQ(zcl(row.args, row.input).exitCode, row.status);
    }
}

}  // namespace
}  // namespace e2e
