/*
 * Wraps a hiredis context so that callers see replies as plain values and failures as CoreError.
 * Commands are first queued in the context's output buffer, then sent and answered through
 * read_reply, one reply for each command in the order they were queued. An error recorded in the
 * context marks the connection as broken, and later exchanges are refused at once. A subscribed
 * connection is read through receive_pushed instead, which polls the socket with a time-out of its
 * own.
 */
#include "core/storage/redis/connection.hpp"

#include <hiredis/hiredis.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

namespace drovek::redis {

namespace {

timeval to_timeval(std::chrono::milliseconds duration) {
  const auto count = duration.count();
  // Whole seconds and the rest in microseconds: 1500 ms become 1 s and 500000 us.
  return timeval{static_cast<time_t>(count / 1000), static_cast<suseconds_t>((count % 1000) * 1000)};
}

// hiredis reports a time-out as the socket's EAGAIN; say what it means.
std::string context_error(const redisContext* context) {
  if (context->err == REDIS_ERR_IO && std::strcmp(context->errstr, std::strerror(EAGAIN)) == 0) {
    return fmt::format("no answer from the server within {} ms", kCommandTimeout.count());
  }
  return context->errstr;
}

// Copies the whole reply, nested arrays included, so that the hiredis reply can be freed right
// after. A nil, and a type not listed here, stays Kind::Nil.
Reply convert(const redisReply* reply) {
  Reply out;
  switch (reply->type) {
    case REDIS_REPLY_INTEGER:
      out.kind = Reply::Kind::Integer;
      out.integer = reply->integer;
      break;
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
    case REDIS_REPLY_ERROR:
      out.kind = reply->type == REDIS_REPLY_STRING   ? Reply::Kind::Text
                 : reply->type == REDIS_REPLY_STATUS ? Reply::Kind::Status
                                                     : Reply::Kind::Error;
      // Copied by length, since a value may hold zero bytes.
      out.text.assign(reply->str, reply->len);
      break;
    case REDIS_REPLY_ARRAY:
      out.kind = Reply::Kind::Array;
      out.elements.reserve(reply->elements);
      for (std::size_t i = 0; i < reply->elements; ++i) out.elements.push_back(convert(reply->element[i]));
      break;
    default:
      break;
  }
  return out;
}

void append(redisContext* context, const Command& command) {
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  argv.reserve(command.size());
  lengths.reserve(command.size());
  for (const std::string& arg : command) {
    argv.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  // This writes to the output buffer, not to the socket. The arguments are copied during the call,
  // so the pointers need not outlive it.
  redisAppendCommandArgv(context, static_cast<int>(argv.size()), argv.data(), lengths.data());
}

}  // namespace

CoreError error_reply(const std::string& text) {
  CoreError error = CoreError::redis(text);
  if (text.starts_with("LOADING")) return std::move(error).unreachable();
  return error;
}

Connection::Connection(redisContext* context) : context_(context) {}

Connection::~Connection() { redisFree(context_); }

Result<std::unique_ptr<Connection>> Connection::open(const ConnectionInfo& info) {
  const timeval connect_timeout = to_timeval(kConnectTimeout);
  redisContext* context = info.socket_path.empty()
                              ? redisConnectWithTimeout(info.host.c_str(), info.port, connect_timeout)
                              : redisConnectUnixWithTimeout(info.socket_path.c_str(), connect_timeout);
  if (context == nullptr) return CoreError::invalid_input("cannot allocate a Redis connection");
  // Owned from here on, so each early return below frees the context.
  std::unique_ptr<Connection> connection(new Connection(context));
  if (context->err != 0) return CoreError::invalid_input(context_error(context)).unreachable();
  // Set before AUTH and SELECT, so that these are bounded in time as well.
  if (redisSetTimeout(context, to_timeval(kCommandTimeout)) != REDIS_OK) {
    return CoreError::invalid_input(context_error(context)).unreachable();
  }
  const auto setup = [&](const Command& command) -> Status {
    auto reply = connection->exchange(command);
    if (!reply.ok()) return CoreError::retold(reply.error(), ErrorKind::InvalidInput, reply.error().detail());
    if (reply->is_error()) {
      // Passing through error_reply first lets a LOADING answer keep its unreachable mark in the
      // retold error.
      return CoreError::retold(error_reply(reply->text), ErrorKind::InvalidInput, reply->text);
    }
    return {};
  };
  if (info.password) {
    // The password goes first: a server that requires one refuses SELECT until the connection is
    // authenticated. Database 0 is where a new connection starts and needs no SELECT.
    DROVEK_TRY(setup(info.username ? Command{"AUTH", *info.username, *info.password} : Command{"AUTH", *info.password}));
  }
  if (info.database != 0) DROVEK_TRY(setup({"SELECT", std::to_string(info.database)}));
  return connection;
}

CoreError Connection::failure() const { return CoreError::redis(context_error(context_)).unreachable(); }

Result<Reply> Connection::read_reply() {
  void* raw = nullptr;
  // Sends what is still queued, then blocks until one reply is complete or the socket's time-out
  // strikes.
  if (redisGetReply(context_, &raw) != REDIS_OK || raw == nullptr) return failure();
  Reply reply = convert(static_cast<redisReply*>(raw));
  freeReplyObject(raw);
  return reply;
}

Result<Reply> Connection::exchange(const Command& command) {
  if (broken()) return failure();
  append(context_, command);
  return read_reply();
}

Result<Reply> Connection::command(const Command& command) {
  DROVEK_TRY_ASSIGN(Reply reply, exchange(command));
  if (reply.is_error()) return error_reply(reply.text);
  return reply;
}

Result<std::vector<Reply>> Connection::pipeline(const std::vector<Command>& commands) {
  if (broken()) return failure();
  // Everything is queued before the first read, so the batch does not wait for a round trip per
  // command.
  for (const Command& command : commands) append(context_, command);
  std::vector<Reply> replies;
  replies.reserve(commands.size());
  std::optional<std::string> first_error;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    DROVEK_TRY_ASSIGN(Reply reply, read_reply());
    // An error reply does not stop the loop, as replies left unread would be taken for answers to
    // the next command. If the second of three commands fails, all three replies are read and the
    // second's text is returned.
    if (reply.is_error() && !first_error) first_error = reply.text;
    replies.push_back(std::move(reply));
  }
  if (first_error) return error_reply(*first_error);
  return replies;
}

Result<std::size_t> Connection::receive_pushed(std::chrono::milliseconds timeout) {
  if (broken()) return failure();
  std::size_t count = 0;
  const auto take_buffered = [&]() -> Status {
    while (true) {
      void* raw = nullptr;
      // Parses what is already in memory without touching the socket; a null reply means that no
      // complete message is left.
      if (redisGetReplyFromReader(context_, &raw) != REDIS_OK) return failure();
      if (raw == nullptr) return {};
      freeReplyObject(raw);
      ++count;
    }
  };
  // Messages may already sit in the buffer from the last read.
  DROVEK_TRY(take_buffered());
  if (count > 0) return count;
  pollfd descriptor{context_->fd, POLLIN, 0};
  // The wait is bounded here because the read below would follow the socket's own time-out, not
  // the caller's.
  const int polled = ::poll(&descriptor, 1, static_cast<int>(timeout.count()));
  if (polled < 0) {
    // A signal ended the wait early: reported as no messages, like a time-out.
    if (errno == EINTR) return count;
    return CoreError::redis(fmt::format("waiting for messages: {}", std::strerror(errno)));
  }
  if (polled == 0) return count;
  // Readable: this read does not block, and an end of stream breaks the
  // connection.
  if (redisBufferRead(context_) != REDIS_OK) return failure();
  // The bytes read may end inside a message; the count can then be 0, and the reader keeps the
  // part for the next call.
  DROVEK_TRY(take_buffered());
  return count;
}

bool Connection::broken() const { return context_->err != 0; }

bool Connection::closed_by_server() const {
  pollfd descriptor{context_->fd, POLLIN, 0};
  // A zero time-out only asks for the present state. A failure of poll counts as closed too, since
  // 0 alone means a quiet socket.
  if (::poll(&descriptor, 1, 0) == 0) return false;
  // Between commands the server sends nothing, so anything readable (an
  // end of stream, an error, stray bytes) means the connection is no longer
  // one to hand out.
  return true;
}

}  // namespace drovek::redis
