"""The package's own Python threads.

Each one is known as ours while it runs (core/util/our_threads.hpp): in a
child forked from a thread, one still running once the forking thread has
ended must not keep the child running, as a thread of the application's
would.
"""

import threading

from drovek import _drovek


class OurThread(threading.Thread):
    """A threading.Thread that is one of the package's own."""

    def run(self):
        _drovek._enter_our_threads()
        try:
            super().run()
        finally:
            _drovek._leave_our_threads()
