#pragma once
// A redis-server of the test's own on a free loopback port, for a case that
// needs more of a server than the database the run was given: all its
// databases are the test's. Stopped, by its pid, with the object.
#include <sys/types.h>

#include <string>
#include <vector>

namespace drovek::testing {

class OwnRedisServer {
 public:
  // `options` go to redis-server after the test's own ("--maxmemory",
  // "1mb", ...).
  explicit OwnRedisServer(const std::vector<std::string>& options = {});
  ~OwnRedisServer();
  OwnRedisServer(const OwnRedisServer&) = delete;
  OwnRedisServer& operator=(const OwnRedisServer&) = delete;

  // False when it did not come up.
  bool running() const { return pid_ > 0; }
  // Its URL naming `database`.
  std::string url(int database) const;

 private:
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace drovek::testing
