#!/usr/bin/env python3
"""Large replies through the running program, and the memory they leave
behind: on a vault of synthetic pages (bench/first_query_program.py's
writer: 5 wikilinks a page, none of which names a page of the vault, so
every link is unresolved) the program first builds its index (a `search`),
then a client asks for `unresolved_links` a few times and reads each reply
as it arrives.

For each binary, side by side in one run on the same vault: whether the
reply came whole, its size and time, the program's resident size before the
replies, its peak (VmHWM) over the replies, and its resident size once they
are answered and the program has been idle for a moment.

    python3 bench/large_replies_program.py NEW_NOLVI BEFORE_NOLVI [pages ...]

Pages default to 10000; add 50000 for the large vault (it takes long).
"""

import json
import os
import shutil
import socket
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from first_query_program import write_vault  # noqa: E402

ROUNDS = 3
HANG_GUARD = 1800


def status_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError("no " + field)


def reset_peak(pid):
    # Writing 5 to clear_refs resets VmHWM to the current resident size.
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")


class Channel:
    """One client of the program that reads each reply whole as it comes."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.sock.settimeout(HANG_GUARD)
        self.reader = self.sock.makefile("rb")
        self.calls = 0

    def call(self, cmd, args):
        """The reply line, or None when the program closed the connection."""
        self.calls += 1
        self.sock.sendall(json.dumps({"id": self.calls, "cmd": cmd, "args": args}).encode() + b"\n")
        line = self.reader.readline()
        return line if line.endswith(b"\n") else None


def run_one(binary, loc, vault_id):
    import nolvi_harness

    nolvi_harness.BIN = binary
    app = nolvi_harness.Nolvi(loc).start()
    try:
        pid = app.proc.pid
        ch = Channel(app.socket_path())
        first = json.loads(ch.call("search", {"vaultId": vault_id, "query": "plan"}))
        assert first["ok"], first
        time.sleep(3)
        index_peak = status_kib(pid, "VmHWM")
        before = status_kib(pid, "VmRSS")
        reset_peak(pid)
        times, sizes, whole, entries = [], [], True, 0
        for _ in range(ROUNDS):
            start = time.perf_counter()
            line = ch.call("unresolved_links", {"vaultId": vault_id})
            times.append((time.perf_counter() - start) * 1000)
            if line is None:
                whole = False
                break
            sizes.append(len(line))
            reply = json.loads(line)
            if not reply.get("ok"):
                whole = False
                break
            entries = len(reply["value"])
            del reply, line
        peak = status_kib(pid, "VmHWM")
        time.sleep(3)
        after = status_kib(pid, "VmRSS")
        return {
            "whole": whole, "entries": entries, "bytes": max(sizes) if sizes else 0,
            "ms": min(times) if times else 0.0, "index_peak": index_peak, "before": before,
            "peak": peak, "after": after,
        }
    finally:
        app.stop()


def ratio(new, old):
    return new / old if old else float("nan")


def run(binaries, pages):
    from nolvi_harness import Locations

    root = tempfile.mkdtemp(prefix="nolvi-large-replies-")
    vault_dir = os.path.join(root, "vault")
    os.makedirs(vault_dir)
    write_vault(vault_dir, pages)
    results = {}
    for name, binary in binaries:
        loc = Locations()
        vault_id, vault = loc.register_vault()
        # The same pages for each binary, moved into its locations (the
        # vault's id is its folder's path).
        os.rmdir(vault)
        os.rename(vault_dir, vault)
        try:
            results[name] = run_one(binary, loc, vault_id)
        finally:
            os.rename(vault, vault_dir)
            loc.cleanup()
    shutil.rmtree(root, ignore_errors=True)

    new, old = results["new"], results["before"]
    mib = 1024.0
    print("%d pages (load %s)" % (pages, open("/proc/loadavg").read().split()[0]))
    print("  unresolved_links whole: new %s (%d entries, %.1f MB), before %s (%d entries)"
          % (new["whole"], new["entries"], new["bytes"] / 1e6, old["whole"], old["entries"]))
    print("  reply time (best of %d): new %.0f ms, before %.0f ms, ratio %.2f"
          % (ROUNDS, new["ms"], old["ms"], ratio(new["ms"], old["ms"])))
    for key, label in (("index_peak", "peak while indexing"), ("before", "RSS before replies"),
                       ("peak", "peak over replies"), ("after", "RSS after replies")):
        print("  %-20s new %7.1f MiB, before %7.1f MiB, ratio %.2f"
              % (label, new[key] / mib, old[key] / mib, ratio(new[key], old[key])))
    for name in ("new", "before"):
        r = results[name]
        print("  %-6s after/before replies %.2f, peak/before %.2f"
              % (name, ratio(r["after"], r["before"]), ratio(r["peak"], r["before"])))
    sys.stdout.flush()


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    binaries = [("new", os.path.abspath(sys.argv[1])), ("before", os.path.abspath(sys.argv[2]))]
    for pages in [int(a) for a in sys.argv[3:]] or [10000]:
        run(binaries, pages)


if __name__ == "__main__":
    main()
