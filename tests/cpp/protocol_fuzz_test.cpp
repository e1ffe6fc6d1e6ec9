// A bounded fuzz run of the frame reads inside the unit tests: mutated frame
// streams must neither crash a reader nor make it allocate past the payload
// limit. The open-ended run is the libFuzzer target in tests/fuzz.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "../fuzz/frame_reader_body.hpp"

namespace {

// The largest single allocation the tracking thread made while tracking.
thread_local bool tracking_allocations = false;
thread_local std::size_t largest_allocation = 0;

}  // namespace

namespace {

void* tracked_malloc(std::size_t size) noexcept {
  if (tracking_allocations && size > largest_allocation) largest_allocation = size;
  return std::malloc(size == 0 ? 1 : size);
}

void* tracked_new(std::size_t size) {
  if (void* p = tracked_malloc(size)) return p;
  throw std::bad_alloc();
}

}  // namespace

// The whole unaligned family is replaced, plain, array and nothrow alike:
// a form left to the runtime would pair its allocation with this free
// (the sanitizers report that as a mismatch). The replacement pairs malloc
// with free itself; GCC cannot see that once it inlines these into a
// new-expression's caller.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) { return tracked_new(size); }
void* operator new[](std::size_t size) { return tracked_new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return tracked_malloc(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return tracked_malloc(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace drovek::protocol {
namespace {

const std::string kSeeds[] = {
    "{\"type\":\"hello_ack\",\"scheduler_id\":\"prefork\",\"protocol_version\":1,\"capabilities\":[]}\n"
    "{\"type\":\"job\",\"id\":\"j\",\"task_name\":\"t\",\"payload_len\":3,\"retry_count\":0,\"max_retries\":3,"
    "\"queue\":\"q\",\"timeout_ms\":100,\"namespace\":null,\"disabled_middleware\":[\"m\"],\"metadata\":\"{}\"}\nabc"
    "{\"type\":\"cancel\",\"job_id\":\"j\"}\n{\"type\":\"shutdown\"}\n",
    "{\"type\":\"hello\",\"executor_id\":\"e\",\"sdk\":\"s\",\"version\":\"v\",\"tasks\":[\"a\"],\"slots\":2,"
    "\"protocol_version\":1,\"token\":\"k\"}\n{\"type\":\"heartbeat\",\"free_slots\":1}\n"
    "{\"type\":\"progress\",\"job_id\":\"j\",\"progress\":50}\n"
    "{\"type\":\"task_log\",\"job_id\":\"j\",\"task_name\":\"t\",\"level\":\"INFO\",\"message\":\"m\",\"extra_len\":2}\n{}"
    "{\"type\":\"success\",\"job_id\":\"j\",\"result_len\":4,\"task_name\":\"t\",\"wall_time_ns\":9}\nnull",
    "{\"type\":\"failure\",\"job_id\":\"j\",\"error\":\"e\\n\\u00e9\",\"retry_count\":1,\"max_retries\":2,"
    "\"task_name\":\"t\",\"wall_time_ns\":-1,\"should_retry\":true,\"timed_out\":false}\n"
    "{\"type\":\"cancelled\",\"job_id\":\"j\",\"task_name\":\"t\",\"wall_time_ns\":0}\n",
    "[\"job\",\"j\",\"t\",2,0,0,\"q\",0,null]\nxy{\"type\":\"future\",\"extra_len\":3}\n123[\"cancel\",\"j\"]\n",
};

// Tokens that steer mutations towards the interesting edges.
const std::string kTokens[] = {"\n", "\r\n", "null", "67108864", "67108865", "18446744073709551616", "-1", "1e3",
                               "\"type\"", "\"job\"", "\"payload_len\":", "\"result_len\":", "{", "}", "[", "]",
                               ",", "\\u0000", "\\ud800", "\xff", "\"", "4294967296", "2147483648"};

std::string mutate(std::string input, std::mt19937_64& rng) {
  auto pick = [&](std::size_t bound) { return std::uniform_int_distribution<std::size_t>(0, bound - 1)(rng); };
  for (std::size_t n = 1 + pick(4); n > 0; --n) {
    const std::size_t at = input.empty() ? 0 : pick(input.size() + 1);
    switch (pick(6)) {
      case 0:
        if (at < input.size()) input[at] = static_cast<char>(input[at] ^ (1 << pick(8)));
        break;
      case 1: input.insert(at, 1, static_cast<char>(pick(256))); break;
      case 2: input.erase(at, pick(16)); break;
      case 3: input.insert(at, kTokens[pick(std::size(kTokens))]); break;
      case 4: input.insert(at, input.substr(pick(input.size() + 1), pick(64))); break;
      default: input.resize(at); break;
    }
  }
  return input;
}

TEST(ProtocolFuzzTest, MutatedStreamsNeitherCrashNorOverAllocate) {
  const std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int runs = 0;
  for (; runs < 50000 && std::chrono::steady_clock::now() < deadline; ++runs) {
    const std::string input = mutate(kSeeds[runs % std::size(kSeeds)], rng);
    largest_allocation = 0;
    tracking_allocations = true;
    auto broken = fuzz::read_all_frames(std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
    tracking_allocations = false;
    ASSERT_FALSE(broken.has_value()) << *broken << "\ninput: " << input;
    ASSERT_LE(largest_allocation, MAX_FRAME_PAYLOAD_BYTES) << "input: " << input;
  }
  EXPECT_GT(runs, 200);
}

TEST(ProtocolFuzzTest, ADeclaredPayloadIsAllocatedOnlyWithinTheLimit) {
  // A peer may announce the largest payload and send three bytes of it.
  struct Case {
    std::uint64_t declared;
    std::size_t at_most;
  };
  const Case cases[] = {{MAX_FRAME_PAYLOAD_BYTES, MAX_FRAME_PAYLOAD_BYTES},
                        {MAX_FRAME_PAYLOAD_BYTES + 1, MAX_FRAME_HEADER_BYTES * 2},
                        {18446744073709551615u, MAX_FRAME_HEADER_BYTES * 2}};
  for (const Case& c : cases) {
    const std::string stream = "{\"type\":\"success\",\"job_id\":\"j\",\"result_len\":" + std::to_string(c.declared) +
                               ",\"task_name\":\"t\",\"wall_time_ns\":0}\nabc";
    auto reader = memory_reader(stream);
    largest_allocation = 0;
    tracking_allocations = true;
    auto frame = read_executor_frame(reader);
    tracking_allocations = false;
    ASSERT_FALSE(frame.ok());
    EXPECT_LE(largest_allocation, c.at_most) << c.declared;
  }
}

}  // namespace
}  // namespace drovek::protocol
