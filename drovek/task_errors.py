"""The error text stored for a failed attempt."""

import traceback


def encode_from_parts(exc_type, exc_value, exc_traceback):
    """The formatted exception with its traceback, as one str.

    A NUL character is written as ``\\x00``: PostgreSQL's client would end the
    stored text at it, cutting the error short on that backend alone.
    """
    text = "".join(traceback.format_exception(exc_type, exc_value, exc_traceback)).rstrip("\n")
    return text.replace("\x00", "\\x00")
