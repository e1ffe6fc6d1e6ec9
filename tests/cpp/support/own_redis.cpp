/*
 * Runs a private redis-server as a child process for as long as an object lives. The constructor
 * picks a port, forks and execs the server, then polls it with PING until it answers, exits or
 * runs out of time. pid_ carries the outcome: it stays positive only if the server came up, and
 * the destructor kills and reaps by it.
 */
#include "support/own_redis.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

namespace drovek::testing {

namespace {

// A port the kernel has just handed out and nobody holds.
int free_port() {
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port is left at zero, so bind has the kernel choose one, and getsockname reads it back.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(probe);
  return ntohs(address.sin_port);
}

bool answers_ping(int port) {
  const timeval timeout{1, 0};
  redisContext* context = redisConnectWithTimeout("127.0.0.1", port, timeout);
  bool up = false;
  if (context != nullptr && context->err == 0) {
    auto* reply = static_cast<redisReply*>(redisCommand(context, "PING"));
    up = reply != nullptr && reply->type == REDIS_REPLY_STATUS;
    if (reply != nullptr) freeReplyObject(reply);
  }
  if (context != nullptr) redisFree(context);
  return up;
}

}  // namespace

OwnRedisServer::OwnRedisServer(const std::vector<std::string>& options) : port_(free_port()) {
  std::vector<std::string> words = {"redis-server", "--port", std::to_string(port_), "--bind", "127.0.0.1",
                                    "--save", "", "--appendonly", "no"};
  words.insert(words.end(), options.begin(), options.end());
  // Built before the fork: the child only execs.
  std::vector<char*> argv;
  // The pointers lead into the strings of words, so words must stay unchanged until the exec.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    execvp("redis-server", argv.data());
    // Reached only if the exec failed; _exit leaves the parent's inherited exit handlers and stdio
    // buffers alone.
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // A failed fork leaves pid_ at -1 and skips the loop, so running() is false.
  while (pid_ > 0 && !answers_ping(port_)) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // waitpid has already reaped the child here; clearing the pid keeps the destructor from
      // signalling a number the system may have reused.
      pid_ = -1;
    } else if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      pid_ = -1;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

OwnRedisServer::~OwnRedisServer() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
}

std::string OwnRedisServer::url(int database) const {
  return "redis://127.0.0.1:" + std::to_string(port_) + "/" + std::to_string(database);
}

}  // namespace drovek::testing
