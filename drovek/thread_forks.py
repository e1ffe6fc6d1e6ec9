"""A child forked from a thread other than the main one ends as in any program.

Only the forking thread comes along into such a child, and the child ends
once that thread's code returns and no other thread is left. A child that
used a queue has threads of ours too, started at its first use there (a
pool's, the log bridge's); they must not keep it running for good. So once
the forking thread's code has returned, a child whose other threads are all
ours ends with 0, as it would have without them. A thread of the
application's, or of another library's, still running keeps the child, as
it would keep any program.
"""

import os
import threading

from drovek import task_forks

# Every thread of ours that a process may start outside a worker (a pool's,
# the log bridge's) is named so as it starts (util::name_thread); Linux
# keeps the name of each thread of the process under /proc/self/task.
_OURS = "drovek-"

# Whether the thread forking now is one whose code ends by returning from
# a threading.Thread's run: not the interpreter's main thread, whose end
# ends the interpreter, nor a thread of C code's, which goes on past it.
_forking_thread_returns = False
_this_thread = threading.local()


def _only_ours_left():
    """Whether this process runs other threads than the current one, all of them ours."""
    current = str(threading.get_native_id())
    others = 0
    for task in os.listdir("/proc/self/task"):
        if task == current:
            continue
        try:
            with open(f"/proc/self/task/{task}/comm") as comm:
                name = comm.read()
        # A thread that ended meanwhile.
        except OSError:
            continue
        if not name.startswith(_OURS):
            return False
        others += 1
    return others > 0


class _EndsWithThread:
    """Held by the forking thread alone: dropped as that thread's state is
    cleared, once its code has returned."""

    def __del__(self):
        if not _only_ours_left():
            return
        task_forks.flush_standard_streams()
        os._exit(0)


def _note_forking_thread():
    global _forking_thread_returns
    current = threading.current_thread()
    _forking_thread_returns = not isinstance(current, (threading._MainThread, threading._DummyThread))


def _watch_forking_thread():
    if _forking_thread_returns:
        _this_thread.ends_process = _EndsWithThread()


os.register_at_fork(before=_note_forking_thread, after_in_child=_watch_forking_thread)
