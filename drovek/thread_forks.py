"""A child forked from a thread other than the main one ends as in any program.

Only the forking thread comes along into such a child, and the child ends
once that thread has ended and no other thread is left. Threads of ours
that the child's first use of a queue started there (a pool's, the log
bridge's) must not keep it running for good: the forking thread's end, as
the C library exits it, ends the child with 0 once only threads of ours are
left (core/util/forked_thread_end.hpp), however that thread was started.

That end skips the interpreter's exit: so in a child that started threads
of ours, what its code wrote to Python's standard streams is flushed here,
as the forking thread's Python state is cleared once its code has returned.
A child that started none ends as any program's child does, which leaves
Python's buffers unwritten: its parent's output still buffered at the fork
is the parent's to write, once.
"""

import os
import threading

from drovek import _drovek, task_forks

# Whether the thread forking now is not the process's main one: told before
# the fork, as in the child the forking thread's id is the process's.
_forking_from_a_thread = False
_this_thread = threading.local()


class _FlushedWithThread:
    """Held by the forking thread alone: dropped as that thread's Python
    state is cleared, for a thread that threading started as for one that C
    code started."""

    def __del__(self):
        if _drovek._our_threads_started():
            task_forks.flush_standard_streams()


def _note_forking_thread():
    global _forking_from_a_thread
    _forking_from_a_thread = threading.get_native_id() != os.getpid()


def _watch_forking_thread():
    if _forking_from_a_thread:
        _this_thread.flushed_with_thread = _FlushedWithThread()


os.register_at_fork(before=_note_forking_thread, after_in_child=_watch_forking_thread)
