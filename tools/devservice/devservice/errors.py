"""The refusal every endpoint module raises; kept apart from the routing in `api` so that the
modules below it can raise it without importing the module that imports them."""

from __future__ import annotations


class ApiError(Exception):
    def __init__(self, status: int, detail: str):
        super().__init__(detail)
        self.status, self.detail = status, detail
