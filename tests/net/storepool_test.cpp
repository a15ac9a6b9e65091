// Tests of zcl-server's pool of store engines: an engine serves any user, one Registry per
// request over it, and no more than the bound stays open while idle.
#include <gtest/gtest.h>

#include "server_support.h"
#include "service.h"
#include "zclregistry.h"

namespace {

using servertest::TempHome;

// SetUp leaves a store on disk in which alice, named when it is opened, may add systems and bob is
// an operator. The tests then reach it through pools of their own.
class StorePoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        auto store = zclsrv::Store::open(home.storePath(), "alice", &why);
        ASSERT_TRUE(store) << why;
        ASSERT_TRUE(store->grant("bob", zclsrv::Role::kOperator, &why)) << why;
    }
    TempHome home;
};

TEST_F(StorePoolTest, OneEngineServesEveryUserInTurn) {
    zclnet::StorePool pool(home.storePath(), 4);
    std::string why;
    std::unique_ptr<zclsrv::StoreEngine> engine = pool.acquire(&why);
    ASSERT_TRUE(engine) << why;
    // Kept to compare addresses after the engine has been handed back. With idle() at 1 in
    // between, an equal address means the same engine and not a new one placed where the old one
    // was.
    const zclsrv::StoreEngine *first = engine.get();
    {
        zclsrv::Registry bob(*engine, "bob");
        EXPECT_FALSE(bob.addSystem({"s1", "UD", "", "Y", "", "", ""}, &why))
            << "an operator adds no system";
        EXPECT_NE(why.find("admin"), std::string::npos) << why;
    }
    pool.release(std::move(engine));
    EXPECT_EQ(pool.idle(), 1u);

    engine = pool.acquire(&why);
    ASSERT_TRUE(engine) << why;
    EXPECT_EQ(engine.get(), first) << "the idle engine is reused, whoever asks";
    EXPECT_EQ(pool.idle(), 0u);
    zclsrv::Registry alice(*engine, "alice");
    EXPECT_TRUE(alice.addSystem({"s1", "UD", "", "Y", "", "", ""}, &why)) << why;
    pool.release(std::move(engine));

    engine = pool.acquire(&why);
    ASSERT_TRUE(engine) << why;
    EXPECT_TRUE(zclsrv::Registry(*engine, "bob").findSystem("s1")) << "one store for all";
    pool.release(std::move(engine));
}

TEST_F(StorePoolTest, IdleEnginesBeyondTheBoundAreClosed) {
    // Seven engines are out at once, so the bound limits what stays idle and not how many can be
    // leased. Handing back seven keeps three and closes four.
    constexpr std::size_t kBound = 3, kLeased = 7;
    zclnet::StorePool pool(home.storePath(), kBound);
    std::vector<std::unique_ptr<zclsrv::StoreEngine>> leased;
    std::string why;
    for (std::size_t i = 0; i < kLeased; ++i) {
        leased.push_back(pool.acquire(&why));
        ASSERT_TRUE(leased.back()) << why;
    }
    for (auto &engine : leased) pool.release(std::move(engine));
    EXPECT_EQ(pool.idle(), kBound);
    // Those kept serve the next requests; one more is opened anew.
    for (std::size_t i = 0; i <= kBound; ++i) {
        // The loop runs kBound + 1 = 4 times: three calls empty the idle list, and the fourth
        // finds it empty yet still gets an engine.
        leased[i] = pool.acquire(&why);
        ASSERT_TRUE(leased[i]) << why;
    }
    EXPECT_EQ(pool.idle(), 0u);
}

TEST_F(StorePoolTest, AStoreThatCannotBeOpenedSaysWhy) {
    // The missing directory shows at acquire() and not when the pool is built.
    zclnet::StorePool pool(home.root() + "/none/store.db", 2);
    std::string why;
    EXPECT_FALSE(pool.acquire(&why));
    EXPECT_NE(why.find("none/store.db"), std::string::npos) << why;
    EXPECT_EQ(pool.idle(), 0u);
}

}  // namespace
