"""Start the real nolvi-relay on a free loopback port with temporary paths
and talk to it over HTTP (http.client) or a raw socket."""

import atexit
import glob
import http.client
import json
import os
import pwd
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import tempfile
import threading
import time

RELAY_BIN = os.environ.get("NOLVI_RELAY_BIN", "nolvi-relay")
# "postgresql": every relay these tests start keeps its store in a fresh
# database of one throwaway cluster; else in a SQLite file.
BACKEND = os.environ.get("NOLVI_RELAY_BACKEND", "sqlite")
START_TIMEOUT = 60.0
TRACEPARENT = re.compile(r"^00-([0-9a-f]{32})-([0-9a-f]{16})-01$")


class Answer:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # list of (lower-case name, value)
        self.body = body

    def header(self, name):
        for k, v in self.headers:
            if k == name:
                return v
        return None

    def json(self):
        return json.loads(self.body)

    def trace_id(self):
        m = TRACEPARENT.match(self.header("traceparent") or "")
        return m.group(1) if m else None


class PostgresCluster:
    """A throwaway PostgreSQL cluster in a temporary folder: Debian's initdb
    and pg_ctl, trust authentication on a Unix socket in the folder, no TCP,
    run as the bootstrap's unprivileged user when these tests run as root.
    One serves a whole test process (starting one is slow); each relay
    takes a fresh database of it. Missing binaries fail, never skip."""

    USER = "nolvi-pgtest"
    ROLE = "nolvi"

    def __init__(self):
        self.bin = self._binaries()
        self.folder = tempfile.mkdtemp(prefix="nolvi-pg-")
        self.count = 0
        self.lock = threading.Lock()
        if os.geteuid() == 0:
            pw = pwd.getpwnam(self.USER)  # KeyError: scripts/bootstrap makes it
            os.chown(self.folder, pw.pw_uid, pw.pw_gid)
        data = os.path.join(self.folder, "data")
        self._run(["initdb", "-D", data, "-A", "trust", "-U", self.ROLE, "-E", "UTF8",
                   "--no-sync", "--no-instructions"])
        options = ("-c listen_addresses='' -c unix_socket_directories='%s' -c fsync=off "
                   "-c synchronous_commit=off -c full_page_writes=off -c max_connections=300"
                   % self.folder)
        self._run(["pg_ctl", "-D", data, "-l", os.path.join(self.folder, "server.log"), "-w",
                   "-t", "120", "-o", options, "start"])
        atexit.register(self.close)

    @staticmethod
    def _binaries():
        try:
            out = subprocess.run(["pg_config", "--bindir"], capture_output=True, text=True,
                                 check=True).stdout.strip()
            if os.path.exists(os.path.join(out, "pg_ctl")):
                return out
        except (OSError, subprocess.CalledProcessError):
            pass
        found = sorted(glob.glob("/usr/lib/postgresql/*/bin/pg_ctl"),
                       key=lambda p: int(p.split("/")[4]) if p.split("/")[4].isdigit() else 0)
        if not found:
            raise RuntimeError("PostgreSQL's initdb and pg_ctl were not found "
                               "(scripts/bootstrap installs postgresql)")
        return os.path.dirname(found[-1])

    def _run(self, args):
        cmd = [os.path.join(self.bin, args[0])] + args[1:]
        if os.geteuid() == 0:
            cmd = ["setpriv", "--reuid=" + self.USER, "--regid=" + self.USER,
                   "--clear-groups", "--"] + cmd
        p = subprocess.run(cmd, capture_output=True, text=True, stdin=subprocess.DEVNULL,
                           timeout=180)
        if p.returncode != 0:
            raise RuntimeError("%s failed: %s%s" % (args[0], p.stdout, p.stderr))

    def url(self, name):
        return "postgresql://%s@/%s?host=%s" % (self.ROLE, name, self.folder)

    def psql(self, name, sql, *extra):
        """Runs `sql` in database `name`; psql's unaligned output."""
        p = subprocess.run([os.path.join(self.bin, "psql"), "-X", "-q", "-v", "ON_ERROR_STOP=1",
                            "-A", "-t", "-F", "\x1f", *extra, "-d", self.url(name), "-c", sql],
                           capture_output=True, text=True, timeout=120)
        if p.returncode != 0:
            raise RuntimeError("psql: " + p.stderr)
        return p.stdout

    def fresh_database(self):
        with self.lock:
            self.count += 1
            name = "e%d" % self.count
        self.psql("postgres", "CREATE DATABASE " + name)
        return self.url(name)

    def close(self):
        if self.folder and os.path.exists(os.path.join(self.folder, "data")):
            try:
                self._run(["pg_ctl", "-D", os.path.join(self.folder, "data"), "-m", "immediate",
                           "-w", "stop"])
            except RuntimeError:
                pass
        shutil.rmtree(self.folder, ignore_errors=True)
        self.folder = None


_cluster = None


def cluster():
    """The process's cluster, started at the first call."""
    global _cluster
    if _cluster is None:
        _cluster = PostgresCluster()
    return _cluster


def is_database_url(db):
    return db.startswith("postgresql://") or db.startswith("postgres://")


def _literal(v):
    if v is None:
        return "NULL"
    if isinstance(v, (bytes, bytearray)):
        return "'\\x%s'::bytea" % bytes(v).hex()
    if isinstance(v, int):
        return str(v)
    return "'" + str(v).replace("'", "''") + "'"


def _value(text):
    if text == "\x1e":
        return None
    if text.startswith("\\x"):
        return bytes.fromhex(text[2:])
    if re.fullmatch(r"-?\d+", text):
        return int(text)
    return text


def sql_rows(r, statement, *args):
    """The rows of `statement` (parameters as `?`) in the relay's store,
    whichever backend holds it."""
    if not is_database_url(r.db):
        db = sqlite3.connect(r.db, timeout=30)
        try:
            return db.execute(statement, args).fetchall()
        finally:
            db.close()
    parts = statement.split("?")
    text = parts[0] + "".join(_literal(a) + p for a, p in zip(args, parts[1:]))
    name = r.db.split("/")[3].split("?")[0]
    out = cluster().psql(name, text, "-P", "null=\x1e")
    return [tuple(_value(c) for c in line.split("\x1f")) for line in out.splitlines() if line]


def sql_run(r, statement, *args):
    """Runs `statement` in the relay's store and commits it."""
    if not is_database_url(r.db):
        db = sqlite3.connect(r.db, timeout=30)
        try:
            db.execute(statement, args)
            db.commit()
        finally:
            db.close()
        return
    sql_rows(r, statement, *args)


def store_dump(r):
    """Every row of the relay's store as text."""
    if not is_database_url(r.db):
        db = sqlite3.connect(r.db)
        try:
            return "\n".join(db.iterdump())
        finally:
            db.close()
    p = subprocess.run([os.path.join(cluster().bin, "pg_dump"), "--inserts", "-d", r.db],
                       capture_output=True, text=True, timeout=120)
    if p.returncode != 0:
        raise RuntimeError("pg_dump: " + p.stderr)
    # pg_dump fences its script with a key of its own, new at each run.
    return "".join(line for line in p.stdout.splitlines(True)
                   if not line.startswith(("\\restrict", "\\unrestrict")))


class Relay:
    """One `nolvi-relay serve` process. Use as a context manager, or call
    start() and stop()."""

    def __init__(self, args=None, hooks=True, root=None, db=None, listen="127.0.0.1:0"):
        self._own = root is None
        self.root = root or tempfile.mkdtemp(prefix="nolvi-relay-e2e-")
        if db is None and BACKEND == "postgresql":
            db = cluster().fresh_database()
        self.db = db or os.path.join(self.root, "db", "relay.db")
        self.spool = os.path.join(self.root, "spool")
        self.log_path = os.path.join(self.root, "relay.log")
        self.args = ["serve", "--listen", listen, "--db", self.db, "--spool", self.spool]
        if hooks:
            self.args.append("--test-hooks")
        self.args += list(args or [])
        self.proc = None
        self.lines = []
        self.port = None
        self.front_port = None
        self.scheme = "http"

    def run_to_exit(self, timeout=60):
        """Runs the command expecting it to end; (status, stdout, stderr)."""
        p = subprocess.run([RELAY_BIN] + self.args, capture_output=True, text=True,
                           timeout=timeout)
        return p.returncode, p.stdout, p.stderr

    def start(self):
        self._log = open(self.log_path, "ab")
        self.proc = subprocess.Popen([RELAY_BIN] + self.args, stdout=subprocess.PIPE,
                                     stderr=self._log, text=True)
        want = 2 if "--test-hooks" in self.args and "--cert" not in self.args else 1
        deadline = time.time() + START_TIMEOUT
        while len(self.lines) < want and time.time() < deadline:
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError("nolvi-relay ended before listening: " + self.log())
            self.lines.append(line.rstrip("\n"))
        m = re.match(r"^listening on (https?)://[^ ]+:(\d+)$", self.lines[0])
        if not m:
            raise RuntimeError("unexpected first line: " + self.lines[0])
        self.scheme, self.port = m.group(1), int(m.group(2))
        if want == 2:
            m = re.match(r"^fault front on http://127\.0\.0\.1:(\d+)$", self.lines[1])
            self.front_port = int(m.group(1))
        return self

    def stop(self, timeout=120):
        """SIGTERM; the exit status."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        code = self.proc.wait(timeout=timeout)
        self.proc.stdout.close()
        self._log.close()
        self.proc = None
        return code

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        try:
            self.stop()
        finally:
            if self._own:
                shutil.rmtree(self.root, ignore_errors=True)

    def log(self):
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    # ---- HTTP ----

    def connection(self, port=None, timeout=120):
        return http.client.HTTPConnection("127.0.0.1", port or self.port, timeout=timeout)

    def request(self, method, path, body=None, headers=None, conn=None):
        """One request; body may be a dict (sent as JSON), bytes or text."""
        own = conn is None
        conn = conn or self.connection()
        h = dict(headers or {})
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
            h.setdefault("content-type", "application/json; charset=utf-8")
        try:
            conn.request(method, path, body=body, headers=h)
            r = conn.getresponse()
            data = r.read()
            return Answer(r.status, [(k.lower(), v) for k, v in r.getheaders()], data)
        finally:
            if own:
                conn.close()

    def hook(self, path, body=None):
        method = "GET" if body is None else "POST"
        a = self.request(method, path, body)
        if a.status != 200:
            raise RuntimeError(f"{path}: {a.status} {a.body!r}")
        return a.json()

    def journal(self, after=0):
        """Every entry after `after`, read a page at a time."""
        out = []
        while True:
            page = self.hook(f"/_test/journal?after={after}&limit=2000")["entries"]
            if not page:
                return out
            out += page
            after = page[-1]["seq"]

    def faults(self, rules=(), front=()):
        return self.hook("/_test/faults", {"rules": list(rules), "front": list(front)})

    # ---- raw socket ----

    def raw(self, data, port=None, timeout=5.0, read=True):
        """Sends bytes on a fresh connection and reads until the relay
        closes or `timeout` passes; (bytes read, closed by the relay)."""
        s = socket.create_connection(("127.0.0.1", port or self.port), timeout=timeout)
        try:
            s.sendall(data)
            return read_until_close(s, timeout) if read else (b"", False)
        finally:
            s.close()


def read_until_close(s, timeout):
    got = b""
    closed = False
    s.settimeout(timeout)
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                closed = True
                break
            got += chunk
    except socket.timeout:
        pass
    except ConnectionResetError:
        closed = True
    return got, closed


def status_of(raw_answer):
    m = re.match(rb"^HTTP/1\.1 (\d{3}) ", raw_answer)
    return int(m.group(1)) if m else None


CHEAP_ARGON2 = "argon2_memory_kib = 64\nargon2_time = 1\n"


def relay_with_config(text, hooks=True):
    """A Relay whose relay.toml holds `text` (cheap Argon2 unless it says
    otherwise)."""
    root = tempfile.mkdtemp(prefix="nolvi-relay-e2e-")
    path = os.path.join(root, "relay.toml")
    with open(path, "w") as f:
        f.write(text)
    r = Relay(args=["--config", path], hooks=hooks, root=root)
    r._own = True
    return r


class SharedRelay:
    """A test case mixin: the tests of the class share one relay (`relay`,
    at `origin`) whose relay.toml holds `RELAY_CONFIG`."""
    RELAY_CONFIG = CHEAP_ARGON2

    @classmethod
    def setUpClass(cls):
        cls.relay = relay_with_config(cls.RELAY_CONFIG).start()
        cls.origin = "http://127.0.0.1:%d" % cls.relay.port

    @classmethod
    def tearDownClass(cls):
        cls.relay.__exit__(None, None, None)


def accounts_cli(relay, *args):
    """`nolvi-relay accounts ARGS --db <the relay's store>`; (status, out, err)."""
    p = subprocess.run([RELAY_BIN, "accounts", *args, "--db", relay.db], capture_output=True,
                       text=True, timeout=60)
    return p.returncode, p.stdout, p.stderr


def spool_mails(relay):
    """The spool's messages, oldest first: (path, headers dict, body)."""
    out = []
    if not os.path.isdir(relay.spool):
        return out
    for name in sorted(os.listdir(relay.spool)):
        path = os.path.join(relay.spool, name)
        with open(path, encoding="utf-8", newline="") as f:
            text = f.read()
        head, _, body = text.partition("\r\n\r\n")
        headers = {}
        for line in head.split("\r\n"):
            k, _, v = line.partition(": ")
            headers[k] = v
        out.append((path, headers, body))
    return out
