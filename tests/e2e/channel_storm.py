"""Loads on the command channel from misbehaving clients, and a well-behaved
client that measures its replies meanwhile. The storm test and the channel
benchmark (bench/channel_storm.py) share them."""

import json
import os
import socket
import threading
import time


def connect(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    return s


def rss_bytes(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


class Load:
    """Clients run on threads of their own until `stop`."""

    def __init__(self, path):
        self.path = path
        self.stopping = threading.Event()
        self.threads = []
        self.sockets = []
        self.lock = threading.Lock()

    def keep(self, s):
        with self.lock:
            self.sockets.append(s)
        return s

    def run(self, target, *args):
        t = threading.Thread(target=target, args=args, daemon=True)
        t.start()
        self.threads.append(t)

    def stop(self):
        self.stopping.set()
        with self.lock:
            for s in self.sockets:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()
        for t in self.threads:
            t.join(30)


def flood(load, calls_per_write=256):
    """One client sending asynchronous calls as fast as the channel takes
    them, reading its replies on another thread; it reconnects when cut."""
    batch = b"".join(b'{"id":%d,"cmd":"read_file","args":{"vaultId":"v","relPath":"a.md"}}\n' % i
                     for i in range(calls_per_write))

    def drain(s):
        try:
            while s.recv(1 << 20):
                pass
        except OSError:
            pass

    def client():
        while not load.stopping.is_set():
            try:
                s = load.keep(connect(load.path))
            except OSError:
                time.sleep(0.05)
                continue
            threading.Thread(target=drain, args=(s,), daemon=True).start()
            try:
                while not load.stopping.is_set():
                    s.sendall(batch)
            except OSError:
                pass

    load.run(client)


def long_lines(load, holders=2, line_bytes=48 << 20):
    """Clients that each write most of a long call line, then keep it
    unfinished with a byte now and then."""
    def client():
        try:
            s = load.keep(connect(load.path))
            s.sendall(b'{"id":1,"cmd":"')
            chunk = b"h" * (1 << 20)
            for _ in range(line_bytes // len(chunk)):
                if load.stopping.is_set():
                    return
                s.sendall(chunk)
            while not load.stopping.wait(0.5):
                s.sendall(b"h")
        except OSError:
            pass

    for _ in range(holders):
        load.run(client)


def idle_braces(load, count=64):
    """Connections that each send "{" and nothing more."""
    for _ in range(count):
        try:
            s = load.keep(connect(load.path))
            s.sendall(b"{")
        except OSError:
            pass


def tricklers(load, count=64):
    """Connections that each send one byte of a line every half second."""

    def client():
        try:
            s = load.keep(connect(load.path))
            s.sendall(b"{")
            while not load.stopping.wait(0.5):
                s.sendall(b" ")
        except OSError:
            pass

    for _ in range(count):
        load.run(client)


class GoodClient:
    """Makes one call at a time and times each reply."""

    def __init__(self, path, timeout):
        self.sock = connect(path)
        self.sock.settimeout(timeout)
        self.buffer = b""
        self.next_id = 1

    def call(self, cmd, args=None):
        call_id = self.next_id
        self.next_id += 1
        line = json.dumps({"id": call_id, "cmd": cmd, "args": args or {}}, separators=(",", ":")).encode()
        started = time.monotonic()
        self.sock.sendall(line + b"\n")
        while b"\n" not in self.buffer:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise AssertionError("the channel closed the good client's connection")
            self.buffer += chunk
        text, self.buffer = self.buffer.split(b"\n", 1)
        elapsed = time.monotonic() - started
        reply = json.loads(text)
        if reply.get("id") != call_id:
            raise AssertionError("reply %r to call %d" % (reply, call_id))
        return reply, elapsed

    def close(self):
        self.sock.close()


def good_round(path, vault_id, timeout, calls=30, page_bytes=256 << 10):
    """The good client's calls: a synchronous and an asynchronous one, and
    now and then a large save. Returns the replies' latencies in seconds."""
    client = GoodClient(path, timeout)
    latencies = []
    try:
        reply, _ = client.call("file_hash", {"vaultId": vault_id, "relPath": "good.md"})
        assert reply["ok"], reply
        base = reply["value"]
        for i in range(calls):
            reply, t = client.call("get_app_version")
            assert reply["ok"], reply
            latencies.append(t)
            reply, t = client.call("read_file", {"vaultId": vault_id, "relPath": "good.md"})
            assert reply["ok"], reply
            latencies.append(t)
            if i % 10 == 0:
                page = bytes(97 + (i + k) % 26 for k in range(page_bytes))
                reply, t = client.call("save_document", {"vaultId": vault_id, "relPath": "good.md",
                                                         "contents": list(page), "expectedHash": base,
                                                         "cause": "edit"})
                assert reply["ok"], reply
                base = reply["value"]
                latencies.append(t)
    finally:
        client.close()
    return latencies


def prepare_vault(folder):
    with open(os.path.join(folder, "good.md"), "wb") as f:
        f.write(b"a page\n")


LOADS = {
    "flood": lambda load: flood(load),
    "long lines": lambda load: long_lines(load),
    "idle braces": lambda load: idle_braces(load),
    "tricklers": lambda load: tricklers(load),
    "all at once": lambda load: (flood(load), long_lines(load), idle_braces(load)),
}
