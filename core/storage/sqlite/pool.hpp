#pragma once
// The pool of connections to one database file that a queue's backend, and
// every copy of it, holds: the connections of the process it is used in
// (process_pool.hpp). A queue may be opened before a fork; a process forked
// from the one that opened the pool opens connections, and starts a
// checkpoint thread, of its own at its first use (util/per_process.hpp).
// What it inherited is never used nor destroyed there: the parent's
// connections are closed by the child's first open without a word to the
// file (process_handles.hpp), and the parent's locks and conditions, which
// threads the child does not have may have held or waited on, are left
// alone.
#include <memory>
#include <string>

#include "core/result.hpp"
#include "core/storage/sql/pool.hpp"
#include "core/storage/sqlite/process_pool.hpp"
#include "core/util/per_process.hpp"

namespace drovek::sqlite {

class Pool final : public sql::ConnectionPool {
 public:
  using Lease = ProcessPool::Lease;

  // Opens this process's connections (see ProcessPool::open).
  static Result<std::shared_ptr<Pool>> open(std::string path, PoolOptions options = {});

  // As ProcessPool's, on this process's connections. In a forked child the
  // first call opens them, and fails as ProcessPool::open does.
  Result<Lease> checkout();
  Result<Lease> checkout_writer();
  // The shared SQL logic's way in.
  Result<sql::Lease> lease(sql::Use use) override;

  const std::string& path() const { return path_; }

  Pool(std::string path, PoolOptions options, std::shared_ptr<ProcessPool> first);

 private:
  Result<ProcessPool*> here();

  const std::string path_;
  const PoolOptions options_;
  util::PerProcess<ProcessPool> here_;
};

}  // namespace drovek::sqlite
