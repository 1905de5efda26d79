"""The log records of Dask's cluster machinery in the commands: kept off
standard error, where a command writes its own one line, or with
``--verbose`` Dask's warnings and errors let through.

A client that loses its scheduler logs its reconnection attempts, the
tracebacks of its cancelled tasks and its closing, and tornado and asyncio
log the connections that broke under it; a command reports the failure
itself, once, when the run's futures raise it.
"""

import logging
import sys
import warnings

#: The loggers of Dask's distributed scheduler and of the libraries it runs on.
DASK_LOGGERS = ("distributed", "tornado", "asyncio", "bokeh")
#: The modules whose warnings are Dask's (the client's, its event loop's).
DASK_WARNING_MODULES = r"(distributed|tornado|asyncio)(\.|$)"


class _StandardError(logging.Handler):
    """Records written to the standard error of the moment.

    Not a StreamHandler: a local cluster lowers the StreamHandlers of
    Dask's loggers to its own level when it starts.
    """

    def emit(self, record):
        try:
            sys.stderr.write(self.format(record) + "\n")
            sys.stderr.flush()
        except Exception:
            self.handleError(record)


def route_dask_logs(verbose: bool = False) -> None:
    """Sends the log records of Dask's cluster machinery nowhere, or with
    verbose its warnings and above to standard error; without verbose the
    warnings Dask's modules issue are ignored as well.

    Parameters
    ----------
    verbose : bool
        Let Dask's records of level WARNING and above through, in Dask's
        format.

    Notes
    -----
    For the commands: the process's Dask logging is replaced, not restored.
    Dask configures its loggers when it is first imported; it is imported
    here first, so that its configuration is the one replaced.
    """
    import dask
    import distributed  # noqa: F401  (its import configures its loggers)
    handler: logging.Handler
    if verbose:
        handler = _StandardError(logging.WARNING)
        handler.setFormatter(logging.Formatter(dask.config.get("distributed.admin.log-format")))
    else:
        handler = logging.NullHandler()
    for name, logger in list(logging.Logger.manager.loggerDict.items()):
        if isinstance(logger, logging.Logger) and name.split(".")[0] in DASK_LOGGERS and name not in DASK_LOGGERS:
            for old in list(logger.handlers):  # a child's records go through its root logger's handler
                logger.removeHandler(old)
            logger.propagate = True
    _send_to(DASK_LOGGERS, handler)
    if not verbose:
        warnings.filterwarnings("ignore", module=DASK_WARNING_MODULES)


def _send_to(names, handler):
    """The records of the loggers named go to handler only."""
    for name in names:
        logger = logging.getLogger(name)
        for old in list(logger.handlers):
            logger.removeHandler(old)
        logger.addHandler(handler)
        logger.propagate = False


#: The loggers of satpy and the libraries it reads and resamples with.
SCENE_LOGGERS = ("satpy", "pyresample", "pyorbital", "pyproj")
#: Their modules, whose warnings (a resampler's rechunking, a projection's
#: text form) concern satpy's choices, not the command's.
SCENE_WARNING_MODULES = r"(satpy|pyresample|pyorbital|pyproj)(\.|$)"


def route_scene_logs(verbose: bool = False) -> None:
    """Sends the log records of satpy and its libraries nowhere, or with
    verbose their warnings and above to standard error; without verbose
    their warnings are ignored as well. A reader of several files logs a
    traceback for each file that lacks a dataset another one has."""
    handler: logging.Handler
    if verbose:
        handler = _StandardError(logging.WARNING)
        handler.setFormatter(logging.Formatter("%(name)s: %(levelname)s: %(message)s"))
    else:
        handler = logging.NullHandler()
    _send_to(SCENE_LOGGERS, handler)
    if not verbose:
        warnings.filterwarnings("ignore", module=SCENE_WARNING_MODULES)
