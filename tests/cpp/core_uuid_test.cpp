/*
 * Checks version 7 ids for shape, order and uniqueness, across threads and across a fork. Ids are
 * gathered in a set and counted, so a single repeat leaves the set too small. The last test covers
 * a fork that happens while the first id is still being made.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "core/time.hpp"
#include "core/uuid.hpp"
#include "support/processes.hpp"

namespace drovek {
namespace {

// Takes lower-case hex digits alone; the version and variant digits are left to the caller.
bool well_formed(const std::string& id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (id[i] == '-')) return false;
    if (!dash && !((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f'))) return false;
  }
  return true;
}

TEST(CoreUuidTest, IdsFromManyThreadsAreUniqueOrderedAndVersion7) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 20000;
  std::vector<std::vector<std::string>> ids(kThreads);
  {
    // The jthreads join when this block ends, so no list is still being written when it is read
    // below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&ids, t] {
        ids[t].reserve(kPerThread);
        for (int i = 0; i < kPerThread; ++i) ids[t].push_back(uuid_v7());
      });
    }
  }
  std::set<std::string> all;
  for (const auto& list : ids) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      const std::string& id = list[i];
      ASSERT_TRUE(well_formed(id)) << id;
      ASSERT_EQ(id[14], '7') << id;
      // The top two bits of this digit are the variant, binary 10, which leaves 8, 9, a and b.
      ASSERT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
      // Order is required within one thread's list; between threads only uniqueness is.
      if (i > 0) {
        ASSERT_LT(list[i - 1], id);
      }
      all.insert(id);
    }
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

TEST(CoreUuidTest, LeadingBitsCarryTheMillisecond) {
  const std::int64_t before = now_ms();
  const std::string id = uuid_v7();
  const std::int64_t after = now_ms();
  // The first 12 hex digits hold the 48-bit millisecond count, with the dash at position 8 left
  // out.
  const std::string hex = id.substr(0, 8) + id.substr(9, 4);
  const auto stamp = static_cast<std::int64_t>(std::stoull(hex, nullptr, 16));
  // The generator may borrow from the next millisecond when one overflows.
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after + 1);
}

TEST(CoreUuidTest, AForkedChildDoesNotRepeatItsParentsIds) {
  constexpr int kEach = 2000;
  (void)uuid_v7();  // the generator exists before the fork
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    close(fds[0]);
    std::string out;
    for (int i = 0; i < kEach; ++i) out += uuid_v7();
    // The 72,000 bytes can be more than a pipe holds, and a write may take only part, so the loop
    // goes on from what was sent.
    for (std::size_t sent = 0; sent < out.size();) {
      const ssize_t n = write(fds[1], out.data() + sent, out.size() - sent);
      if (n <= 0) _exit(1);
      sent += static_cast<std::size_t>(n);
    }
    // _exit ends the child here, without running the test program's own exit handlers or the
    // remaining tests.
    _exit(0);
  }
  // While the parent held this end open, the read loop below would never see the end of the data.
  close(fds[1]);
  std::set<std::string> ids;
  for (int i = 0; i < kEach; ++i) ids.insert(uuid_v7());
  std::string theirs;
  char buffer[4096];
  // Reading comes before waitpid: a child blocked on a full pipe would never exit.
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) theirs.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(theirs.size(), static_cast<std::size_t>(36 * kEach));
  for (std::size_t at = 0; at < theirs.size(); at += 36) ids.insert(theirs.substr(at, 36));
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(2 * kEach));
}

TEST(CoreUuidTest, AChildForkedWhileAThreadMakesTheFirstIdGetsOne) {
  // "threadsafe": the case runs in a new process of this program, started
  // afresh, rather than in a fork of this one, which has made ids.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(testing::fork_while_a_thread_makes_the_first_use([] { static_cast<void>(uuid_v7()); }, "id"),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace drovek
