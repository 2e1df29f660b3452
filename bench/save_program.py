#!/usr/bin/env python3
"""Saving through the program: `save_document` over the command channel, as
the front end sends it (the page as a list of byte values), the page guarded,
written, captured into history and re-indexed, against one fsync'd atomic
write of the same bytes (a temporary file written and flushed, moved over
the page, the folder flushed), timed in the same run. Pages of 100 KB and
4 MiB made of list items; each save changes one line near the top, as
typing does. Reports the median and 95th percentile of each and their ratio, and the
processor time the program spent on a save (which a loaded machine does
not stretch as it stretches the wall clock).

    python3 bench/save_program.py build/bench/client/nolvi [saves]
"""

import json
import os
import socket
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

HANG_GUARD = 600


def page_of(size):
    lines = []
    total = 0
    n = 0
    while total < size:
        line = "- item %d with some words of a note\n" % n
        lines.append(line)
        total += len(line)
        n += 1
    return "".join(lines).encode()[:size]


def stamp(page, n):
    head = b"- edit %08d\n" % n
    return head + page[len(head):]


def fnv(data):
    from nolvi_harness import fnv1a64
    return fnv1a64(data)


class Channel:
    def __init__(self, path):
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.s.connect(path)
        self.s.settimeout(HANG_GUARD)
        self.buf = b""
        self.next_id = 0

    def send(self, line):
        self.s.sendall(line)

    def reply(self):
        while b"\n" not in self.buf:
            chunk = self.s.recv(1 << 20)
            if not chunk:
                raise RuntimeError("the program closed the connection")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return json.loads(line)

    def line(self, cmd, args):
        self.next_id += 1
        return json.dumps({"id": self.next_id, "cmd": cmd, "args": args}, separators=(",", ":")).encode() + b"\n"

    def call(self, cmd, args):
        self.send(self.line(cmd, args))
        r = self.reply()
        if not r.get("ok"):
            raise RuntimeError("%s failed: %s" % (cmd, r))
        return r["value"]


def fsynced_write(folder, name, data):
    tmp = os.path.join(folder, ".tmp-" + name)
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        os.write(fd, data)
        os.fsync(fd)
    finally:
        os.close(fd)
    os.rename(tmp, os.path.join(folder, name))
    dfd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(dfd)
    finally:
        os.close(dfd)


def cpu_seconds(pid):
    """User and system time the process has used so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def pct(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(len(xs) * p))]


def run(ch, pid, vault_id, vault, size, saves):
    name = "page-%d.md" % size
    page = page_of(size)
    with open(os.path.join(vault, name), "wb") as f:
        f.write(page)
    hash_ = "%016x" % fnv(page)
    floor_dir = os.path.join(vault, "..", "floor")
    os.makedirs(floor_dir, exist_ok=True)
    prog, floor, cpu = [], [], []
    for n in range(saves + 2):
        page = stamp(page, n)
        line = ch.line("save_document", {"vaultId": vault_id, "relPath": name, "contents": list(page),
                                         "expectedHash": hash_, "cause": "edit"})
        used = cpu_seconds(pid)
        start = time.perf_counter()
        ch.send(line)
        r = ch.reply()
        took = time.perf_counter() - start
        used = cpu_seconds(pid) - used
        if not r.get("ok"):
            raise RuntimeError("save failed: %s" % r)
        hash_ = r["value"]
        start = time.perf_counter()
        fsynced_write(floor_dir, name, page)
        wrote = time.perf_counter() - start
        if n >= 2:  # the first saves pay for the vault's first reconcile
            prog.append(took * 1000)
            cpu.append(used * 1000)
            floor.append(wrote * 1000)
    p50, f50 = statistics.median(prog), statistics.median(floor)
    print("%-8s save p50 %8.1f ms p95 %8.1f ms (program CPU p50 %6.1f ms) | fsync'd write p50 %6.1f ms "
          "p95 %6.1f ms | p50 ratio %5.1fx  (load %.1f)"
          % ("100 KB" if size < 1 << 20 else "4 MiB", p50, pct(prog, 0.95), statistics.median(cpu), f50,
             pct(floor, 0.95), p50 / f50, os.getloadavg()[0]))


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    os.environ["NOLVI_BIN"] = os.path.abspath(sys.argv[1])
    saves = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    from nolvi_harness import Locations, Nolvi

    loc = Locations()
    vault_id, vault = loc.register_vault()
    app = Nolvi(loc).start()
    try:
        ch = Channel(app.socket_path())
        run(ch, app.proc.pid, vault_id, vault, 100 * 1000, saves * 2)
        run(ch, app.proc.pid, vault_id, vault, 4 * 1024 * 1024, saves)
    finally:
        app.stop()
        loc.cleanup()


if __name__ == "__main__":
    main()
