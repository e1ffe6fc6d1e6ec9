"""The error text stored for a failed attempt."""

import traceback


def encode_from_parts(exc_type, exc_value, exc_traceback):
    """The formatted exception with its traceback, as one str.

    A NUL character is written as ``\\x00``: PostgreSQL's client would end the
    stored text at it, cutting the error short on that backend alone. A
    character with no UTF-8 form (a lone surrogate, as a bytes value decoded
    with ``surrogateescape`` leaves) is written as its ``\\udcff`` escape:
    no store takes it, and the message around it is kept.
    """
    text = "".join(traceback.format_exception(exc_type, exc_value, exc_traceback)).rstrip("\n")
    text = text.encode("utf-8", "backslashreplace").decode("utf-8")
    return text.replace("\x00", "\\x00")
