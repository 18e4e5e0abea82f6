"""Local stand-in of the VELKORAN service for runs and tests on loopback."""

from .client import Control, ControlError, FileResultError, ProcessService, ThreadedService, spawn, start_in_thread
from .receipts import FileCommandError, ReceiptRejected
from .server import DevService
from .tree_digest import folder_tree_digest, scan_tree, tree_digest

__all__ = ["Control", "ControlError", "DevService", "FileCommandError", "FileResultError", "ProcessService",
           "ReceiptRejected", "ThreadedService", "folder_tree_digest", "scan_tree", "spawn", "start_in_thread",
           "tree_digest"]
