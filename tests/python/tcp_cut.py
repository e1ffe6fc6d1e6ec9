"""A TCP proxy of the tests' own, put between a worker process and its store
so that a test can cut the worker off: `cut()` resets every connection
through it and turns new ones away until `restore()`, while the test's own
connections, which go to the server directly, stay up. `freeze()` stops
forwarding without closing anything until `thaw()`, as a proxy or network
that has gone silent does: what is sent is still acknowledged at the TCP
level (by the proxy's own sockets), and new connections are accepted, but
nothing reaches the other side."""

import contextlib
import socket
import struct
import threading
import urllib.parse


def _reset(connection):
    """Closes with a reset, as a dropped link is seen by the other side."""
    with contextlib.suppress(OSError):
        connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    with contextlib.suppress(OSError):
        connection.shutdown(socket.SHUT_RDWR)
    with contextlib.suppress(OSError):
        connection.close()


class TcpCut:
    def __init__(self, host, port):
        self._target = (host, port)
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self._lock = threading.Lock()
        self._open = set()
        self._cut = False
        self._flowing = threading.Event()
        self._flowing.set()
        self.refused = 0
        threading.Thread(target=self._accept, daemon=True).start()

    def url(self, url):
        """`url` (postgresql://... or redis://...) with this proxy in place of its server."""
        parts = urllib.parse.urlsplit(url)
        user = parts.netloc.rpartition("@")[0]
        netloc = f"{user}@127.0.0.1:{self.port}" if user else f"127.0.0.1:{self.port}"
        return urllib.parse.urlunsplit(parts._replace(netloc=netloc))

    def cut(self):
        with self._lock:
            self._cut = True
            dropped, self._open = self._open, set()
        for connection in dropped:
            _reset(connection)

    def restore(self):
        with self._lock:
            self._cut = False

    def freeze(self):
        self._flowing.clear()

    def thaw(self):
        self._flowing.set()

    def close(self):
        self.thaw()
        self.cut()
        with contextlib.suppress(OSError):
            self._listener.close()

    def _accept(self):
        while True:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            # Frozen, a new connection waits, accepted, for the thaw.
            self._flowing.wait()
            with self._lock:
                cut = self._cut
                self.refused += cut
            if cut:
                _reset(client)
                continue
            try:
                server = socket.create_connection(self._target, timeout=5)
                server.settimeout(None)
            except OSError:
                _reset(client)
                continue
            with self._lock:
                if self._cut:
                    _reset(client)
                    _reset(server)
                    continue
                self._open |= {client, server}
            for source, sink in ((client, server), (server, client)):
                threading.Thread(target=self._pipe, args=(source, sink), daemon=True).start()

    def _pipe(self, source, sink):
        try:
            while self._flowing.wait() and (data := source.recv(65536)):
                # What was read as the proxy froze waits for the thaw too.
                self._flowing.wait()
                sink.sendall(data)
        except OSError:
            pass
        with self._lock:
            self._open -= {source, sink}
        _reset(source)
        _reset(sink)
