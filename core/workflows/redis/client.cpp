/*
 * Leases a pool connection for one operation and reports client failures as InvalidInput, while
 * errors of other kinds keep theirs.
 */
#include "core/workflows/redis/client.hpp"

#include "core/storage/redis/connect.hpp"

namespace drovek::workflows::redis_wf {

Result<redis::Pool::Lease> connect(const Scope& scope) {
  auto lease = redis_connection(scope.backend);
  if (!lease.ok()) return CoreError::retold(lease.error(), ErrorKind::InvalidInput, "redis conn: " + lease.error().detail());
  return lease;
}

CoreError client_failure(CoreError error) {
  if (error.kind() == ErrorKind::Redis) return CoreError::retold(error, ErrorKind::InvalidInput, error.detail());
  return error;
}

std::vector<std::string> namespace_args(const Scope& scope) {
  // Both forms yield two arguments, so whatever a script takes after them starts at ARGV[3].
  if (!scope.namespace_) return {"0", ""};
  return {"1", *scope.namespace_};
}

}  // namespace drovek::workflows::redis_wf
