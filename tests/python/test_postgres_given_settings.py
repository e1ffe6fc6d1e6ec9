"""A queue connects with every setting the user gave, by any of libpq's
means, as libpq takes it: the URL; the service the URL or PGSERVICE names,
defined in PGSERVICEFILE or ~/.pg_service.conf, else in pg_service.conf of
PGSYSCONFDIR; the environment. What the queue decides for itself (no GSS
encryption without credentials, bounds that notice a silent server) goes
only where none was given, and where that cannot be told for certain the
URL goes alone, for libpq to decide. Each queue opens in a process of its
own, under its case's environment and nothing else of PostgreSQL's: the
home and system directories are the test's, empty unless the case writes
a service file there. No GSSAPI credentials are held here, so a connect
that requires GSS encryption is refused."""

import json
import os
import pwd
import subprocess
import sys
import urllib.parse

import pytest

from test_postgres_silent_server import BOUNDED
from test_worker_support import DEADLINE_SECONDS, child_env

pytestmark = pytest.mark.parametrize("store", ["postgres"], indirect=True)

SERVICE = "drovek_test"
BY_SERVICE = f"postgresql:///?service={SERVICE}"
GSS_REFUSED = "GSSAPI encryption required but was impossible"

# The files a case may write, by where libpq finds them under the case's
# environment.
USER_FILE = "services.conf"
HOME_FILE = "home/.pg_service.conf"
SYSTEM_FILE = "system/pg_service.conf"

_OPEN = """
import json, os, sys
import drovek
from test_postgres_silent_server import sockets_to

try:
    queue = drovek.Queue(**json.loads(os.environ["STORE"]))
    queue.enqueue("app.job", b"")
except RuntimeError as error:
    print(json.dumps({"refused": str(error)}))
    sys.exit(0)
print(json.dumps({"sockets": sockets_to(int(os.environ["SERVER_PORT"]))}))
"""


def service_file(server, contents):
    """A service file's text: each definition of `contents` (a list of them,
    each the lines after the header and the store's server), or `contents`
    itself, a text where {header} and {server} stand for those lines."""
    lines = "\n".join([f"host={server.hostname}", f"port={server.port}", f"user={server.username}",
                       f"dbname={server.path.lstrip('/')}"])
    if isinstance(contents, str):
        return contents.format(header=f"[{SERVICE}]", server=lines)
    return "".join("\n".join([f"[{SERVICE}]", lines, *extra, ""]) for extra in contents)


def open_in_child(store, tmp_path, url, env=None, files=None, unset=(), prefix=()):
    """What a queue on the store's schema opened on `url` in a process of its
    own tells: {"refused": its error} or {"sockets": the TCP options of its
    connections to the server}. `env` adds PG* variables ("{dir}" stands for
    `tmp_path`); `files` writes service files (service_file); `unset` names
    variables the process goes without; `prefix` is a command that runs the
    interpreter."""
    server = urllib.parse.urlsplit(store.options["db_url"])
    for directory in ("home", "system"):
        (tmp_path / directory).mkdir(exist_ok=True)
    for name, contents in (files or {}).items():
        (tmp_path / name).write_bytes(service_file(server, contents).encode())
    environment = {name: value for name, value in child_env().items() if not name.startswith("PG")}
    environment.update(HOME=str(tmp_path / "home"), PGSYSCONFDIR=str(tmp_path / "system"))
    environment.update({name: value.format(dir=tmp_path) for name, value in (env or {}).items()})
    environment.update(STORE=json.dumps({**store.options, "db_url": url}), SERVER_PORT=str(server.port))
    for name in unset:
        del environment[name]
    done = subprocess.run([*prefix, sys.executable, "-P", "-c", _OPEN], env=environment, capture_output=True,
                          text=True, timeout=DEADLINE_SECONDS)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


NAMED_FILE = {"PGSERVICEFILE": "{dir}/" + USER_FILE}
NAMED_FILE_AND_SERVICE = {**NAMED_FILE, "PGSERVICE": SERVICE}


def invalid(keyword, value="bogus"):
    """libpq's refusal of `value` for `keyword`, in parts."""
    return [f'"{value}"', keyword]


# (case, URL or None for the store's own, environment, service files, the
# parts of libpq's refusal or None where the queue opens)
_CASES = [
    ("require, named by the URL", BY_SERVICE, NAMED_FILE, {USER_FILE: [["gssencmode=require"]]}, [GSS_REFUSED]),
    ("require, named by PGSERVICE", "postgresql:///", NAMED_FILE_AND_SERVICE,
     {USER_FILE: [["gssencmode=require"]]}, [GSS_REFUSED]),
    ("disable", BY_SERVICE, NAMED_FILE, {USER_FILE: [["gssencmode=disable"]]}, None),
    ("prefer", BY_SERVICE, NAMED_FILE, {USER_FILE: [["gssencmode=prefer"]]}, None),
    ("no gssencmode", BY_SERVICE, NAMED_FILE, {USER_FILE: [[]]}, None),
    ("the URL's disable over the service's require", BY_SERVICE + "&gssencmode=disable", NAMED_FILE,
     {USER_FILE: [["gssencmode=require"]]}, None),
    ("the URL's require over the service's disable", BY_SERVICE + "&gssencmode=require", NAMED_FILE,
     {USER_FILE: [["gssencmode=disable"]]}, [GSS_REFUSED]),
    ("require in ~/.pg_service.conf", BY_SERVICE, {}, {HOME_FILE: [["gssencmode=require"]]}, [GSS_REFUSED]),
    ("require in the system's file, the user's without the service", BY_SERVICE, NAMED_FILE,
     {USER_FILE: [], SYSTEM_FILE: [["gssencmode=require"]]}, [GSS_REFUSED]),
    # libpq takes the first; a second is out of the ordinary, and libpq is
    # left to decide.
    ("require in the first of two definitions", BY_SERVICE, NAMED_FILE,
     {USER_FILE: [["gssencmode=require"], ["gssencmode=disable"]]}, [GSS_REFUSED]),
    *[(f"{keyword} of the service's", BY_SERVICE, NAMED_FILE, {USER_FILE: [[f"{keyword}=bogus"]]}, invalid(keyword))
      for keyword in ("gssencmode", "connect_timeout", "keepalives", "keepalives_idle", "keepalives_interval",
                      "keepalives_count", "tcp_user_timeout")],
    # Set, though empty.
    ("PGGSSENCMODE empty", None, {"PGGSSENCMODE": ""}, {}, invalid("gssencmode", "")),
    ("PGCONNECT_TIMEOUT empty", None, {"PGCONNECT_TIMEOUT": ""}, {}, invalid("connect_timeout", "")),
]


@pytest.mark.parametrize("case, url, env, files, refusal", _CASES, ids=[case[0] for case in _CASES])
def test_a_setting_of_a_service_or_of_the_environment_is_taken_as_libpq_takes_it(store, tmp_path, case, url, env,
                                                                                  files, refusal):
    outcome = open_in_child(store, tmp_path, url or store.options["db_url"], env, files)
    if refusal is None:
        assert "sockets" in outcome, outcome
        return
    assert "refused" in outcome, outcome
    assert "error connecting to PostgreSQL" in outcome["refused"], outcome
    assert all(part in outcome["refused"] for part in refusal), outcome


def _kernel_default(name):
    with open(f"/proc/sys/net/ipv4/{name}") as setting:
        return int(setting.read())


# (case, URL or None for the store's own, service files, the TCP options of
# every connection, None for libpq's own without the queue's bounds)
_BOUNDS = [
    ("no service", None, {}, BOUNDED),
    ("a service without them", BY_SERVICE, {USER_FILE: [[]]}, BOUNDED),
    ("a service's own", BY_SERVICE, {USER_FILE: [["keepalives_idle=42", "tcp_user_timeout=7000"]]},
     {**BOUNDED, "idle": 42, "user_timeout": 7000}),
    ("the user's definition over the system's", BY_SERVICE,
     {USER_FILE: [[]], SYSTEM_FILE: [["keepalives_idle=42", "tcp_user_timeout=7000"]]}, BOUNDED),
    ("indented, with comments and CRLF", BY_SERVICE,
     {USER_FILE: "# the queue's\r\n  {header}  \r\n{server}\r\n\t# its own\r\n  keepalives_idle=42 \r\n"},
     {**BOUNDED, "idle": 42}),
    ("settings outside the definition", BY_SERVICE,
     {USER_FILE: "keepalives_idle=42\n{header}\n{server}\n[other]\ntcp_user_timeout=7000\n"}, BOUNDED),
    # Out of the ordinary: libpq decides.
    ("two definitions", BY_SERVICE, {USER_FILE: [[], []]}, None),
    ("a header that names it but for case", BY_SERVICE, {USER_FILE: "[DROVEK_TEST]\n{header}\n{server}\n"}, None),
]


@pytest.mark.parametrize("case, url, files, expected", _BOUNDS, ids=[case[0] for case in _BOUNDS])
def test_the_bounds_against_a_silent_server_go_where_no_setting_was_given(store, tmp_path, case, url, files,
                                                                         expected):
    outcome = open_in_child(store, tmp_path, url or store.options["db_url"], NAMED_FILE, files)
    assert outcome.get("sockets"), outcome
    if expected is None:
        # libpq's own: keep-alives on, the kernel's timings, no user timeout.
        expected = {"keepalive": 1, "idle": _kernel_default("tcp_keepalive_time"),
                    "interval": _kernel_default("tcp_keepalive_intvl"),
                    "probes": _kernel_default("tcp_keepalive_probes"), "user_timeout": 0}
    assert outcome["sockets"] == [expected] * len(outcome["sockets"]), outcome


def _in_mount_namespace(mounts):
    """A command that runs its arguments in a mount namespace of their own,
    after `mounts` (shell commands), or None where this machine gives none."""
    command = ["unshare", "--mount", "sh", "-ec", " && ".join([*mounts, 'exec "$@"']), "-"]
    return command if subprocess.run([*command, "true"], capture_output=True).returncode == 0 else None


# Without PGSYSCONFDIR libpq looks in the directory it was built with, and
# without HOME in the home directory of the user's entry in the password
# database: each is the test's for the child alone, mounted over the real
# one in a mount namespace of its own (the home directory under an overlay,
# so that what it holds stays in sight and its file is written to the
# test's folder).
@pytest.mark.parametrize("where", ["libpq's own system directory", "the password database's home directory"])
def test_a_service_where_libpq_looks_without_the_variables_is_taken_as_libpq_takes_it(store, tmp_path, where):
    if where == "libpq's own system directory":
        directory = subprocess.run(["pg_config", "--sysconfdir"], capture_output=True, text=True).stdout.strip()
        if not directory or not os.path.isdir(directory):
            pytest.skip("libpq's system directory is not known here")
        written, unset = "system/pg_service.conf", ("PGSYSCONFDIR",)
        (tmp_path / "system").mkdir()
        mounts = [f"mount --bind {tmp_path}/system {directory}"]
    else:
        directory = pwd.getpwuid(os.geteuid()).pw_dir
        written, unset = "upper/.pg_service.conf", ("HOME",)
        (tmp_path / "upper").mkdir()
        (tmp_path / "work").mkdir()
        mounts = [f"mount -t overlay overlay -o lowerdir={directory},upperdir={tmp_path}/upper,"
                  f"workdir={tmp_path}/work {directory}"]
    prefix = _in_mount_namespace(mounts)
    if prefix is None:
        pytest.skip("this machine gives no process a mount namespace of its own")
    outcomes = [open_in_child(store, tmp_path, BY_SERVICE, {}, {written: [extra]}, unset, prefix)
                for extra in ([], ["keepalives_idle=42"], ["gssencmode=require"])]
    assert outcomes[0] == {"sockets": [BOUNDED] * len(outcomes[0]["sockets"])}, outcomes
    assert outcomes[1] == {"sockets": [{**BOUNDED, "idle": 42}] * len(outcomes[1]["sockets"])}, outcomes
    assert GSS_REFUSED in outcomes[2].get("refused", ""), outcomes
