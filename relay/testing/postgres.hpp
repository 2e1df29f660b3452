#pragma once

// A throwaway PostgreSQL cluster for tests of the relay's PostgreSQL store:
// Debian's initdb and pg_ctl (found through `pg_config --bindir`, else under
// /usr/lib/postgresql/*/bin) make it in a temporary folder, trust
// authentication on a Unix socket in that folder and no TCP, stopped and
// removed when the process ends. PostgreSQL will not run as root: a root
// process starts it as the unprivileged system user the bootstrap makes
// ("nolvi-pgtest"), through setpriv. Starting a cluster is slow, so a test
// process shares one and takes a fresh database from it per test:
//
//   auto url = relay::testing::PostgresCluster::shared().fresh_database();
//   if (!url) FAIL() << url.error();       // missing binaries fail, never skip
//   auto store = relay::open_postgres_store(*url, clock);

#include <expected>
#include <filesystem>
#include <mutex>
#include <string>

namespace nolvi::relay::testing {

class PostgresCluster {
 public:
  // The process's cluster, started at the first call.
  static PostgresCluster& shared();
  ~PostgresCluster();
  PostgresCluster(const PostgresCluster&) = delete;
  PostgresCluster& operator=(const PostgresCluster&) = delete;

  // A new, empty database's URL, or why there is none (no cluster).
  std::expected<std::string, std::string> fresh_database();
  // The URL of database `name` in the cluster.
  std::string url(const std::string& name) const;
  // Runs one statement in the cluster's "postgres" database with psql;
  // the error on failure.
  std::expected<void, std::string> admin(const std::string& sql) const;

 private:
  PostgresCluster();
  std::expected<void, std::string> start();

  std::filesystem::path folder_;
  std::filesystem::path bin_;
  std::string started_error_;
  bool running_ = false;
  std::mutex mu_;
  int next_ = 0;
};

}  // namespace nolvi::relay::testing
