// Tests of the imports that reach zcl-server in parts: whose they are, how many and how
// large may be under way, and how long one may be left alone.
#include "imports.h"

#include <gtest/gtest.h>

namespace {

using zclnet::StagedImports;
using Clock = StagedImports::Clock;

zclsrv::ManagedSystem system(const std::string &node) {
    return zclsrv::ManagedSystem{node, "UD", "ip:#1<NM>h</NM>", "Y", "", "", ""};
}

TEST(StagedImports, PartsComeTogetherForTheirOwnUserOnly) {
    StagedImports imports;
    const Clock::time_point now = Clock::now();
    std::string why;
    const std::string id = imports.begin("alice", now, &why);
    ASSERT_EQ(id.size(), 32u) << why;
    EXPECT_NE(imports.begin("alice", now, &why), id) << "each import has an id of its own";
    ASSERT_TRUE(imports.add(id, "alice", {system("a"), system("b")}, {"bob"}, now, &why)) << why;
    ASSERT_TRUE(imports.add(id, "alice", {system("c")}, {}, now, &why)) << why;
    // Another user cannot add to it, take it or drop it.
    EXPECT_FALSE(imports.add(id, "mallory", {system("x")}, {}, now, &why));
    EXPECT_NE(why.find("no import of that id"), std::string::npos) << why;
    imports.drop(id, "mallory");
    EXPECT_FALSE(imports.take(id, "mallory", &why));
    EXPECT_FALSE(imports.add("not an id", "alice", {system("x")}, {}, now, &why));

    std::optional<StagedImports::Import> whole = imports.take(id, "alice", &why);
    ASSERT_TRUE(whole) << why;
    std::vector<std::string> nodes;
    for (const zclsrv::ManagedSystem &s : whole->systems) nodes.push_back(s.node);
    EXPECT_EQ(nodes, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(whole->users, std::vector<std::string>{"bob"});
    EXPECT_FALSE(imports.take(id, "alice", &why)) << "taken once";
    EXPECT_EQ(imports.open(), 1u);
}

TEST(StagedImports, ImportsUnderWayAreBoundedInNumberSizeAndTime) {
    StagedImports imports;
    const Clock::time_point now = Clock::now();
    std::string why;
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < StagedImports::kMaxOpen; ++i)
        ids.push_back(imports.begin("alice", now, &why));
    EXPECT_EQ(imports.begin("alice", now, &why), "");
    EXPECT_NE(why.find("imports under way already"), std::string::npos) << why;
    imports.drop(ids[0], "alice");
    ids[0] = imports.begin("alice", now, &why);
    EXPECT_NE(ids[0], "") << "a dropped import makes room";

    // Parts past the bytes all imports may hold drop the import they were for.
    const zclsrv::ManagedSystem big{std::string(1 << 20, 'n'), "UD", "", "Y", "", "", ""};
    std::size_t added = 0;
    while (imports.add(ids[1], "alice", {big}, {}, now, &why)) ++added;
    EXPECT_NE(why.find("more than 256 MiB"), std::string::npos) << why;
    EXPECT_GE(added, 200u);
    EXPECT_LE(added, 256u);
    EXPECT_FALSE(imports.take(ids[1], "alice", &why)) << "dropped";
    EXPECT_TRUE(imports.add(ids[2], "alice", {big}, {}, now, &why)) << "its bytes are free again";

    // One left alone past the idle time is dropped; one used in time is kept.
    const auto later = now + std::chrono::seconds(StagedImports::kIdleSeconds - 1);
    EXPECT_TRUE(imports.add(ids[3], "alice", {system("a")}, {}, later, &why)) << why;
    const auto past = now + std::chrono::seconds(StagedImports::kIdleSeconds + 1);
    EXPECT_NE(imports.begin("alice", past, &why), "");
    EXPECT_EQ(imports.open(), 2u) << "the import used in time, and the new one";
    EXPECT_TRUE(imports.take(ids[3], "alice", &why));
}

}  // namespace
