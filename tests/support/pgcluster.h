// pgcluster.h - the tests' PostgreSQL: the throwaway cluster scripts/pgcluster started
// for this build (ctest's fixture "pg" starts and stops it), and a fresh database in it
// for each test, dropped when the test ends.
//
//   zcltest::PgDatabase db;
//   if (!db.available()) GTEST_SKIP() << db.why();
//   auto engine = zclsrv::openPostgresEngine(db.uri(), zclsrv::Access::kCreate, {...}, &why);
//
// ZCL_TEST_PG_STATE names the file that holds the cluster's folder. A test run outside
// ctest without it is skipped, naming why; under ctest the fixture sets it, and a cluster
// that is not there fails the test.
#ifndef ZCLTEST_PGCLUSTER_H
#define ZCLTEST_PGCLUSTER_H

#include <string>
#include <vector>

namespace zcltest {

class PgDatabase {
public:
    PgDatabase();
    ~PgDatabase();
    // The cluster is there and the database was made.
    bool available() const { return !uri_.empty(); }
    // Why it is not (available() false).
    const std::string &why() const { return why_; }
    // Without it the cluster is missing, not merely unset: a failure, not a skip.
    bool expected() const { return expected_; }
    // postgresql:///NAME?host=FOLDER&user=zcl
    const std::string &uri() const { return uri_; }
    const std::string &name() const { return name_; }
    // Runs `sql` on the database as the cluster's superuser; its first column's texts, or
    // false with the reason.
    bool run(const std::string &sql, std::vector<std::string> *rows, std::string *why) const;
    // The URI of another database of the cluster.
    std::string uriOf(const std::string &database) const;

private:
    PgDatabase(const PgDatabase &) = delete;
    PgDatabase &operator=(const PgDatabase &) = delete;
    std::string folder_, name_, uri_, why_;
    bool expected_ = false;
};

}  // namespace zcltest

#endif
