"""The refusal every endpoint module raises, and the answer it withholds on purpose; kept apart
from the routing in `api` so that the modules below it can raise them without importing the
module that imports them."""

from __future__ import annotations


class ApiError(Exception):
    def __init__(self, status: int, detail: str):
        super().__init__(detail)
        self.status, self.detail = status, detail


class Dropped(Exception):
    """The service has acted on the request, and the connection is to close without any answer."""
