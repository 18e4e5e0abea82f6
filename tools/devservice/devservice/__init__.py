"""Local stand-in of the VELKORAN service for runs and tests on loopback."""

from .client import Control, ControlError, ProcessService, ThreadedService, spawn, start_in_thread
from .server import DevService

__all__ = ["Control", "ControlError", "DevService", "ProcessService", "ThreadedService", "spawn",
           "start_in_thread"]
