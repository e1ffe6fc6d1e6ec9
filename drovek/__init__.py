"""drovek: a background job queue with a native core."""

from drovek._drovek import PyJob, PyQueue

__all__ = ["PyJob", "PyQueue"]
