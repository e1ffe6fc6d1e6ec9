/*
 * Serves reads from a held vector and appends writes to the caller's string; a read at the end
 * returns zero bytes.
 */
#include "core/protocol/memory_stream.hpp"

#include <algorithm>
#include <cstring>

namespace drovek::protocol {

IoResult<std::size_t> MemorySource::read(std::span<std::uint8_t> out) {
  std::size_t n = std::min(out.size(), bytes_.size() - position_);
  if (max_chunk_ != 0) n = std::min(n, max_chunk_);
  // Empty spans may have null data, which memcpy must not receive.
  if (n != 0) std::memcpy(out.data(), bytes_.data() + position_, n);
  position_ += n;
  return n;
}

IoResult<std::size_t> MemorySink::write(std::span<const std::uint8_t> bytes) {
  out_->append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return bytes.size();
}

}  // namespace drovek::protocol
