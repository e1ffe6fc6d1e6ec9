"""The package's own Python threads.

Each one is known as ours while it runs (core/util/our_threads.hpp): in a
child forked from a thread, one still running once the forking thread has
ended must not keep the child running, as a thread of the application's
would. One that runs none of the application's code starts with the
asynchronous signals blocked, so that the signals sent to the process go to
the application's threads; one that does starts with them as the
application has them (core/util/thread_signals.hpp).
"""

import signal
import threading

from drovek import _drovek


class OurThread(threading.Thread):
    """A threading.Thread that is one of the package's own; one that runs
    the application's code (coroutine tasks) says so with
    ``application_code=True``."""

    def __init__(self, *args, application_code=False, **kwargs):
        super().__init__(*args, **kwargs)
        self._application_code = application_code
        self._application_signals = []

    def start(self):
        self._application_signals = _drovek._application_signals()
        # The new thread starts with the mask of the one that starts it.
        starting = self._application_signals if self._application_code else _drovek._our_thread_signals()
        earlier = signal.pthread_sigmask(signal.SIG_SETMASK, starting)
        try:
            super().start()
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, earlier)

    def run(self):
        _drovek._enter_our_threads(self._application_signals)
        try:
            super().run()
        finally:
            _drovek._leave_our_threads()
