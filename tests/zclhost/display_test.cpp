// Message display of libzclhost against the real catalogs (ZCL_CATALOG_DIR, set here and
// by ctest) and against small catalogs of a temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <pugixml.hpp>
#include <set>
#include <vector>

#include "zclhost_support.h"
#include "zclhostext.h"

namespace {

using zcltest::ScopedEnv;
using zcltest::StdoutCapture;
using zcltest::TempDir;

constexpr const char *kCli = "zclconfiguresystemErr.xml";
constexpr const char *kCtrl = "qar_ctrl_msg.xml";
// 005E with the parameter sys1: the line of several cases below.
constexpr const char *kManagementServerSys1 =
    "ZCLCS005E The managed system sys1 is a management server and cannot be configured. Name "
    "the managed system of the agent you want to configure.\n";

// Holds parameter copies as the writable texts the host interface takes.
struct ParamList {
    // The pointers lead into the strings of texts_, so they are taken once the strings sit in the
    // member. A copied ParamList would still point into the strings of the first one.
    explicit ParamList(std::vector<std::string> texts) : texts_(std::move(texts)) {
        for (std::string &text : texts_) pointers_.push_back(text.data());
    }
    // An empty list becomes a null pointer, so the cases without parameters also check that the
    // display functions take null with a count of 0.
    char **get() { return pointers_.empty() ? nullptr : pointers_.data(); }
    int count() const { return static_cast<int>(pointers_.size()); }

private:
    std::vector<std::string> texts_;
    std::vector<char *> pointers_;
};

// Shows the message found by its key and returns what was captured. The capture has to start
// before the call. `option` 1 ends the line; 0 shows a prompt without a line end.
std::string shownByMsg(const char *key, std::vector<std::string> params, const char *catalog,
                       int option = 1) {
    ParamList list(std::move(params));
    StdoutCapture out;
    displayMsg(key, list.get(), catalog, 1, list.count(), option);
    return out.finish();
}

// The controller's counterpart of shownByMsg: the message is looked up by its whole ID, such as
// QARDP000I, and there is no option, so the text comes as a line.
std::string shownByCliXml(const char *id, std::vector<std::string> params,
                          const char *catalog = kCtrl) {
    ParamList list(std::move(params));
    StdoutCapture out;
    displayCliXmlMsg(id, list.get(), catalog, list.count());
    return out.finish();
}

// Returns the captured text and hands the call's return value out through `result`, as tests need
// both: 0 goes with a shown line, and a refused code gives another value and no text.
std::string rendered(const char *code, int *result, const char *catalog = kCli) {
    StdoutCapture out;
    *result = zclRenderMessageCode(code, catalog);
    return out.finish();
}

class Display : public ::testing::Test {
protected:
    // Set as the fixture is built, so the tests read the catalogs of the build whatever the
    // caller's environment says.
    ScopedEnv catalogDir_{"ZCL_CATALOG_DIR", ZCL_TEST_CATALOG_DIR};
};

// A catalog of its own in a temporary folder, named uniquely: catalogs are cached.
class OwnCatalog : public ::testing::Test {
protected:
    // Wraps `messages` in the root element a catalog needs. The returned pointer leads into name_,
    // so it holds until the next write() of the same test.
    const char *write(const std::string &name, const std::string &messages) {
        zcltest::writeFile(dir_.file(name),
                           "<?xml version=\"1.0\"?>\n<catalog>\n" + messages + "</catalog>\n");
        name_ = name;
        return name_.c_str();
    }
    // Must stay declared before catalogDir_: members are built in the order of their declaration,
    // and catalogDir_ takes its value from this folder's path.
    TempDir dir_;
    ScopedEnv catalogDir_{"ZCL_CATALOG_DIR", dir_.path().c_str()};
    std::string name_;
};

// A key may carry its selector or leave it out: 005E and 005E@S show the same line. The line
// starts with the catalog's ID for the message, not with the key asked for.
TEST_F(Display, CommandMessagesAsLines) {
    const struct {
        const char *key;
        std::vector<std::string> params;
        const char *line;
    } cases[] = {
        {"005E", {"sys1"}, kManagementServerSys1},
        {"005E@S", {"sys1"}, kManagementServerSys1},
        {"008I", {"web01"}, "ZCLCS008I The configuration of managed system web01 was applied.\n"},
        {"003E@S",
         {"sys1", "HP"},
         "ZCLCS003E The managed system sys1 was not found on the management server. Check the "
         "name (names are case-sensitive) and try again.\n"},
        {"020E@S", {}, "ZCLCS020E The deploy controller reported an error; its message follows.\n"},
        {"014E@C",
         {},
         "ZCLCS014E The management server refused the session: you are not logged in, or the "
         "session has expired. Log in again and retry the command.\n"},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.key);
        EXPECT_EQ(shownByMsg(row.key, row.params, kCli), row.line);
    }
}

TEST_F(Display, PromptHasNoLineEndAndIsFlushed) {
    // A writable array, as the interface takes char * and not const char *.
    char name[] = "sys1";
    char *params[] = {name};
    StdoutCapture out;
    displayMsg("007I", params, kCli, 1, 1, 0);
    // Read while the capture still runs. A prompt left in a stdio buffer would be missing here and
    // turn up in finish() alone, and a user would then be asked nothing before the program waits
    // for the answer.
    const std::string beforeAnyFlush = out.text();
    const std::string all = out.finish();
    EXPECT_EQ(beforeAnyFlush, "ZCLCS007I Configure managed system sys1? Enter Y or N: ");
    EXPECT_EQ(all, beforeAnyFlush);
}

// The prompt shown again after a wrong answer is an error message by its key, yet option 0 still
// leaves out the line end, so the next answer is typed behind it.
TEST_F(Display, RePromptShowsTheRefusedAnswer) {
    EXPECT_EQ(shownByMsg("016E", {"x"}, kCli, 0),
              "ZCLCS016E 'x' is not a valid answer. Enter Y or N: ");
}

// The replacement line drops the selector, so 042E@S shows as 042E, and joins the parameters with
// a comma and a blank. Without parameters the part "Parameters:" is left out altogether.
TEST_F(Display, MissingMessageStillShowsKeyAndParameters) {
    EXPECT_EQ(shownByMsg("042E@S", {"a", "b"}, kCli),
              "042E Message text not found in catalog zclconfiguresystemErr.xml. Parameters: a, "
              "b\n");
    EXPECT_EQ(shownByMsg("042E", {}, kCli),
              "042E Message text not found in catalog zclconfiguresystemErr.xml.\n");
    // The selector is part of the lookup: 014E exists with C only.
    EXPECT_EQ(shownByMsg("014E@S", {}, kCli),
              "014E Message text not found in catalog zclconfiguresystemErr.xml.\n");
}

// A catalog is named by a plain file name within the catalog folder. Names with a slash, the name
// "..", an empty name and null get the same kind of line as a file that is not there, so a name
// cannot lead out of the folder; null shows as (none).
TEST_F(Display, UnreadableOrRefusedCatalogStillShowsKeyAndParameters) {
    const struct {
        const char *catalog;
        const char *line;
    } cases[] = {
        {"nosuch.xml", "005E Catalog nosuch.xml cannot be read. Parameters: sys1\n"},
        {"../catalogs/zclconfiguresystemErr.xml",
         "005E Catalog ../catalogs/zclconfiguresystemErr.xml cannot be read. Parameters: sys1\n"},
        {"/etc/hosts", "005E Catalog /etc/hosts cannot be read. Parameters: sys1\n"},
        {"..", "005E Catalog .. cannot be read. Parameters: sys1\n"},
        {"", "005E Catalog  cannot be read. Parameters: sys1\n"},
        {nullptr, "005E Catalog (none) cannot be read. Parameters: sys1\n"},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.catalog ? row.catalog : "(null)");
        EXPECT_EQ(shownByMsg("005E@S", {"sys1"}, row.catalog), row.line);
    }
}

// A parameter not given leaves its place empty, which is why QARDP019E reads "host of  is" with
// two blanks. For an ID the catalog lacks, all five parameters are listed, so none of the
// controller's details is lost.
TEST_F(Display, DeployControllerMessagesWithParameters) {
    const struct {
        const char *id;
        std::vector<std::string> params;
        const char *line;
    } cases[] = {
        {"QARDP000I", {"sys1"}, "QARDP000I The configuration of sys1 was applied.\n"},
        {"QARDP002E",
         {"sys1", "line 3 has no '='"},
         "QARDP002E The configuration sent for sys1 cannot be read: line 3 has no '='. Check the "
         "properties given with -p and retry the command.\n"},
        {"QARDP005E",
         {"sys1", "KUL"},
         "QARDP005E The managed system sys1 (product KUL) does not take this kind of "
         "configuration. Check the managed system name and the properties given with -p, then "
         "retry the command.\n"},
        {"QARDP019E",
         {},
         "QARDP019E The OS agent on the host of  is not running. Start the OS agent on that host "
         "and retry the command.\n"},
        {"QARDP042E",
         {"a", "b", "c", "d", "e"},
         "QARDP042E Message text not found in catalog qar_ctrl_msg.xml. Parameters: a, b, c, d, "
         "e\n"},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.id);
        EXPECT_EQ(shownByCliXml(row.id, row.params), row.line);
    }
}

TEST_F(Display, ControllerMessageWithoutParameterList) {
    StdoutCapture out;
    // Null with a count of 0 must not be read from. Both places of the text stay empty, which
    // gives the two blanks after "of" and the ": ." in the expected line.
    displayCliXmlMsg("QARDP006E", nullptr, kCtrl, 0);
    EXPECT_EQ(out.finish(),
              "QARDP006E The configuration of  could not be stored: . Ask the administrator of the "
              "management server to check its store, then retry the command.\n");
}

// A message code is key@selector, optionally followed by @count@ and the parameters.
// 003E@S@2@sys1@HP thus reads as key 003E, selector S and the two parameters sys1 and HP. A comma
// does not divide parameters, and 008I@S@1@ gives one empty parameter, not none. A well-formed
// code whose message the catalog lacks still counts as rendered, with result 0.
TEST_F(Display, RendersMessageCodes) {
    const struct {
        const char *code;
        const char *line;
    } cases[] = {
        {"005E@S@1@sys1", kManagementServerSys1},
        {"003E@S@2@sys1@HP",
         "ZCLCS003E The managed system sys1 was not found on the management server. Check the "
         "name (names are case-sensitive) and try again.\n"},
        {"014E@C",
         "ZCLCS014E The management server refused the session: you are not logged in, or the "
         "session has expired. Log in again and retry the command.\n"},
        {"002E@S",
         "ZCLCS002E You are not authorized to configure managed systems. Ask an administrator "
         "of the management server to grant you the right to configure systems.\n"},
        // The last parameter takes the rest of the text, '@' included.
        {"008I@S@1@web@01", "ZCLCS008I The configuration of managed system web@01 was applied.\n"},
        {"017E@S@1@a,b",
         "ZCLCS017E The OS agent that manages a,b is not running. Start the OS "
         "agent on that host and retry the command.\n"},
        {"008I@S@1@", "ZCLCS008I The configuration of managed system  was applied.\n"},
        {"042E@S@1@x",
         "042E Message text not found in catalog zclconfiguresystemErr.xml. Parameters: x\n"},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.code);
        // Starts at a value other than the expected 0, so success has to come from the call.
        int result = -1;
        EXPECT_EQ(rendered(row.code, &result), row.line);
        EXPECT_EQ(result, 0);
    }
}

// The accepted shape is strict: three digits and a capital letter, '@', one capital selector, then
// the end or a count of at least 1 with its parameters. 005E@S@1 fails because nothing follows the
// count, whereas 005E@S@1@ would name an empty parameter. Other text, like the SQL statement here,
// prints nothing and returns non-zero, so a caller can tell it from a message.
TEST_F(Display, RefusesTextsThatAreNoMessageCodes) {
    const char *cases[] = {"",
                           "005E",
                           "05E@S",
                           "005e@S",
                           "005E@s",
                           "005E-S",
                           "005E@S@",
                           "005E@S@1",
                           "005E@S@x@a",
                           "005E@S@0@a",
                           "005E@SX",
                           "A05E@S@1@x",
                           "SELECT PRODUCT FROM Z9SRV.INODESTS",
                           nullptr};
    for (const char *code : cases) {
        SCOPED_TRACE(code ? code : "(null)");
        int result = 0;
        EXPECT_EQ(rendered(code, &result), "");
        EXPECT_NE(result, 0);
    }
}

// This output takes its text as it stands: no catalog is read, and {1} stays in the line where
// displayMsg would replace it.
TEST_F(Display, ResourceDataPrintsTheFirstTextAsOneLine) {
    char text[] = "plain text, {1} not replaced";
    char blank[] = " ";
    char *texts[] = {text};
    char *headings[] = {blank};
    {
        StdoutCapture out;
        vOutputResourceData(texts, 42, 1, 1, headings, 0);
        EXPECT_EQ(out.finish(), "plain text, {1} not replaced\n");
    }
    // The block above ends the first capture before this one starts. Null texts print nothing at
    // all, not even a line end.
    StdoutCapture out;
    vOutputResourceData(nullptr, 0, 1, 1, headings, 0);
    EXPECT_EQ(out.finish(), "");
}

TEST_F(Display, CatalogDirFollowsTheSetting) {
    EXPECT_STREQ(zclCatalogDir(), ZCL_TEST_CATALOG_DIR);
}

TEST(CatalogDir, DefaultsToTheLibrarysShareFolder) {
    // This test does not use the Display fixture, which would set the variable; a null value here
    // stands for a variable that is not set.
    ScopedEnv unset("ZCL_CATALOG_DIR", nullptr);
    const std::string dir = zclCatalogDir();
    const std::string tail = "/../share/zcl/catalogs";
    // Stops the test if the path is too short: the subtraction in the next check is unsigned and
    // would wrap, and substr would then throw instead of giving a readable failure.
    ASSERT_GT(dir.size(), tail.size());
    EXPECT_EQ(dir.substr(dir.size() - tail.size()), tail);
    // The build lays the catalogs out there.
    EXPECT_FALSE(zcltest::readFile(dir + "/" + kCli).empty()) << dir;
}

// A placeholder is one digit from 1 up in braces; {x}, {0} and {12} stay as written. With a, b and
// c the text of 002I, "{3}{1} {x} {0} {12}", becomes "ca {x} {0} {12}". Places without a parameter
// become empty, so 001I with a alone gives "[a||]".
TEST_F(OwnCatalog, ParametersAreSubstitutedAsGiven) {
    const char *catalog = write("subst1.xml",
                                "<message id=\"T001I\" key=\"001I\"><text>[{1}|{2}|{3}]</text>"
                                "</message>\n<message id=\"T002I\" key=\"002I\"><text>{3}{1} "
                                "{x} {0} {12}</text></message>\n");
    const struct {
        const char *key;
        std::vector<std::string> params;
        const char *line;
    } cases[] = {
        {"001I", {}, "T001I [||]\n"},
        {"001I", {"a"}, "T001I [a||]\n"},
        {"001I", {"a", "b"}, "T001I [a|b|]\n"},
        {"001I", {"a", "b", "c"}, "T001I [a|b|c]\n"},
        // A parameter holding a placeholder is not expanded again.
        {"001I", {"{2}", "b", "{1}"}, "T001I [{2}|b|{1}]\n"},
        {"002I", {"a", "b", "c"}, "T002I ca {x} {0} {12}\n"},  // one digit only
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(shownByMsg(row.key, row.params, catalog), row.line);
    }
}

// The reversed places show that each number picks its own parameter: five give 54321, and with two
// the first three places are empty and 21 is left. The entry has no key, as this lookup goes by
// ID.
TEST_F(OwnCatalog, FiveParametersForTheController) {
    const char *catalog =
        write("five.xml", "<message id=\"X001E\"><text>{5}{4}{3}{2}{1}</text></message>\n");
    EXPECT_EQ(shownByCliXml("X001E", {"1", "2", "3", "4", "5"}, catalog), "X001E 54321\n");
    EXPECT_EQ(shownByCliXml("X001E", {"1", "2"}, catalog), "X001E 21\n");
}

// The entities are decoded, the character reference becomes the three UTF-8 bytes E2 98 BA, and
// the CDATA part stays text, so <raw> is not taken for an element.
TEST_F(OwnCatalog, EscapedTextAndCdataReadAsWritten) {
    const char *catalog = write("escaped.xml",
                                "<message id=\"E001I\" key=\"001I\"><text>&lt;{1}&gt; &amp; "
                                "&#x263A; <![CDATA[<raw>]]></text></message>\n");
    EXPECT_EQ(shownByMsg("001I", {"p"}, catalog), "E001I <p> & \xE2\x98\xBA <raw>\n");
}

// Each row's catalog is refused as a whole; the key and its parameter are still shown.
TEST_F(OwnCatalog, HostileCatalogsAreRefused) {
    // This entry is good in itself, so in the rows that hold it the refusal comes from what stands
    // around it: a DOCTYPE, the wrong root, a missing end tag or the size. The blanks of huge.xml
    // alone are 4194304 bytes, and its XML is otherwise well-formed.
    const std::string entry = "<message id=\"H001I\" key=\"001I\"><text>t</text></message>";
    const struct {
        const char *name;
        std::string content;  // written as the file, unless the name says otherwise
    } rows[] = {
        {"doctype.xml",
         "<?xml version=\"1.0\"?><!DOCTYPE catalog [<!ENTITY t \"text\">]>"
         "<catalog><message id=\"D001I\" key=\"001I\"><text>&t;</text></message></catalog>"},
        {"laughs.xml", "<!DOCTYPE c [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]><catalog>" +
                           entry + "</catalog>"},
        {"undeclared.xml",
         "<catalog><message id=\"U001I\" key=\"001I\"><text>&u;</text>"
         "</message></catalog>"},
        {"notxml.xml", "not even xml"},
        {"empty.xml", ""},
        {"wrongroot.xml", "<messages>" + entry + "</messages>"},
        {"unclosed.xml", "<catalog>" + entry},
        {"badutf8.xml",
         "<catalog><message id=\"B001I\" key=\"001I\"><text>\xff</text>"
         "</message></catalog>"},
        {"huge.xml", "<catalog>" + std::string(4 * 1024 * 1024, ' ') + entry + "</catalog>"},
        {"folder.xml", ""},  // a folder of that name
        {"fifo.xml", ""},    // a FIFO nobody writes to: refused at once, never waited on
        {"device.xml", ""},  // a link to /dev/zero
    };
    // Each row has a file name of its own, since a catalog read once is kept for the process and a
    // repeated name would show an earlier row's outcome.
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = dir_.file(row.name);
        const std::string kind = row.name;
        if (kind == "folder.xml") {
            ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
        } else if (kind == "fifo.xml") {
            // An ordinary open for reading waits until a writer comes, so a reader that does not
            // guard against it would hang the test here.
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        } else if (kind == "device.xml") {
            // The link leads to a device whose data has no end; a reader that followed it and read
            // to the end would not come back.
            ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0);
        } else {
            zcltest::writeFile(path, row.content);
        }
        EXPECT_EQ(shownByMsg("001I", {"p"}, row.name),
                  "001I Catalog " + kind + " cannot be read. Parameters: p\n");
    }
}

// An entry without an ID counts as not there, and so does an element of another name. An entry
// with an ID but no text is found: its line is the ID, a blank and nothing more, and the parameter
// x is not shown.
TEST_F(OwnCatalog, EntriesWithoutIdOrTextAreHandled) {
    const char *catalog =
        write("partial.xml",
              "<message key=\"001I\"><text>no id: skipped</text></message>\n"
              "<message id=\"P002I\" key=\"002I\"/>\n"
              "<other id=\"P003I\" key=\"003I\"><text>not a message</text></other>\n"
              "<message id=\"P004I\" key=\"004I\"><text>first</text></message>\n"
              "<message id=\"P004J\" key=\"004I\"><text>second</text></message>\n");
    EXPECT_EQ(shownByMsg("001I", {}, catalog),
              "001I Message text not found in catalog partial.xml.\n");
    EXPECT_EQ(shownByMsg("002I", {"x"}, catalog), "P002I \n");  // an entry without text
    EXPECT_EQ(shownByMsg("003I", {}, catalog),
              "003I Message text not found in catalog partial.xml.\n");
    EXPECT_EQ(shownByMsg("004I", {}, catalog), "P004I first\n");  // the first entry wins
}

// A text with line breaks is joined: each break with the blanks and tabs around it becomes one
// blank, and the ends are trimmed. A text without a break keeps its blanks, so W002I shows three
// after its ID: the separator and the text's own two. A prompt can rely on its last blank that
// way.
TEST_F(OwnCatalog, WrappedTextsShowAsOneLine) {
    const char *catalog =
        write("wrapped.xml",
              "<message id=\"W001I\" key=\"001I\"><text>\n    The system {1}\n    was\r\n"
              "\t configured.\n  </text></message>\n"
              "<message id=\"W002I\" key=\"002I\"><text>  Keep  inner   blanks: </text>"
              "</message>\n");
    EXPECT_EQ(shownByMsg("001I", {"sys1"}, catalog), "W001I The system sys1 was configured.\n");
    EXPECT_EQ(shownByMsg("002I", {}, catalog, 0), "W002I   Keep  inner   blanks: ");
}

TEST_F(OwnCatalog, CatalogIsReadOncePerProcess) {
    const char *catalog =
        write("cached.xml", "<message id=\"C001I\" key=\"001I\"><text>first</text></message>\n");
    EXPECT_EQ(shownByMsg("001I", {}, catalog), "C001I first\n");
    // The file is broken now, so reading it again would show the line "cannot be read"; the same
    // text as before proves that the kept catalog was used.
    zcltest::writeFile(dir_.file("cached.xml"), "not even xml");
    EXPECT_EQ(shownByMsg("001I", {}, catalog), "C001I first\n");
}

// ---- The real catalogs' contents ---------------------------------------------------------

struct Entry {
    std::string id, key, selector, text;
};

// Reads the catalog with pugixml directly and not through the library, so the tests below compare
// the file itself with what the library shows. An attribute that is not there reads as an empty
// text.
std::vector<Entry> entriesOf(const char *catalog) {
    pugi::xml_document doc;
    const std::string path = std::string(ZCL_TEST_CATALOG_DIR) + "/" + catalog;
    // An EXPECT, because ASSERT cannot be used in a function that returns a value. After a failed
    // load the list is empty, and the callers' comparisons fail as well.
    EXPECT_TRUE(doc.load_file(path.c_str())) << path;
    std::vector<Entry> entries;
    for (pugi::xml_node message : doc.child("catalog").children("message"))
        entries.push_back({message.attribute("id").value(), message.attribute("key").value(),
                           message.attribute("selector").value(),
                           message.child("text").text().get()});
    return entries;
}

// The list and the catalog have to match both ways. The equal number of IDs finds entries the list
// does not name, and the loop finds codes the catalog lacks, so a message added or removed needs a
// change on both sides.
TEST_F(Display, CommandCatalogHoldsEveryMessageTheCommandUses) {
    // key (with selector), number of parameters the codes give
    const struct {
        const char *code;
        int params;
    } used[] = {{"001E@S", 0}, {"002E@S", 0}, {"003E@S", 2}, {"004E@S", 0}, {"005E@S", 2},
                {"007I@S", 1}, {"008I@S", 1}, {"009E@S", 1}, {"010E@S", 1}, {"011E@S", 0},
                {"012E@S", 0}, {"013E@S", 2}, {"014E@C", 0}, {"014I@S", 1}, {"015E@S", 1},
                {"016E@S", 1}, {"017E@S", 1}, {"018E@S", 1}, {"019E@S", 0}, {"020E@S", 0},
                {"099E@S", 0}};
    std::set<std::string> ids;
    for (const Entry &entry : entriesOf(kCli)) {
        EXPECT_EQ(entry.id, "ZCLCS" + entry.key);
        EXPECT_TRUE(ids.insert(entry.id).second) << "duplicate " << entry.id;
    }
    EXPECT_EQ(ids.size(), std::size(used));
    for (const auto &row : used) {
        SCOPED_TRACE(row.code);
        std::vector<std::string> params;
        for (int i = 0; i < row.params; ++i) params.push_back("P" + std::to_string(i + 1));
        const std::string line = shownByMsg(row.code, params, kCli);
        // With position 0, rfind tests the start of the line. A message that is not found shows
        // its bare key, such as "042E ", without ZCLCS in front, and so fails here.
        EXPECT_EQ(line.rfind("ZCLCS" + std::string(row.code, 4) + " ", 0), 0u) << line;
        // Places without a parameter become empty, so a brace still in the line is a placeholder
        // the library does not replace, such as {0} or {12}.
        EXPECT_EQ(line.find('{'), std::string::npos) << line;
        if (row.params > 0) {
            // P1 alone is required, as a text need not use the later ones: 005E is given two here,
            // yet its line reads whole with one in the tests above.
            EXPECT_NE(line.find("P1"), std::string::npos) << line;
        }
    }
}

// Comparing whole sets makes both a missing and an extra ID fail. A repeated ID would vanish in
// the set, so the insert is checked for it.
TEST_F(Display, ControllerCatalogHoldsExactlyTheControllersIds) {
    const std::set<std::string> expected = {"QARDP000I", "QARDP001E", "QARDP002E", "QARDP003E",
                                            "QARDP004E", "QARDP005E", "QARDP006E", "QARDP007I",
                                            "QARDP008I", "QARDP019E"};
    std::set<std::string> ids;
    for (const Entry &entry : entriesOf(kCtrl)) {
        EXPECT_TRUE(ids.insert(entry.id).second) << "duplicate " << entry.id;
        EXPECT_NE(entry.text.find("{1}"), std::string::npos) << entry.id;
    }
    EXPECT_EQ(ids, expected);
}

}  // namespace

namespace {

// What one call shows on standard output and on standard error.
struct Streams {
    std::string out, err;
};

template <class Show>
Streams streamsOf(Show show) {
    // Works on the file descriptors, and both captures start before show() runs, so that the text
    // is seen on the stream it was really written to.
    zcltest::StreamCapture out(STDOUT_FILENO);
    zcltest::StreamCapture err(STDERR_FILENO);
    show();
    return Streams{out.finish(), err.finish()};
}

// Errors go to standard error in the three modes. Information is shown in normal mode alone. A
// prompt stays on standard output in quiet mode but moves to standard error in JSON mode, which
// leaves standard output free of it.
TEST(DisplayStreams, ErrorsReachStandardErrorAndQuietKeepsOnlyErrorsAndPrompts) {
    ParamList sys1({"sys1"});
    const auto error = [&] { displayMsg("005E", sys1.get(), kCli, 1, 1, 1); };
    const auto info = [&] { displayMsg("008I", sys1.get(), kCli, 1, 1, 1); };
    const auto prompt = [&] { displayMsg("007I", sys1.get(), kCli, 1, 1, 0); };
    const auto code = [] { zclRenderMessageCode("005E@S@1@sys1", kCli); };
    const struct {
        const char *name;
        std::function<void()> show;
        int mode;
        bool toOut, toErr;
    } cases[] = {
        {"error", error, ZCL_DISPLAY_NORMAL, false, true},
        {"information", info, ZCL_DISPLAY_NORMAL, true, false},
        {"prompt", prompt, ZCL_DISPLAY_NORMAL, true, false},
        {"error code", code, ZCL_DISPLAY_NORMAL, false, true},
        {"quiet error", error, ZCL_DISPLAY_QUIET, false, true},
        {"quiet information", info, ZCL_DISPLAY_QUIET, false, false},
        {"quiet prompt", prompt, ZCL_DISPLAY_QUIET, true, false},
        {"json error", error, ZCL_DISPLAY_JSON, false, true},
        {"json information", info, ZCL_DISPLAY_JSON, false, false},
        {"json prompt", prompt, ZCL_DISPLAY_JSON, false, true},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        // The mode outlives the call, so it is set back to normal right after the capture, before
        // the checks; otherwise the next test would start in this row's mode.
        zclSetDisplayMode(row.mode);
        const Streams shown = streamsOf(row.show);
        zclSetDisplayMode(ZCL_DISPLAY_NORMAL);
        EXPECT_EQ(!shown.out.empty(), row.toOut) << shown.out;
        EXPECT_EQ(!shown.err.empty(), row.toErr) << shown.err;
        // A row that expects no output on either stream has no parameter to look for.
        if (row.toOut || row.toErr) {
            EXPECT_NE((shown.out + shown.err).find("sys1"), std::string::npos);
        }
    }
}

TEST(DisplayStreams, ParametersAreEscapedShortenedAndSecretsMasked) {
    const std::string longName(300, 'x');
    // The parameter holds an escape character and a line feed. They have to come out as the
    // visible texts \x1B and \n, so that a parameter can neither steer the terminal nor start a
    // line of its own. The "[2J" between them is plain text and stays.
    ParamList params({"a\x1B[2J\nb"});
    ParamList longParam({longName});
    const std::string escaped =
        streamsOf([&] { displayMsg("005E", params.get(), kCli, 1, 1, 1); }).err;
    EXPECT_NE(escaped.find("ZCLCS005E The managed system a\\x1B[2J\\nb is"), std::string::npos)
        << escaped;
    const std::string shortened =
        streamsOf([&] { displayMsg("005E", longParam.get(), kCli, 1, 1, 1); }).err;
    // A long parameter is cut to its first 64 bytes, followed by its full length: 300 times x
    // shows as 64 of them and "... (300 bytes)".
    EXPECT_NE(shortened.find(std::string(64, 'x') + "... (300 bytes)"), std::string::npos)
        << shortened;
    // A message code's parameters are shown the same way.
    const std::string code = "003E@S@2@a\x1B[2J\nb@HP";
    const std::string codeEscaped =
        streamsOf([&] { zclRenderMessageCode(code.c_str(), kCli); }).err;
    EXPECT_NE(codeEscaped.find("ZCLCS003E The managed system a\\x1B[2J\\nb was"), std::string::npos)
        << codeEscaped;
    const std::string longCode = "005E@S@1@" + longName;
    const std::string codeShortened =
        streamsOf([&] { zclRenderMessageCode(longCode.c_str(), kCli); }).err;
    EXPECT_NE(codeShortened.find(std::string(64, 'x') + "... (300 bytes)"), std::string::npos)
        << codeShortened;
    // Secrets are kept for the whole process, until zclClearSecrets below.
    zclAddSecret("Hush3d");
    char small[8];
    // The return value is the length of the whole masked text, as with snprintf, while the buffer
    // of 8 takes 7 characters and the NUL. A result not less than the buffer's size therefore
    // tells the caller that the text was cut.
    const std::size_t whole = zclMaskSecrets("a Hush3d b Hush3d", small, sizeof small);
    EXPECT_EQ(whole, 11u) << "the length of \"a *** b ***\"";
    EXPECT_STREQ(small, "a *** b") << "cut to the buffer, NUL included";
    // A parameter is masked when it is the secret, or KEY=the secret; never a part of
    // other text.
    const struct {
        const char *param, *shown;
    } cases[] = {
        {"Hush3d", "system *** is"},
        {"DB.Token=Hush3d", "system DB.Token=*** is"},
        {"pre-Hush3d-post", "system pre-Hush3d-post is"},
        {"Hush3d2", "system Hush3d2 is"},
        {"DB.Token=Hush3d ", "system DB.Token=Hush3d  is"},
    };
    // Each parameter goes through displayMsg and, as part of a message code, through
    // zclRenderMessageCode; both have to mask alike. The last row differs from the secret by a
    // blank at its end, which is enough to leave it unmasked.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.param);
        ParamList one({c.param});
        const std::string shown =
            streamsOf([&] { displayMsg("005E", one.get(), kCli, 1, 1, 1); }).err;
        EXPECT_NE(shown.find(c.shown), std::string::npos) << shown;
        const std::string withParam = std::string("005E@S@1@") + c.param;
        const std::string rendered =
            streamsOf([&] { zclRenderMessageCode(withParam.c_str(), kCli); }).err;
        EXPECT_NE(rendered.find(c.shown), std::string::npos) << rendered;
    }
    // Cleared before the last check, which shows the former secret in plain, and so that later
    // tests do not find their texts masked.
    zclClearSecrets();
    ParamList secret({"Hush3d"});
    const std::string after =
        streamsOf([&] { displayMsg("005E", secret.get(), kCli, 1, 1, 1); }).err;
    EXPECT_NE(after.find("system Hush3d is"), std::string::npos) << "cleared secrets are shown";
}

// In a trace line a secret is masked where it stands as a field: between delimiters or
// at an end, never inside other text.
TEST(DisplayStreams, TraceLinesMaskSecretsAsFieldsOnly) {
    // The second secret is a single letter, to show that the field rule and not the length
    // decides: "a" is masked as a word of its own but not inside "value" or "configuration".
    zclAddSecret("prod");
    zclAddSecret("a");
    zclAddSecret("q\"u\xC3\xA9<");  // spelled q\"u\u00c3\u00a9\u003c in a request's stream
    // Quotes, brackets, blanks, '=' and ';' act as delimiters in these rows. In "prodprod" neither
    // half has a delimiter on both sides, so both stay. The row with CONTEXT holds the third
    // secret in its escaped spelling, and that is replaced as a whole.
    const struct {
        const char *line, *shown;
    } cases[] = {
        {"prod", "***"},
        {"value [prod]", "value [***]"},
        {"DB.Token=prod;x", "DB.Token=***;x"},
        {"{\"v\":\"prod\",\"w\":\"a\"}", "{\"v\":\"***\",\"w\":\"***\"}"},
        {"production prods reprod", "production prods reprod"},
        {"configuration of a system", "configuration of *** system"},
        {"prodprod", "prodprod"},
        {"CONTEXT = '[[\"Key\",\"q\\\"u\\u00c3\\u00a9\\u003c\"]]'",
         "CONTEXT = '[[\"Key\",\"***\"]]'"},
        {"value [q\"u\xC3\xA9<]", "value [***]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        // The first call, with no buffer, gives the length of the masked text; the second writes
        // it. The size passed is one more, for the NUL that falls on the string's own end: "value
        // [prod]" needs 11 characters and the NUL.
        std::string out(zclMaskSecrets(c.line, nullptr, 0), '\0');
        zclMaskSecrets(c.line, &out[0], out.size() + 1);
        EXPECT_EQ(out, c.shown);
    }
    zclClearSecrets();
}

// The observer sees each message line with its ID, also when the line is kept back, and
// never a prompt.
TEST(DisplayStreams, ObserverSeesEveryMessageLineButPrompts) {
    std::vector<std::pair<std::string, std::string>> seen;
    // The observer is a plain function pointer, so the lambda captures nothing and reaches `seen`
    // through the context pointer.
    const ZCL_MessageObserver record = [](const char *id, const char *line, void *context) {
        static_cast<std::vector<std::pair<std::string, std::string>> *>(context)->emplace_back(
            id, line);
    };
    ParamList sys1({"sys1"});
    zclObserveMessages(record, &seen);
    // JSON mode keeps the information line back and sends the error to standard error, so the
    // first entry of `seen` proves that the observer is called for a line that is not shown.
    zclSetDisplayMode(ZCL_DISPLAY_JSON);
    const Streams shown = streamsOf([&] {
        displayMsg("008I", sys1.get(), kCli, 1, 1, 1);
        displayMsg("007I", sys1.get(), kCli, 1, 1, 0);
        zclRenderMessageCode("005E@S@1@sys1", kCli);
        displayMsg("999X", sys1.get(), kCli, 1, 1, 1);
    });
    zclSetDisplayMode(ZCL_DISPLAY_NORMAL);
    // The observer is taken off before the checks: an ASSERT that fails leaves the test at once,
    // and later messages would then be written to a vector that is gone.
    zclObserveMessages(nullptr, nullptr);
    EXPECT_EQ(shown.out, "");
    // Four calls and three entries, as the prompt 007I is not reported. The size is asserted
    // because the checks below index into the vector.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].first, "ZCLCS008I");
    EXPECT_EQ(seen[0].second.rfind("ZCLCS008I ", 0), 0u) << seen[0].second;
    EXPECT_EQ(seen[1].first, "ZCLCS005E");
    EXPECT_NE(seen[1].second.find("sys1"), std::string::npos);
    EXPECT_EQ(seen[2].first, "999X") << "a message the catalog lacks keeps the ID asked for";
}

}  // namespace
