/*
 * Passes each checkout on to the ProcessPool of the current process, which here() looks up anew
 * every time, so that a forked child never borrows its parent's connections.
 */
#include "core/storage/sqlite/pool.hpp"

#include <utility>

namespace drovek::sqlite {

Pool::Pool(std::string path, PoolOptions options, std::shared_ptr<ProcessPool> first)
    : path_(std::move(path)), options_(options), here_(std::move(first)) {}

Result<std::shared_ptr<Pool>> Pool::open(std::string path, PoolOptions options) {
  // The path is copied here and moved only below, since Pool keeps it to open a child's
  // connections with.
  DROVEK_TRY_ASSIGN(auto first, ProcessPool::open(path, options));
  return std::make_shared<Pool>(std::move(path), options, std::move(first));
}

Result<ProcessPool*> Pool::here() {
  return here_.get([this](ProcessPool&) { return ProcessPool::open(path_, options_); });
}

Result<Pool::Lease> Pool::checkout() {
  DROVEK_TRY_ASSIGN(ProcessPool * pool, here());
  return pool->checkout();
}

Result<Pool::Lease> Pool::checkout_writer() {
  DROVEK_TRY_ASSIGN(ProcessPool * pool, here());
  return pool->checkout_writer();
}

Result<sql::Lease> Pool::lease(sql::Use use) {
  // Any use but Writer gets an ordinary connection.
  DROVEK_TRY_ASSIGN(Lease leased, use == sql::Use::Writer ? checkout_writer() : checkout());
  return sql::Lease::of(std::move(leased));
}

}  // namespace drovek::sqlite
