"""Local stand-in of the VELKORAN service for runs and tests on loopback."""

from .client import Control, ControlError, FileResultError, ProcessService, ThreadedService, spawn, start_in_thread
from .receipts import FileCommandError, ReceiptRejected
from .server import DevService

__all__ = ["Control", "ControlError", "DevService", "FileCommandError", "FileResultError", "ProcessService",
           "ReceiptRejected", "ThreadedService", "spawn", "start_in_thread"]
