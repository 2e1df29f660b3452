"""Shared helpers for end-to-end tests: start the real nolvi with temporary
locations, call it through scripts/nolvi-call, stop it, read its log."""

import itertools
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import weakref

BIN = os.environ.get("NOLVI_BIN", "nolvi")
SOURCE = os.environ.get("NOLVI_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
CALL = os.path.join(SOURCE, "scripts", "nolvi-call")
START_TIMEOUT = 60.0

# Numbers the programs' logs: an object's id can be handed to a later one
# once the first is gone, and a later program on the same locations would
# then truncate the earlier one's log.
_LOG_NUMBERS = itertools.count(1)


class CallResult:
    def __init__(self, proc: subprocess.CompletedProcess):
        self.returncode = proc.returncode
        self.stdout = proc.stdout
        self.stderr = proc.stderr

    @property
    def value(self):
        return json.loads(self.stdout)

    @property
    def error(self):
        return json.loads(self.stderr)

    def lines(self):
        return [json.loads(l) for l in self.stdout.splitlines() if l.strip()]


def fnv1a64(data: bytes) -> int:
    h = 0xCBF29CE484222325
    for b in data:
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


class Locations:
    """A temporary set of nolvi locations and the environment naming them."""

    def __init__(self, root=None, data=None):
        self._own = root is None
        self.root = root or tempfile.mkdtemp(prefix="nolvi-e2e-")
        self.config = os.path.join(self.root, "config.toml")
        self.state = os.path.join(self.root, "state")
        self.data = data or os.path.join(self.root, "data")
        self.runtime = os.path.join(self.root, "run")
        self.home = os.path.join(self.root, "home")
        for d in (self.runtime, self.home):
            os.makedirs(d, mode=0o700, exist_ok=True)

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("NOLVI_", "XDG_"))}
        env.update(NOLVI_CONFIG=self.config, NOLVI_STATE=self.state, NOLVI_DATA=self.data,
                   XDG_RUNTIME_DIR=self.runtime, HOME=self.home, NO_COLOR="1",
                   # No speech model is ever fetched from the internet: a
                   # test that wants one names its own catalogue.
                   NOLVI_TEST_MODEL_CATALOGUE="[]",
                   NOLVI_MODELS=os.path.join(self.root, "models"))
        env.update(extra)
        # A value of None takes the variable out.
        return {k: v for k, v in env.items() if v is not None}

    def register_vault(self, folder="notes", name="Notes", extra=""):
        """Registers one vault whose id is the key of its folder's canonical
        path, as the app derives it; returns (id, path)."""
        path = os.path.join(self.root, folder)
        os.makedirs(path, exist_ok=True)
        vault_id = "%016x" % fnv1a64(os.path.realpath(path).encode())
        (path,) = self.register_vaults((vault_id, name, folder), extra=extra)
        return vault_id, path

    def register_vaults(self, *vaults, extra=""):
        """Makes a folder under the root for each (id, name, folder) and writes
        config.toml listing them, then `extra`; returns the folders' paths."""
        paths = []
        text = "version = 1\n"
        for vault_id, name, folder in vaults:
            path = os.path.join(self.root, folder)
            os.makedirs(path, exist_ok=True)
            paths.append(path)
            text += '\n[[vaults]]\nid = "%s"\nname = "%s"\npath = "%s"\n' % (vault_id, name, path)
        with open(self.config, "w") as f:
            f.write(text + extra)
        return paths

    def cleanup(self):
        if self._own:
            shutil.rmtree(self.root, ignore_errors=True)


def run_nolvi(args, env, stdin_bytes=b"", timeout=60):
    """Runs nolvi to its end (doctor, clipper host); returns the process."""
    return subprocess.run([BIN, *args], input=stdin_bytes, env=env, capture_output=True, timeout=timeout)


def stage_clip(locations, **request):
    """Stages one clip through the real clipper host, as the browser starts
    it; returns the host's reply ({"ok", "id", "day"} when staged)."""
    payload = json.dumps(dict({"kind": "clip", "bodyFormat": "text"}, **request)).encode()
    manifest = os.path.join(locations.root, "app.nolvi.clipper.json")
    proc = run_nolvi([manifest, "clipper@nolvi.app"], locations.env(),
                     len(payload).to_bytes(4, "little") + payload)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout[4:])


# What was read past a reply on a socket (events, say), kept for the next read.
_unread = weakref.WeakKeyDictionary()


def read_reply(sock, on_closed=None, size=65536):
    """Reads lines from a connected socket until the first reply and returns
    it parsed. The program pushes events on every connection, so a line that
    carries an "event" is passed over; `on_closed` is called (and may raise)
    if the program closes the connection first. `size` is the most one read
    takes; a reply of many megabytes is gathered without copying what came
    before each read again."""
    pending = bytearray(_unread.pop(sock, b""))
    while True:
        end = pending.find(b"\n")
        while end < 0:
            searched = len(pending)
            chunk = sock.recv(size)
            if not chunk:
                if on_closed:
                    on_closed()
                return json.loads(pending)
            pending += chunk
            end = pending.find(b"\n", searched)
        message = json.loads(pending[:end])
        del pending[:end + 1]
        if "event" not in message:
            _unread[sock] = bytes(pending)
            return message


def send_line(sock, line):
    """Sends one line on a connected socket and returns the parsed reply."""
    sock.sendall(line + b"\n")
    return read_reply(sock)


class Listener:
    """scripts/nolvi-call --listen in the background, every event kept."""

    def __init__(self, app, seconds=240):
        self.events = []
        self._lock = threading.Lock()
        self.proc = subprocess.Popen([CALL, "--listen", str(seconds)], env=app.env,
                                     stdout=subprocess.PIPE, text=True)
        threading.Thread(target=self._read, daemon=True).start()
        time.sleep(0.5)

    def _read(self):
        for line in self.proc.stdout:
            if line.strip():
                with self._lock:
                    self.events.append(json.loads(line))

    def payloads(self, event):
        with self._lock:
            return [e["payload"] for e in self.events if e.get("event") == event]

    def wait_payload(self, event, check=lambda p: True, timeout=60):
        """The first payload of `event` that passes `check`; None at the timeout."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for p in self.payloads(event):
                if check(p):
                    return p
            time.sleep(0.05)
        return None

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


class VaultFiles:
    """A test case's mixin: one registered vault in fresh locations, its
    files by vault-relative path, and calls that name it."""

    def open_vault(self):
        self.loc = Locations()
        self.addCleanup(self.loc.cleanup)
        self.vault_id, self.vault = self.loc.register_vault()

    def path(self, rel):
        return os.path.join(self.vault, rel)

    def write(self, rel, data: bytes):
        os.makedirs(os.path.dirname(self.path(rel)), exist_ok=True)
        with open(self.path(rel), "wb") as f:
            f.write(data)

    def read(self, rel) -> bytes:
        with open(self.path(rel), "rb") as f:
            return f.read()

    def ok(self, app, command, **args):
        """Calls `command` for the vault; fails the test unless it answers."""
        r = app.call(command, dict(vaultId=self.vault_id, **args))
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.value


class Nolvi:
    """One running desktop instance."""

    def __init__(self, locations=None, env_extra=None, args=()):
        self._own_loc = locations is None
        self.loc = locations or Locations()
        self.args = list(args)
        self.env = self.loc.env(**(env_extra or {}))
        self.log_path = os.path.join(self.loc.root,
                                     "output-%d-%d.log" % (os.getpid(), next(_LOG_NUMBERS)))
        self.proc = None

    def start(self, wait=True):
        self._log = open(self.log_path, "wb")
        self.proc = subprocess.Popen([BIN, *self.args], env=self.env, stdout=self._log, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)
        if wait:
            self.wait_ready()
        return self

    def wait_ready(self):
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("nolvi ended early (%s):\n%s" % (self.proc.returncode, self.output()))
            r = self.call("get_app_version", timeout=5)
            if r.returncode == 0:
                return
            time.sleep(0.1)
        raise AssertionError("nolvi did not answer in time:\n" + self.output())

    def call(self, cmd, args=None, *options, timeout=30, stdin=None):
        argv = [CALL, "--timeout", str(timeout), *options]
        if cmd is not None:
            argv += [cmd, json.dumps({} if args is None else args)]
        proc = subprocess.run(argv, env=self.env, capture_output=True, text=True, input=stdin,
                              timeout=timeout + 30)
        return CallResult(proc)

    def settle(self):
        """A call that names no vault: it answers once the work that earlier
        saves left for after their answer (history, index) is done. A test
        that reads a store directly after a save calls this first."""
        r = self.call("get_app_version")
        assert r.returncode == 0, r.stderr

    def batch(self, calls, timeout=30):
        """Sends every call at once on one connection; returns the reply lines
        in the order they arrived."""
        text = "".join(json.dumps({"cmd": c, "args": a}) + "\n" for c, a in calls)
        return self.call(None, None, "--batch", timeout=timeout, stdin=text)

    def raw_call(self, line):
        """Sends one call line to the socket exactly as given (nolvi-call
        would read it and write it again, losing a key written twice) and
        returns the reply."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
            sock.connect(self.socket_path())
            return send_line(sock, line)

    def socket_path(self):
        """Where nolvi-call finds this instance's socket."""
        code = ("import importlib.machinery as m, importlib.util as u;"
                "l=m.SourceFileLoader('nc', %r);c=u.module_from_spec(u.spec_from_loader('nc', l));"
                "l.exec_module(c);print(c.default_socket())" % CALL)
        proc = subprocess.run(["python3", "-c", code], env=self.env, capture_output=True, text=True, check=True)
        return proc.stdout.strip()

    def stop(self, sig=signal.SIGTERM, timeout=60):
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            code = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            code = self.proc.wait()
        self._log.close()
        return code

    def output(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def wait_output(self, needle, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if needle in self.output():
                return True
            time.sleep(0.05)
        return False

    def wait_output_count(self, needle, count, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.output().count(needle) >= count:
                return True
            time.sleep(0.05)
        return False

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        if self._own_loc:
            self.loc.cleanup()
