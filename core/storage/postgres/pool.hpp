#pragma once
// The pool of connections to one PostgreSQL schema that a queue's backend,
// and every copy of it, holds: the connections of the process it is used
// in (process_pool.hpp). A queue may be opened before a fork; a process
// forked from the one that opened the pool opens connections, and starts a
// housekeeping thread, of its own at its first use (util/per_process.hpp).
// The parent's sessions are never spoken to there: the child closes its
// descriptors of their idle connections without a word on the wire, and
// leaves the parent's locks and conditions, which threads the child does
// not have may have held or waited on, alone.
#include <memory>
#include <string>

#include "core/result.hpp"
#include "core/storage/postgres/process_pool.hpp"
#include "core/storage/sql/pool.hpp"
#include "core/util/per_process.hpp"

namespace drovek::postgres {

class Pool final : public sql::ConnectionPool {
 public:
  using Lease = ProcessPool::Lease;

  // Opens this process's first connection (see ProcessPool::open).
  static Result<std::shared_ptr<Pool>> open(std::string url, std::string schema, PoolOptions options = {});

  // As ProcessPool's, on this process's connections. In a forked child the
  // first call opens them, and fails as ProcessPool::open does.
  Result<Lease> checkout();
  Result<sql::Lease> lease(sql::Use use) override;

  const std::string& schema() const { return schema_; }
  // What the pool connects to, for a connection that lives outside it.
  const std::string& url() const { return url_; }
  // The channel every connection of the pool announces claimable jobs on.
  const std::string& change_channel() const { return change_channel_; }

  Pool(std::string url, std::string schema, PoolOptions options, std::shared_ptr<ProcessPool> first);

 private:
  const std::string url_;
  const std::string schema_;
  const std::string change_channel_;
  const PoolOptions options_;
  util::PerProcess<ProcessPool> here_;
};

}  // namespace drovek::postgres
