#pragma once
// Background threads of ours that work inside a library with process-wide
// locks of its own (SQLite's allocator takes one on every allocation) pass
// through this gate while they do. fork() waits at the gate until none is
// inside and holds new ones off until it returns, so a child never starts
// with such a lock held by a thread it did not inherit, which would hang it
// at its first allocation.
namespace drovek::util {

class ForkGate {
 public:
  // Waits while a fork is under way, then holds the gate open for the
  // caller's thread until the pass goes.
  class Pass {
   public:
    Pass();
    ~Pass();
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
  };
};

}  // namespace drovek::util
