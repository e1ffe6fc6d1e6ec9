#pragma once
// In-memory byte streams: a source over fixed bytes (optionally handing them
// out a few at a time, as a pipe may) and a sink that collects what is
// written. For tests, fuzzing and anything that frames bytes it already holds.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/protocol/stream.hpp"

namespace drovek::protocol {

class MemorySource final : public ByteSource {
 public:
  // `max_chunk` 0 hands out as much as each read asks for.
  explicit MemorySource(std::vector<std::uint8_t> bytes, std::size_t max_chunk = 0)
      : bytes_(std::move(bytes)), max_chunk_(max_chunk) {}
  explicit MemorySource(std::string_view bytes, std::size_t max_chunk = 0)
      : bytes_(bytes.begin(), bytes.end()), max_chunk_(max_chunk) {}

  IoResult<std::size_t> read(std::span<std::uint8_t> out) override;

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t max_chunk_;
  std::size_t position_ = 0;
};

// Collects into a string the caller keeps (it must outlive the sink).
class MemorySink final : public ByteSink {
 public:
  explicit MemorySink(std::string& out) : out_(&out) {}
  IoResult<std::size_t> write(std::span<const std::uint8_t> bytes) override;

 private:
  std::string* out_;
};

inline BufferedReader memory_reader(std::string_view bytes, std::size_t max_chunk = 0) {
  return BufferedReader(std::make_unique<MemorySource>(bytes, max_chunk));
}
inline BufferedWriter memory_writer(std::string& out) {
  return BufferedWriter(std::make_unique<MemorySink>(out));
}

}  // namespace drovek::protocol
