// The command descriptor: what it tells the host matches what the command does.
#include <strings.h>

#include <cctype>
#include <string>

#include "command_support.h"
#include "zclhostext.h"

namespace zcltest {
namespace {

// Compares the fields of zclCommandDescriptor with what real runs of the command do, so that a
// changed option, name or catalog shows up as a mismatch. A run starts with the arguments, which
// produce a product lookup; the answer to that lookup then leads to the setconfig request or a
// prompt. The checks read the request buffer and the m_ variables, which outlive a Command object,
// so code that starts several runs in one test calls clearRunState first. The help and usage texts
// are checked against the same option table that drives the runs.
class Descriptor : public HostTest {};

std::string upper(std::string text) {
    // The inner cast matters: toupper is undefined for negative values other than EOF, which a
    // plain char above 0x7F can give.
    for (char &c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

TEST_F(Descriptor, NamesTheRegisteredCommandAndTheCatalogItShowsFrom) {
    EXPECT_EQ(zclCommandDescriptor.version, ZCL_COMMAND_DESCRIPTOR_VERSION);
    // Starts from an empty registry, so the single registration checked below is the one cnt1entd
    // makes.
    zclClearRegistrations();
    cnt1entd();
    ASSERT_EQ(host().registrations.size(), 1u);
    EXPECT_STREQ(zclCommandDescriptor.name, host().registrations[0].contents->entries[0].name);
    zclClearRegistrations();

    // The confirmation prompt is shown from the catalog the descriptor names.
    Command cmd;
    ASSERT_EQ(toSetconfig(cmd, "UD", {"A.B=1"}), 0);
    // Without a recorded message the loop below would pass without checking a catalog.
    ASSERT_FALSE(host().displayMsgCalls.empty());
    for (const DisplayMsgCall &call : host().displayMsgCalls) {
        EXPECT_EQ(call.catalog, zclCommandDescriptor.catalogFile) << call.key;
    }
}

TEST_F(Descriptor, ConfirmQueryTypeIsTheSetconfigRequestOfBothAgentKinds) {
    const struct {
        const char *product;
        const char *property;
    } rows[] = {{"UD", "A.B=1"}, {"PG", "PG.CONFIG=c"}, {"TC", "PG.CONFIG=c"}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.product);
        // Each row needs a fresh run, or the query type left by the previous product could satisfy
        // the checks.
        clearRunState();
        Command cmd;
        ASSERT_EQ(cmd.start({"-m", "sys1", "-p", row.property}), 0);
        // The product lookup goes out unconfirmed.
        EXPECT_NE(m_currentQueryType, zclCommandDescriptor.confirmQueryType);
        ASSERT_EQ(cmd.answer(productAnswer(row.product)), 0);
        // A 'Y' shows that a request is ready to send, so the query type read next belongs to it
        // and not to the lookup.
        ASSERT_EQ(cmd.sendSoapReq, 'Y');
        EXPECT_EQ(m_currentQueryType, zclCommandDescriptor.confirmQueryType);
        // The line above proves only that command and descriptor agree; this one also ties both to
        // the named constant.
        EXPECT_EQ(zclCommandDescriptor.confirmQueryType, QAR_QUERY_SETCONFIG);
    }
}

// How the command reads the arguments after an option, observed on one run.
enum class Effect { kNamesSystem, kGivesProperties, kForces };

// Starts a run with `option` in the place its kind takes and checks that the command
// read it.
void expectCommandReads(const std::string &option, Effect effect) {
    clearRunState();
    Command cmd;
    switch (effect) {
        case Effect::kNamesSystem:
            ASSERT_EQ(cmd.start({option, "sys9", "-p", "A.B=1"}), 0);
            EXPECT_EQ(cmd.buffer(), lookupRequest("sys9"));
            break;
        case Effect::kGivesProperties:
            ASSERT_EQ(cmd.start({"-m", "sys1", option, "A.B=1", "C.D=2", "-f"}), 0);
            // The list takes A.B=1 and C.D=2 and stops at -f; a count of 3 would mean the flag was
            // taken as a property.
            EXPECT_EQ(m_paramCount, 2);
            break;
        case Effect::kForces:
            ASSERT_EQ(cmd.start({"-m", "sys1", "-p", "A.B=1", option}), 0);
            EXPECT_EQ(m_forceFlag, 1);
            break;
    }
}

TEST_F(Descriptor, OptionTableHoldsTheSpellingsTheCommandReads) {
    const struct {
        const char *shortName;
        const char *longName;
        ZCL_OptionValues values;
        const char *valueName;
        Effect effect;
    } expected[] = {
        {"-m", "--system", ZCL_OPTION_ONE_VALUE, "NAME", Effect::kNamesSystem},
        {"-p", "--property", ZCL_OPTION_VALUE_LIST, "PROPERTY", Effect::kGivesProperties},
        {"-f", "--force", ZCL_OPTION_NO_VALUE, nullptr, Effect::kForces},
    };
    // Has to be fatal: the loop runs to optionCount and indexes expected with the same i, so a
    // longer table would read past its end.
    ASSERT_EQ(zclCommandDescriptor.optionCount, sizeof expected / sizeof expected[0]);
    ASSERT_NE(zclCommandDescriptor.options, nullptr);
    for (unsigned i = 0; i < zclCommandDescriptor.optionCount; ++i) {
        const ZCL_CommandOption &option = zclCommandDescriptor.options[i];
        SCOPED_TRACE(expected[i].longName);
        EXPECT_STREQ(option.shortName, expected[i].shortName);
        EXPECT_STREQ(option.longName, expected[i].longName);
        EXPECT_EQ(option.values, expected[i].values);
        if (expected[i].valueName) {
            EXPECT_STREQ(option.valueName, expected[i].valueName);
        } else {
            EXPECT_EQ(option.valueName, nullptr);
        }
        // Fatal because the next two lines read through the pointer.
        ASSERT_NE(option.help, nullptr);
        EXPECT_NE(*option.help, '\0');
        EXPECT_EQ(std::string(option.help).find('\n'), std::string::npos);
        // Both spellings, in any case, are what the command reads.
        for (const std::string &spelling : {std::string(option.shortName),
                                            std::string(option.longName), upper(option.longName)}) {
            SCOPED_TRACE(spelling);
            // For the first row the spellings run are -m, --system and --SYSTEM.
            expectCommandReads(spelling, expected[i].effect);
        }
    }
}

TEST_F(Descriptor, UsageAndHelpNameEveryOption) {
    const std::string usage = zclCommandDescriptor.usage;
    const std::string help = zclCommandDescriptor.help;
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // usage begins with the command name and a space.
    EXPECT_EQ(usage.rfind(std::string(zclCommandDescriptor.name) + " ", 0), 0u) << usage;
    EXPECT_EQ(usage.find('\n'), std::string::npos);
    // Calling back() on an empty string is undefined, so an empty help text must end the test
    // here.
    ASSERT_FALSE(help.empty());
    EXPECT_EQ(help.back(), '\n');
    for (unsigned i = 0; i < zclCommandDescriptor.optionCount; ++i) {
        const ZCL_CommandOption &option = zclCommandDescriptor.options[i];
        SCOPED_TRACE(option.longName);
        std::string inUsage = option.shortName;
        // Gives "-m NAME" for an option with a value and a bare "-f" for one without.
        if (option.valueName) inUsage += std::string(" ") + option.valueName;
        EXPECT_NE(usage.find(inUsage), std::string::npos);
        const std::string inHelp = std::string(option.shortName) + ", " + option.longName;
        EXPECT_NE(help.find(inHelp), std::string::npos);
    }
}

}  // namespace
}  // namespace zcltest
