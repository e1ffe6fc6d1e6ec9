"""What the server allows at best for enqueueing through redis-py: the
record drovek stored for a job and its place in the queue's pending set,
written again with one SET and one ZADD per job and nothing around them,
neither the indexes drovek keeps nor a script. One pipeline per job is the
single-enqueue floor; the batch floor sends 100 jobs in one pipeline. Both
pipelines are plain (no MULTI/EXEC): one round trip per pipeline."""

import time

from redis_apps import DrovekRedisSide, admin_client

JOB_PREFIX = "drovek:job:"


def _template():
    """drovek's record, pending-set key and score for one no-op job, from
    one it enqueued; the database is flushed afterwards."""
    side = DrovekRedisSide(None)
    try:
        side.enqueue_noop()
    finally:
        side.close()
    with admin_client(DrovekRedisSide.DB) as client:
        (pending,) = client.keys("drovek:queue:*:pending")
        ((job_id, score),) = client.zrange(pending, 0, -1, withscores=True)
        record = client.get(JOB_PREFIX.encode() + job_id)
    DrovekRedisSide.flush()
    return record, pending, job_id.decode(), score


def _jobs(template, count):
    """`count` (key, id) pairs, ids of the template's length, in ascending
    order as drovek's time-ordered ids are."""
    stem = template[2][:-12]
    for n in range(count):
        job_id = f"{stem}{n:012x}"
        yield JOB_PREFIX + job_id, job_id


def _write(client, template, jobs_per_pipeline, pipelines):
    """Jobs per second, `jobs_per_pipeline` SET+ZADD pairs per round trip."""
    record, pending, _, score = template
    jobs = list(_jobs(template, (pipelines + 1) * jobs_per_pipeline))
    chunks = [jobs[i : i + jobs_per_pipeline] for i in range(0, len(jobs), jobs_per_pipeline)]

    def send(chunk):
        pipe = client.pipeline(transaction=False)
        for key, job_id in chunk:
            pipe.set(key, record)
            pipe.zadd(pending, {job_id: score})
        pipe.execute()

    send(chunks[0])  # the connection opens before the clock runs
    started = time.perf_counter()
    for chunk in chunks[1:]:
        send(chunk)
    return pipelines * jobs_per_pipeline / (time.perf_counter() - started)


def single_pipelines(count):
    """Jobs per second, one pipelined SET+ZADD per job."""
    template = _template()
    with admin_client(DrovekRedisSide.DB) as client:
        return _write(client, template, 1, count)


def batched_pipelines(batches, size):
    """Jobs per second, `size` jobs' SET+ZADD in one pipeline."""
    template = _template()
    with admin_client(DrovekRedisSide.DB) as client:
        return _write(client, template, size, batches)
