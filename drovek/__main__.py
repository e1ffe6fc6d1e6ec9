"""Command line: ``python -m drovek worker MODULE:QUEUE [options]``.

Imports the module, takes its ``drovek.Queue`` and runs a worker on the
pool of threads or of prefork children (which import the same
MODULE:QUEUE) until SIGTERM or Ctrl-C. Either stops it: nothing more
starts, the running jobs get the drain window to end, and those still
running after it go back to the queue as the command exits. A Ctrl-C
during a stop exits at once, returning the running jobs as well.
"""

import argparse
import importlib
import logging
import os
import signal
import sys

from drovek import log_config
from drovek.backend_choice import StoreConfigError, StoreOpenError


def non_negative(text):
    value = int(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"must not be negative, got {value}")
    return value


def positive(text):
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {value}")
    return value


def load_queue(worker, spec):
    """The drovek.Queue that ``spec`` names; a name that leads nowhere is the
    command's error (status 2), while an application that fails to import
    shows its own traceback, unless what failed is opening its queue's store
    (StoreOpenError, or StoreConfigError for options that name no store it
    can open, which the caller reports in one line)."""
    from drovek.queue import Queue

    module_name, _, attribute = spec.partition(":")
    if not module_name or not attribute:
        worker.error(f"expected MODULE:QUEUE, got {spec!r}")
    # The application lives where the command is run, as with "python -m".
    sys.path.insert(0, "")
    try:
        module = importlib.import_module(module_name)
    except ModuleNotFoundError as error:
        if error.name is None or not (module_name + ".").startswith(error.name + "."):
            raise
        worker.error(f"no module named {error.name!r}")
    if not hasattr(module, attribute):
        worker.error(f"module {module_name!r} has no attribute {attribute!r}")
    queue = getattr(module, attribute)
    if not isinstance(queue, Queue):
        worker.error(f"MODULE:QUEUE must name a drovek.Queue; {spec} is a {type(queue).__name__}")
    return queue


def stopped_by(error, log_level):
    """A worker that cannot start or go on (its store cannot be opened or is
    one drovek cannot open, no prefork child can import the application,
    another live worker holds its id, its store fails): one line on
    standard error that says why, and
    status 1. The traceback only helps whoever debugs drovek itself, so only
    --log-level DEBUG logs it."""
    lines = str(error).splitlines() or [type(error).__name__]
    if log_level == "DEBUG":
        logging.getLogger("drovek.worker").debug("the worker stopped", exc_info=error)
        hint = ""
    else:
        hint = " (--log-level DEBUG shows the traceback)"
    print(f"python -m drovek worker: {lines[0]}{hint}", file=sys.stderr, flush=True)
    return 1


def _signals_as_default_in_fork(stop):
    """A process a task forks is no worker: SIGTERM ends it as it ends any
    program, rather than ask it for a stop it knows nothing of. A handler
    the task installed itself is kept. SIGINT is left as it is, Python's
    own: a Ctrl-C raises KeyboardInterrupt there, whose finally blocks run
    before the process ends by the signal, as in any Python program."""
    if signal.getsignal(signal.SIGTERM) is stop:
        signal.signal(signal.SIGTERM, signal.SIG_DFL)


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m drovek")
    commands = parser.add_subparsers(dest="command", required=True)
    worker = commands.add_parser("worker", help="run a worker for a queue of an application module")
    worker.add_argument("queue", metavar="MODULE:QUEUE",
                        help="the module path and the name of its drovek.Queue")
    worker.add_argument("--queues", help="comma-separated queue names to claim from (default: default)")
    worker.add_argument("--pool", choices=["threads", "prefork"], default="threads",
                        help="run tasks on threads of this process, or in child processes that import MODULE:QUEUE "
                        "(default: threads); --threads says how many")
    worker.add_argument("--threads", type=positive, metavar="N",
                        help="how many jobs this worker runs at once: threads, or children with --pool prefork "
                        "(default: the queue's workers setting); on the threads pool coroutine (async def) jobs "
                        "run beside them, up to --async-concurrency more")
    worker.add_argument("--async-concurrency", type=positive, default=100,
                        help="how many coroutine (async def) jobs run at once on the threads pool, besides the "
                        "--threads plain ones (default: 100)")
    worker.add_argument("--worker-id", help="the worker's id (default: a new UUID)")
    worker.add_argument("--tags", help="text stored with the worker's registration")
    worker.add_argument("--drain-timeout", type=non_negative, default=30, metavar="SECONDS",
                        help="how long a stop waits for the running jobs before it returns them to the queue and "
                        "exits (default: 30)")
    worker.add_argument("--log-level", type=str.upper, choices=["DEBUG", "INFO", "WARNING", "ERROR"],
                        default="INFO", help="the least severe records logged (default: INFO)")
    arguments = parser.parse_args(argv)

    log_config.log_to_stderr(arguments.log_level)
    if arguments.pool == "prefork":
        log_config.hand_to_children(arguments.log_level)
    try:
        queue = load_queue(worker, arguments.queue)
    except (StoreOpenError, StoreConfigError) as error:
        return stopped_by(error, arguments.log_level)
    def stop(_signum, _frame):
        queue.request_shutdown()

    # The handlers come after the application's import: a stop signal
    # during it ends the process as it would end any program (SIGTERM by
    # its default action, SIGINT as a KeyboardInterrupt through the
    # application's code), before anything has started. From their
    # installation on, every stop is this worker's: what was asked before
    # is forgotten first, and the worker is run without forgetting again,
    # so that a SIGTERM at any moment of its start stops it.
    try:
        queue._inner._forget_shutdown_request()
        signal.signal(signal.SIGTERM, stop)
        os.register_at_fork(after_in_child=lambda: _signals_as_default_in_fork(stop))
        queue._run_worker(
            queues=arguments.queues.split(",") if arguments.queues is not None else None,
            workers=arguments.threads,
            drain_timeout_secs=arguments.drain_timeout,
            tags=arguments.tags,
            worker_id=arguments.worker_id,
            async_concurrency=arguments.async_concurrency,
            pool=arguments.pool,
            app_path=arguments.queue if arguments.pool == "prefork" else None,
            exit_after_drain=True,
        )
    except ValueError as error:
        # Refused at start, before anything ran: a mistake in what was asked.
        worker.error(str(error))
    except RuntimeError as error:
        return stopped_by(error, arguments.log_level)
    except KeyboardInterrupt:
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main())
