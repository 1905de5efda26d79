"""The cores this process may run on, as the library counts them for its
default number of threads."""

import os


def available_cores() -> int:
    """The number of cores in this process's affinity mask.

    A process started under ``taskset`` or in a container limited to some
    cores gets those, not every core of the machine (``os.cpu_count()``).

    Returns
    -------
    int
        At least 1; the machine's cores where the system tells no affinity.
    """
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):  # no sched_getaffinity on this system
        return os.cpu_count() or 1
