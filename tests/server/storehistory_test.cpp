// storehistory_test.cpp - the history of the whole store (zclsrv::storeHistory): every
// registered system's versions, newest first, in pages.
#include <set>
#include <thread>

#include "server_support.h"
#include "zclregistry.h"

namespace servertest {
namespace {

using zclsrv::StoreHistoryPage;

class StoreHistory : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        store = zclsrv::Store::open(home.storePath(), "alice", &why);
        ASSERT_TRUE(store) << why;
        for (const char *node : {"a1", "b2", "c3"})
            ASSERT_TRUE(store->addSystem({node, "UD", "", "Y", "", "", ""}, &why)) << why;
    }
    // A version of `node` with one entry of value `value`, stored by alice.
    void configure(const std::string &node, const std::string &value) {
        zclsrv::ConfigVersion v;
        v.kind = "stream";
        v.user = "alice";
        v.entries = {{"", "S", "E", value}};
        std::string why;
        ASSERT_TRUE(store->addConfigVersion(node, &v, &why)) << why;
    }
    StoreHistoryPage page(std::size_t offset, std::size_t limit) {
        StoreHistoryPage read;
        EXPECT_TRUE(zclsrv::storeHistory(*store, offset, limit, &read));
        return read;
    }

    TempHome home;
    std::unique_ptr<zclsrv::Store> store;
};

// Versions of three systems, stored in turns: the whole history is newest first, each
// version once, and a system's own versions come newest first too.
TEST_F(StoreHistory, EveryVersionOnceNewestFirst) {
    const std::vector<std::string> order = {"a1", "b2", "a1", "c3", "b2", "a1", "c3"};
    for (std::size_t i = 0; i < order.size(); ++i) {
        ASSERT_NO_FATAL_FAILURE(configure(order[i], "v" + std::to_string(i)));
        // Times have milliseconds: a pause keeps each version's time its own.
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    const StoreHistoryPage all = page(0, 100);
    EXPECT_EQ(all.total, order.size());
    ASSERT_EQ(all.changes.size(), order.size());
    // Stored last, shown first: the nodes in the reverse order of the changes.
    for (std::size_t i = 0; i < order.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(all.changes[i].node, order[order.size() - 1 - i]);
        EXPECT_EQ(all.changes[i].version.user, "alice");
        EXPECT_TRUE(all.changes[i].version.entries.empty()) << "read without entries";
        EXPECT_EQ(all.changes[i].version.entryCount(), 1u);
    }
    std::set<std::pair<std::string, long long>> seen;
    for (const zclsrv::StoreChange &c : all.changes)
        EXPECT_TRUE(seen.insert({c.node, c.version.version}).second) << c.node;
    EXPECT_EQ(all.changes.front().version.version, 2) << "c3's second version is the newest";
}

// Pages of any size put together are the whole history; a page past the end is empty but
// still counts them all.
TEST_F(StoreHistory, PagesPutTogetherAreTheWhole) {
    for (int i = 0; i < 4; ++i)
        for (const char *node : {"c3", "a1", "b2"})
            ASSERT_NO_FATAL_FAILURE(configure(node, "v" + std::to_string(i)));
    const StoreHistoryPage all = page(0, 1000);
    ASSERT_EQ(all.total, 12u);
    for (std::size_t size : {1u, 5u, 12u, 13u}) {
        SCOPED_TRACE(size);
        std::vector<zclsrv::StoreChange> joined;
        for (std::size_t offset = 0; offset < all.total; offset += size) {
            const StoreHistoryPage one = page(offset, size);
            EXPECT_EQ(one.total, all.total);
            EXPECT_EQ(one.changes.size(), std::min(size, all.total - offset));
            joined.insert(joined.end(), one.changes.begin(), one.changes.end());
        }
        ASSERT_EQ(joined.size(), all.changes.size());
        for (std::size_t i = 0; i < joined.size(); ++i) {
            EXPECT_EQ(joined[i].node, all.changes[i].node) << i;
            EXPECT_EQ(joined[i].version.version, all.changes[i].version.version) << i;
        }
    }
    const StoreHistoryPage past = page(12, 10);
    EXPECT_EQ(past.total, 12u);
    EXPECT_TRUE(past.changes.empty());
    const StoreHistoryPage none = page(0, 0);
    EXPECT_EQ(none.total, 12u);
    EXPECT_TRUE(none.changes.empty());
}

// A store without versions has an empty history; a removed system's kept history is not
// part of the registered systems' history.
TEST_F(StoreHistory, OnlyRegisteredSystemsVersions) {
    EXPECT_EQ(page(0, 10).total, 0u);
    ASSERT_NO_FATAL_FAILURE(configure("a1", "x"));
    ASSERT_NO_FATAL_FAILURE(configure("b2", "y"));
    std::string why;
    ASSERT_TRUE(store->removeSystem("a1", &why)) << why;
    const StoreHistoryPage left = page(0, 10);
    ASSERT_EQ(left.total, 1u);
    ASSERT_EQ(left.changes.size(), 1u);
    EXPECT_EQ(left.changes[0].node, "b2");
}

}  // namespace
}  // namespace servertest
