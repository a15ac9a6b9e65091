// Session, authorization and command registration of libzclhost.
#include <gtest/gtest.h>

#include <cstring>

#include "zclhostext.h"

namespace {

// Exercises two pieces of process-wide state: the current session, replaced by zclSetSession and
// emptied by zclClearSession, and the command records that wrxcnmnt adds and zclFindCommand
// searches. The state outlives a test, so the session tests clear it themselves and the
// Registration fixture clears its records before and after each test. Lookups are judged by
// comparing function pointers, and the commands found are not called.
TEST(Session, NoSessionMeansNotAuthorized) {
    zclClearSession();
    EXPECT_EQ(getUserAuthorization(), 0);
    EXPECT_STREQ(zclSessionUser(), "");
}

TEST(Session, TheSessionDecides) {
    const struct {
        const char *user;
        int authorized;
        int answer;
        const char *shownUser;
    } cases[] = {
        {"alice", 1, 1, "alice"},  {"bob", 0, 0, "bob"},
        {"carol", 42, 1, "carol"}, {"", 1, 0, ""},  // a session without a user grants nothing
        {nullptr, 1, 0, ""},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.shownUser);
        // The rows run with no clear between them, so each call must fully replace the session
        // before it: after carol, the row with an empty user must answer 0 although its flag is 1.
        zclSetSession(row.user, row.authorized);
        EXPECT_EQ(getUserAuthorization(), row.answer);
        EXPECT_STREQ(zclSessionUser(), row.shownUser);
    }
    zclClearSession();
    EXPECT_EQ(getUserAuthorization(), 0);
    EXPECT_STREQ(zclSessionUser(), "");
}

// The different return values keep the three bodies distinct, so a linker that folds identical
// functions cannot give two of them one address and blur the pointer comparisons.
int commandA(int, char **, char **, const char *, int, int *, char *, char *) { return 1; }
int commandB(int, char **, char **, const char *, int, int *, char *, char *) { return 2; }
int commandC(int, char **, char **, const char *, int, int *, char *, char *) { return 3; }

class Registration : public ::testing::Test {
protected:
    void SetUp() override {
        zclClearRegistrations();
        std::strcpy(first_[0].name, "configuresystem");
        first_[0].function = &commandA;
        // A name that fills its field: no NUL inside the 36 bytes.
        std::memset(first_[1].name, 'n', sizeof first_[1].name);
        first_[1].function = &commandB;
        std::strcpy(firstContents_.name, "libconfiguresystem");
        firstContents_.entries = first_;
        firstContents_.entryCount = 2;

        std::strcpy(second_[0].name, "getconfig");
        second_[0].function = &commandC;
        std::strcpy(secondContents_.name, "libgetconfig");
        secondContents_.entries = second_;
        secondContents_.entryCount = 1;
    }
    // The registered records are members of this fixture and are held by address, so they must be
    // forgotten before the fixture is destroyed.
    void TearDown() override { zclClearRegistrations(); }

    CNT1_Entry first_[2] = {};
    CNT1_Entry second_[1] = {};
    CNT1_Contents firstContents_ = {};
    CNT1_Contents secondContents_ = {};
    // The same 36 letters as first_[1].name, but with a terminator, so it can serve as a lookup
    // string.
    const std::string fullName_ = std::string(36, 'n');
};

TEST_F(Registration, HeaderIsVersionOne) { EXPECT_EQ(wrxcnt1h.version, 1u); }

TEST_F(Registration, FindsEntriesByNameAcrossRecords) {
    EXPECT_EQ(wrxcnmnt(&firstContents_, 0), 0);
    EXPECT_EQ(wrxcnmnt(&secondContents_, 0), 0);
    EXPECT_EQ(zclFindCommand("configuresystem"), &commandA);
    EXPECT_EQ(zclFindCommand(fullName_.c_str()), &commandB);
    EXPECT_EQ(zclFindCommand("getconfig"), &commandC);
}

TEST_F(Registration, NamesMatchWholeAndExactly) {
    ASSERT_EQ(wrxcnmnt(&firstContents_, 0), 0);
    // The last name exists only in the second record, which this test does not register.
    const char *misses[] = {"", "configure", "configuresystemx", "ConfigureSystem", "getconfig"};
    for (const char *name : misses) {
        SCOPED_TRACE(name);
        EXPECT_EQ(zclFindCommand(name), nullptr);
    }
    EXPECT_EQ(zclFindCommand((fullName_ + "n").c_str()), nullptr);  // longer than the field
    // With 35 letters this is a prefix of the stored name, so comparing only the length of the
    // lookup text would wrongly match.
    EXPECT_EQ(zclFindCommand(fullName_.substr(1).c_str()), nullptr);
    EXPECT_EQ(zclFindCommand(nullptr), nullptr);
}

TEST_F(Registration, RecordsAreKeptByAddressNotCopied) {
    ASSERT_EQ(wrxcnmnt(&firstContents_, 0), 0);
    ASSERT_EQ(wrxcnmnt(&firstContents_, 0), 0);  // twice: kept once
    first_[0].function = &commandC;              // the record is read at lookup time
    EXPECT_EQ(zclFindCommand("configuresystem"), &commandC);
}

TEST_F(Registration, ClearForgetsEverything) {
    ASSERT_EQ(wrxcnmnt(&firstContents_, 0), 0);
    zclClearRegistrations();
    EXPECT_EQ(zclFindCommand("configuresystem"), nullptr);
}

TEST_F(Registration, BadRecords) {
    EXPECT_NE(wrxcnmnt(nullptr, 0), 0);
    CNT1_Contents empty = {};
    empty.entryCount = 5;  // no entries behind the count
    // The record is accepted, but the lookup below must not follow its null entries pointer for
    // the five entries it claims.
    EXPECT_EQ(wrxcnmnt(&empty, 0), 0);
    ASSERT_EQ(wrxcnmnt(&secondContents_, 0), 0);
    EXPECT_EQ(zclFindCommand("getconfig"), &commandC);
}

}  // namespace
