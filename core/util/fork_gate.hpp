#pragma once
// Threads of ours that work inside a library with process-wide state of its
// own pass through this gate while they do: SQLite's allocator takes a lock
// on every allocation, and a database file's locks are kept per process;
// loading libpq sets up TLS under its own locks, and GSSAPI takes its own
// as a connect asks it for credentials. Nothing that waits on the network
// passes: a fork must never wait on a server. A
// fork waits at the gate until no thread is inside and holds new ones off
// until it returns, so a child never starts with such a lock held, or a
// transaction open, by a thread it did not inherit: the first would hang it
// at its first allocation, the second leave it a database it cannot write.
//
// A thread may hold several passes at once (a lease taken while it holds
// another); only its first one waits for a fork. A fork handler that takes
// a lock which work inside the gate may need (the id generator's) closes
// the gate first, whichever handler the C library runs first: otherwise a
// thread inside could wait for that lock while the fork waits for the
// thread.
namespace drovek::util {

class ForkGate {
 public:
  // Waits while a fork is under way, then holds the gate open for the
  // caller's thread until the pass goes. It must go on the thread that took
  // it.
  class Pass {
   public:
    Pass();
    ~Pass();
    Pass(Pass&& other) noexcept : held_(other.held_) { other.held_ = false; }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    Pass& operator=(Pass&&) = delete;

   private:
    bool held_ = true;
  };

  // For a fork handler, on the forking thread: waits until no other thread
  // is inside, and keeps new ones out until the fork is over. Later calls
  // for the same fork return at once.
  static void close_for_fork();
};

}  // namespace drovek::util
