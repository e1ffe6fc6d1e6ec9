"""A worker process for the harness: `worker.py SIDE DB_PATH SETTINGS_JSON`.

Opens the named queue on the file (on the schema, for the PostgreSQL sides;
the Redis sides open their own database) with the given settings, tells the
harness it is about to start, runs until the harness writes a line on
stdin, and exits with the worker's own status."""

import gc
import json
import sys
import time

import apps
import pg_apps
import probe
import redis_apps

SIDES = {**apps.SIDES, **pg_apps.SIDES, **redis_apps.SIDES}


def main():
    side_name, db_path, settings = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
    side = SIDES[side_name](db_path, **settings)
    probe.report(event="ready", t=time.monotonic())
    side.run_worker()
    # drovek's store writes its account as it closes: the queue (and the
    # cycles its tasks form with it) goes before the process ends.
    if hasattr(side, "close"):
        side.close()
    del side
    gc.collect()
    probe.report(event="exited")


if __name__ == "__main__":
    main()
