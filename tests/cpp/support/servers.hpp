#pragma once
// Where the test servers are: environment variables with this machine's
// defaults. Under CI=true an unreachable server fails the test; elsewhere it
// skips it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace drovek::testing {

inline std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

inline std::string postgres_url() {
  return env_or("DROVEK_TEST_POSTGRES_URL", "postgresql://postgres@127.0.0.1:5432/test");
}

inline std::string redis_url() { return env_or("DROVEK_TEST_REDIS_URL", "redis://127.0.0.1:6379/0"); }

inline bool running_in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

}  // namespace drovek::testing

// Use at the top of a test body when a server cannot be reached.
#define DROVEK_SERVER_UNAVAILABLE(what)                                      \
  do {                                                                       \
    if (::drovek::testing::running_in_ci()) FAIL() << what << " unreachable"; \
    GTEST_SKIP() << what << " unreachable";                                  \
  } while (0)
