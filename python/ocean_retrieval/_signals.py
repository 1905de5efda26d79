"""SIGINT, SIGTERM and SIGHUP during a command: each becomes the exception
``Stopped`` in the main thread, so that the run's own clean-up runs (the
temporary removed, a local cluster shut down, this run's tasks on a
scheduler cancelled) before the command ends with one line and the usual
exit status, 128 plus the signal's number."""

import contextlib
import signal
import sys

STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
#: The signals a terminal sends to its whole foreground process group.
TERMINAL_SIGNALS = (signal.SIGINT, signal.SIGHUP)


class Stopped(BaseException):
    """The command was stopped by a signal.

    A BaseException, as KeyboardInterrupt is: handlers of ``Exception`` that
    turn failures into messages let it through.
    """

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = int(signum)

    @property
    def name(self):
        return signal.Signals(self.signum).name

    @property
    def status(self):
        """The exit status: 130, 143 or 129."""
        return 128 + self.signum


_active = None  # the StopSignals of the command running in this process


class StopSignals:
    """Handlers of SIGINT, SIGTERM and SIGHUP raising ``Stopped`` once;
    signals after the first are ignored while the clean-up runs. ``restore``
    puts the earlier handlers back."""

    def __init__(self):
        global _active
        self.previous = {}
        self.stopping = False
        self.signum = None
        for signum in STOP_SIGNALS:
            self.previous[signum] = signal.signal(signum, self._handle)
        self.unraisable = sys.unraisablehook
        sys.unraisablehook = self._unraisable
        _active = self

    def _unraisable(self, unraisable):
        """A Stopped the interpreter could not raise (in a finaliser, an
        import's clean-up) is dropped quietly: ``raise_if_stopped`` raises it
        again at the run's next step. Anything else is reported as usual."""
        if isinstance(unraisable.exc_value, Stopped):
            return
        self.unraisable(unraisable)

    def _handle(self, signum, frame):
        if self.stopping:
            return
        self.stopping = True
        self.signum = signum
        raise Stopped(signum)

    def restore(self):
        global _active
        for signum, handler in self.previous.items():
            signal.signal(signum, handler if handler is not None else signal.SIG_DFL)
        self.previous = {}
        if sys.unraisablehook == self._unraisable:
            sys.unraisablehook = self.unraisable
        if _active is self:
            _active = None


def raise_if_stopped():
    """Raises ``Stopped`` again for a signal that came while its exception
    could not propagate: one raised inside a finaliser (``__del__``) or a
    callback is printed and dropped by the interpreter. A run calls this
    between its steps, so that such a signal still stops it."""
    if _active is not None and _active.stopping:
        raise Stopped(_active.signum)


def report_stop(program, stopped):
    """Writes the one line of a stopped command on standard error; returns
    the exit status."""
    print(f"{program}: stopped by {stopped.name}", file=sys.stderr)
    sys.stderr.flush()
    return stopped.status


@contextlib.contextmanager
def held_from_children():
    """Holds SIGINT and SIGHUP back from this thread while a local cluster
    starts: its threads and worker processes inherit the mask and so never
    see Ctrl-C or a hang-up sent to the whole process group (this process
    stops them itself); a signal that came meanwhile is delivered here once
    the block ends. Multiprocessing's resource tracker is started first: its
    start unblocks SIGINT in the thread that starts it."""
    from multiprocessing import resource_tracker
    resource_tracker.ensure_running()
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, TERMINAL_SIGNALS)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)
