"""The error text stored for a failed attempt."""

import traceback


def encode_from_parts(exc_type, exc_value, exc_traceback):
    """The formatted exception with its traceback, as one str."""
    return "".join(traceback.format_exception(exc_type, exc_value, exc_traceback)).rstrip("\n")
