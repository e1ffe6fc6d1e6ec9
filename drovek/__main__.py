"""Command line: ``python -m drovek worker MODULE:QUEUE [--queues a,b] [--drain-timeout SECONDS]``.

Imports the module, takes its ``drovek.Queue`` and runs a worker until
SIGTERM (a drained shutdown) or Ctrl-C.
"""

import argparse
import importlib
import signal
import sys


def load_queue(spec):
    module_name, _, attribute = spec.partition(":")
    if not module_name or not attribute:
        raise SystemExit(f"expected MODULE:QUEUE, got {spec!r}")
    # The application lives where the command is run, as with "python -m".
    sys.path.insert(0, "")
    return getattr(importlib.import_module(module_name), attribute)


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m drovek")
    commands = parser.add_subparsers(dest="command", required=True)
    worker = commands.add_parser("worker", help="run a worker for a queue of an application module")
    worker.add_argument("queue", help="MODULE:QUEUE, the module path and the name of its drovek.Queue")
    worker.add_argument("--queues", help="comma-separated queue names to claim from (default: default)")
    worker.add_argument("--drain-timeout", type=int, default=None, help="seconds to finish running jobs on shutdown")
    arguments = parser.parse_args(argv)

    queue = load_queue(arguments.queue)
    signal.signal(signal.SIGTERM, lambda *_: queue.request_shutdown())
    queues = arguments.queues.split(",") if arguments.queues else None
    try:
        queue.run_worker(queues=queues, drain_timeout_secs=arguments.drain_timeout)
    except KeyboardInterrupt:
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main())
