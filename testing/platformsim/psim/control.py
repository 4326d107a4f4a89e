"""Signals by which a test steers a running simulator:

  SIGUSR1  resumes reading after a `pause` action (psim/script.py); one
           that comes before the pause begins cancels it
  SIGUSR2  drops the current client: the simulator closes its connection
           at once, ends that conversation with status 0 and goes on with
           the next client (`--clients`); ignored between clients

`prepare` must run before the simulator announces its port, so that a
signal sent as soon as the port is known neither kills it nor is lost.
"""

import signal
import time


class DropClient(Exception):
    """Raised in the conversation by SIGUSR2."""


_state = {"in_conversation": False}


def _on_drop(signum, frame):
    if _state["in_conversation"]:
        _state["in_conversation"] = False
        raise DropClient()


def prepare():
    """Holds SIGUSR1 back for `pause` and installs the SIGUSR2 handler."""
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})
    signal.signal(signal.SIGUSR2, _on_drop)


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
