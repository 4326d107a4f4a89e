"""Signals by which a test steers a running simulator:

  SIGUSR1  resumes reading after a `pause` action (psim/script.py); one
           that comes before the pause begins cancels it
  SIGUSR2  drops the current client: the simulator closes its connection
           at once, ends that conversation with status 0 and goes on with
           the next client (`--clients`); ignored between clients
  SIGHUP   pushes an authorization update (a revocation, psim/authorizer.py)
           to the current client as soon as the simulator waits for the
           client's bytes; one update per signal

`prepare` must run before the simulator announces its port, so that a
signal sent as soon as the port is known neither kills it nor is lost.
"""

import os
import signal
import time


class DropClient(Exception):
    """Raised in the conversation by SIGUSR2."""


_state = {"in_conversation": False, "wake_read": None, "wake_write": None}


def _on_drop(signum, frame):
    if _state["in_conversation"]:
        _state["in_conversation"] = False
        raise DropClient()


def _on_update(signum, frame):
    """Nothing to do here: the interpreter's own handler has already put
    the signal's number into the wake-up pipe."""


def prepare():
    """Holds SIGUSR1 back for `pause` and installs the SIGUSR2 and SIGHUP
    handlers.

    A SIGHUP reaches the wake-up pipe from the interpreter's low-level
    handler (`signal.set_wakeup_fd`), which runs the moment the signal
    arrives, whatever the main thread is doing.  A Python-level handler
    runs only between two bytecodes of the main thread: a signal that comes
    just before the main thread blocks in `select`, or that another thread
    takes, would wait there until the client next sent something."""
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})
    signal.signal(signal.SIGUSR2, _on_drop)
    read_end, write_end = os.pipe()
    os.set_blocking(read_end, False)
    os.set_blocking(write_end, False)
    _state["wake_read"], _state["wake_write"] = read_end, write_end
    signal.signal(signal.SIGHUP, _on_update)
    signal.set_wakeup_fd(write_end, warn_on_full_buffer=False)


def update_fd():
    """The descriptor that turns readable when SIGHUP asked for updates;
    None before `prepare`."""
    return _state["wake_read"]


def take_updates():
    """The number of updates asked for since the last call.  The pipe holds
    one byte per signal handled, its number: only SIGHUP's count."""
    count = 0
    while True:
        try:
            data = os.read(_state["wake_read"], 64)
        except BlockingIOError:
            return count
        if not data:
            return count
        count += data.count(signal.SIGHUP)


def conversation_begins():
    _state["in_conversation"] = True


def conversation_ends():
    _state["in_conversation"] = False


def pause(deadline, seconds=None):
    """Waits for SIGUSR1, at most `seconds` (None: no bound of its own) and
    never past `deadline` (time.monotonic()).  Returns True when resumed by
    the signal."""
    end = deadline if seconds is None else min(deadline, time.monotonic() + seconds)
    while True:
        remaining = end - time.monotonic()
        if remaining <= 0:
            return False
        if signal.sigtimedwait({signal.SIGUSR1}, remaining) is not None:
            return True
