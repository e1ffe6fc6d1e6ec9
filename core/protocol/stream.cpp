/*
 * Moves bytes between file descriptors and the frame code, with a buffer in each direction to save
 * system calls. FdSource and FdSink make single transfers that may be short; BufferedReader and
 * BufferedWriter loop over them until a request is met or fails. Written bytes may sit in the
 * buffer until a later write needs the room or flush is called.
 */
#include "core/protocol/stream.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace drovek::protocol {

// A borrowed descriptor stays open for its owner to close.
FdSource::~FdSource() {
  if (ownership_ == FdOwnership::Owned && fd_ >= 0) ::close(fd_);
}

IoResult<std::size_t> FdSource::read(std::span<std::uint8_t> out) {
  for (;;) {
    const ssize_t n = ::read(fd_, out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    // EINTR means nothing was transferred, so repeating the call loses no data.
    if (errno != EINTR) return IoError::from_errno(errno);
  }
}

FdSink::~FdSink() {
  if (ownership_ == FdOwnership::Owned && fd_ >= 0) ::close(fd_);
}

IoResult<std::size_t> FdSink::write(std::span<const std::uint8_t> bytes) {
  for (;;) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return IoError::from_errno(errno);
  }
}

// A capacity of 0 is raised to 1, since a read into an empty buffer would return 0 and pass for
// the end of the stream.
BufferedReader::BufferedReader(std::unique_ptr<ByteSource> source, std::size_t capacity)
    : source_(std::move(source)), buffer_(std::max<std::size_t>(capacity, 1)) {}

// The span points into buffer_, so the next refill overwrites what it shows.
IoResult<std::span<const std::uint8_t>> BufferedReader::fill_buf() {
  if (begin_ == end_) {
    auto n = source_->read(buffer_);
    if (!n.ok()) return std::move(n).error();
    begin_ = 0;
    end_ = *n;
  }
  return std::span<const std::uint8_t>(buffer_.data() + begin_, end_ - begin_);
}

void BufferedReader::consume(std::size_t count) { begin_ = std::min(begin_ + count, end_); }

// With a buffer of 8, 3 bytes held and 20 wanted, the first round copies 3 and the next reads up
// to 17 straight into `out`.
IoStatus BufferedReader::read_exact(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    std::size_t n = 0;
    if (begin_ == end_ && out.size() >= buffer_.size()) {
      // Nothing buffered and a long read ahead: skip the extra copy.
      auto got = source_->read(out);
      if (!got.ok()) return std::move(got).error();
      n = *got;
    } else {
      auto available = fill_buf();
      if (!available.ok()) return std::move(available).error();
      n = std::min(available->size(), out.size());
      std::memcpy(out.data(), available->data(), n);
      consume(n);
    }
    if (n == 0) return IoError::unexpected_eof("failed to fill whole buffer");
    out = out.subspan(n);
  }
  return {};
}

BufferedWriter::BufferedWriter(std::unique_ptr<ByteSink> sink, std::size_t capacity)
    : sink_(std::move(sink)), capacity_(std::max<std::size_t>(capacity, 1)) {
  buffer_.reserve(capacity_);
}

namespace {

IoStatus write_whole(ByteSink& sink, std::span<const std::uint8_t> bytes, const char* write_zero_text) {
  while (!bytes.empty()) {
    auto n = sink.write(bytes);
    if (!n.ok()) return std::move(n).error();
    if (*n == 0) return IoError::write_zero(write_zero_text);
    bytes = bytes.subspan(std::min(*n, bytes.size()));
  }
  return {};
}

}  // namespace

IoStatus BufferedWriter::flush_buffer() {
  auto status = write_whole(*sink_, buffer_, "failed to write the buffered data");
  // What reached the stream is gone either way; a retry must not resend it.
  buffer_.clear();
  return status;
}

// Older bytes go out first, which keeps the stream in order. With capacity 8 and 6 bytes held,
// adding 2 fits and stays buffered, while adding 4 flushes the 6 and then buffers the 4.
IoStatus BufferedWriter::write_all(std::span<const std::uint8_t> bytes) {
  if (buffer_.size() + bytes.size() > capacity_) {
    auto flushed = flush_buffer();
    if (!flushed.ok()) return flushed;
  }
  if (bytes.size() >= capacity_) return write_whole(*sink_, bytes, "failed to write whole buffer");
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return {};
}

IoStatus BufferedWriter::flush() {
  auto flushed = flush_buffer();
  if (!flushed.ok()) return flushed;
  return sink_->flush();
}

BufferedReader fd_reader(int fd, FdOwnership ownership) {
  return BufferedReader(std::make_unique<FdSource>(fd, ownership));
}

BufferedWriter fd_writer(int fd, FdOwnership ownership) {
  return BufferedWriter(std::make_unique<FdSink>(fd, ownership));
}

}  // namespace drovek::protocol
