"""The Dask clusters the commands run on: a scheduler reached by its
address, or a local cluster of worker processes the command owns."""

import logging

from ._errors import CommonError, one_line
from ._retrieve import refuse_retrievals
from ._signals import held_from_children

CONNECT_TIMEOUT = "5s"
#: The most worker processes of a local cluster.
MAX_WORKERS = 1024
#: What a run that owns its cluster has no use for: the statistical profile
#: each worker takes every 10 ms and keeps a record of each second of, for
#: an hour, and the scheduler's last 100,000 task transitions and events;
#: both grow with the granule.
LOCAL_CLUSTER_CONFIG = {"distributed.worker.profile.enabled": False,
                        "distributed.scheduler.transition-log-length": 1000,
                        "distributed.scheduler.events-log-length": 1000}


class _RefuseRetrievalsOnClose:
    """The worker plugin of the command's own cluster: a worker that closes
    stops its retrievals and starts no more, rather than wait for a chunk of
    a long ensemble to end."""

    name = "ocean-retrieval-refuse-on-close"

    def teardown(self, worker):
        refuse_retrievals()


def connect_scheduler(address):
    """A Client of the scheduler at address; raises CommonError in one line
    when it cannot be reached within CONNECT_TIMEOUT."""
    from distributed import Client
    try:
        return Client(address, timeout=CONNECT_TIMEOUT)
    except Exception as exc:
        raise CommonError(f"cannot reach the scheduler at {address}: {one_line(exc)}") from None


def start_local_cluster(processes, threads):
    """(client, cluster): a new local cluster of `processes` worker
    processes of `threads` threads each, and its Client. A worker that
    closes refuses its retrievals; the cluster's own log stays quiet (a
    worker's last heartbeat may race the scheduler's shutdown), a failing
    task raises through its future. A signal while it starts stops it."""
    import dask
    from distributed import Client, LocalCluster
    cluster = None
    try:
        with held_from_children(), dask.config.set(LOCAL_CLUSTER_CONFIG):
            cluster = LocalCluster(n_workers=processes, threads_per_worker=threads, processes=True,
                                   dashboard_address=":0", silence_logs=logging.CRITICAL)
            client = Client(cluster)
            client.register_worker_plugin(_RefuseRetrievalsOnClose())
        return client, cluster
    except BaseException:
        if cluster is not None:
            cluster.close()
        raise


def connect_readers(scheduler, workers, ready, error):
    """(client, cluster) of a command that reads products in blocks: a
    Client of the scheduler at the address, else of a new local cluster of
    `workers` processes (default one per core) of one thread each (a
    process reads its HDF5 blocks one at a time, so threads would wait on
    each other), each having run `ready` (the imports of its tasks);
    (None, None) for workers == 0, Dask's threaded scheduler in this
    process. A failure raises `error` (a CommandError class) in one line,
    the cluster stopped (on a signal too)."""
    from ._cores import available_cores
    if workers is None:
        workers = available_cores()
    client = cluster = None
    try:
        if scheduler:
            client = connect_scheduler(scheduler)
        elif workers:
            client, cluster = start_local_cluster(workers, 1)
        if client is not None:
            client.run(ready)
    except BaseException as exc:
        close_cluster(client, cluster)
        if isinstance(exc, Exception):
            raise error(one_line(exc)) from None
        raise
    return client, cluster


def close_cluster(client, cluster) -> None:
    """Closes a command's client and its own local cluster (either may be
    None); the cluster stops even when closing the client is interrupted
    (a signal, a lost scheduler)."""
    try:
        if client is not None:
            client.close()
    finally:
        if cluster is not None:
            cluster.close()
