/*
 * Routes each checkout to the ProcessPool of the running process, opening a new one from the kept
 * url, schema and options when here_ finds one inherited through a fork.
 */
#include "core/storage/postgres/pool.hpp"

#include <utility>

#include "core/storage/postgres/change_channel.hpp"

namespace drovek::postgres {

// change_channel_ reads the member schema_, declared before it, because the parameter has been
// moved from by then.
Pool::Pool(std::string url, std::string schema, PoolOptions options, std::shared_ptr<ProcessPool> first)
    : url_(std::move(url)),
      schema_(std::move(schema)),
      change_channel_(postgres::change_channel(schema_)),
      options_(options),
      here_(std::move(first)) {}

Result<std::shared_ptr<Pool>> Pool::open(std::string url, std::string schema, PoolOptions options) {
  DROVEK_TRY_ASSIGN(auto first, ProcessPool::open(url, schema, options));
  return std::make_shared<Pool>(std::move(url), std::move(schema), options, std::move(first));
}

Result<Pool::Lease> Pool::checkout() {
  DROVEK_TRY_ASSIGN(ProcessPool * pool, here_.get([this](ProcessPool& inherited) {
    inherited.let_go_in_child();
    return ProcessPool::open(url_, schema_, options_);
  }));
  return pool->checkout();
}

// Whatever the use, the lease comes from the same checkout.
Result<sql::Lease> Pool::lease(sql::Use) {
  DROVEK_TRY_ASSIGN(Lease leased, checkout());
  return sql::Lease::of(std::move(leased));
}

}  // namespace drovek::postgres
