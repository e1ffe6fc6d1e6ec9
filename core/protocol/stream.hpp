#pragma once
// The byte streams frames travel on: `ByteSource` and `ByteSink` (a file
// descriptor, a pipe end or a socket, via `FdSource` and `FdSink`; memory,
// see memory_stream.hpp), and the buffered ends the frame operations borrow,
// `BufferedReader` and `BufferedWriter`, one per direction of a connection.
//
// Each buffered end belongs to one connection and outlives every frame; it
// takes no lock. One thread reads a reader at a time; writers shared between
// threads are guarded by their owner's mutex held for a whole frame write.
// Writing to a pipe whose reader has gone raises SIGPIPE unless the process
// ignores it (the interpreter does); the write then fails with EPIPE.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/protocol/constants.hpp"
#include "core/protocol/error.hpp"

namespace drovek::protocol {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads at least one byte into `out` (not empty) unless the stream has
  // ended, which returns 0.
  virtual IoResult<std::size_t> read(std::span<std::uint8_t> out) = 0;
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes some of `bytes` (not empty) and returns how many; 0 means the
  // stream takes no more.
  virtual IoResult<std::size_t> write(std::span<const std::uint8_t> bytes) = 0;
  // Pushes out whatever the stream itself holds back.
  virtual IoStatus flush() { return {}; }
};

enum class FdOwnership : std::uint8_t { Borrowed, Owned };

// Reads a descriptor, repeating reads a signal interrupted. An owned
// descriptor is closed with the source.
class FdSource final : public ByteSource {
 public:
  FdSource(int fd, FdOwnership ownership) : fd_(fd), ownership_(ownership) {}
  FdSource(const FdSource&) = delete;
  FdSource& operator=(const FdSource&) = delete;
  ~FdSource() override;
  IoResult<std::size_t> read(std::span<std::uint8_t> out) override;

 private:
  int fd_;
  FdOwnership ownership_;
};

// Writes a descriptor, repeating writes a signal interrupted. An owned
// descriptor is closed with the sink.
class FdSink final : public ByteSink {
 public:
  FdSink(int fd, FdOwnership ownership) : fd_(fd), ownership_(ownership) {}
  FdSink(const FdSink&) = delete;
  FdSink& operator=(const FdSink&) = delete;
  ~FdSink() override;
  IoResult<std::size_t> write(std::span<const std::uint8_t> bytes) override;

 private:
  int fd_;
  FdOwnership ownership_;
};

class BufferedReader {
 public:
  explicit BufferedReader(std::unique_ptr<ByteSource> source,
                          std::size_t capacity = FRAME_STREAM_BUFFER_BYTES);

  // The buffered bytes, refilled from the stream when none are left; empty
  // once the stream has ended.
  IoResult<std::span<const std::uint8_t>> fill_buf();
  // Drops `count` bytes (at most what fill_buf showed) from the front.
  void consume(std::size_t count);
  // Fills `out` completely, buffered bytes first; a stream that ends first
  // gives UnexpectedEof "failed to fill whole buffer".
  IoStatus read_exact(std::span<std::uint8_t> out);

 private:
  std::unique_ptr<ByteSource> source_;
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

class BufferedWriter {
 public:
  explicit BufferedWriter(std::unique_ptr<ByteSink> sink,
                          std::size_t capacity = FRAME_STREAM_BUFFER_BYTES);

  // Appends `bytes`, pushing buffered bytes out first when they do not fit;
  // bytes at least as long as the buffer go to the stream directly. A stream
  // that takes nothing gives WriteZero "failed to write whole buffer".
  IoStatus write_all(std::span<const std::uint8_t> bytes);
  // Writes out the buffer (WriteZero "failed to write the buffered data" if
  // the stream takes nothing), then flushes the stream.
  IoStatus flush();

 private:
  IoStatus flush_buffer();

  std::unique_ptr<ByteSink> sink_;
  std::vector<std::uint8_t> buffer_;
  std::size_t capacity_;
};

// A reader or writer over a descriptor, e.g. a child's stdout or stdin pipe.
BufferedReader fd_reader(int fd, FdOwnership ownership);
BufferedWriter fd_writer(int fd, FdOwnership ownership);

}  // namespace drovek::protocol
