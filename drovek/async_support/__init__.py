"""Running coroutine tasks for the worker."""
