#!/usr/bin/env python3
"""The read views through the running program, this build beside another
(the previous build) in the same run: a vault of titled pages (the pages
bench/first_query_program.py writes, at "folder<i % 50>/Page <i>.md", so
every "[[Page i]]" resolves), indexed by each program's first query, then
every view asked `rounds` times on one open connection, each call timed
from the line sent to the reply line read. The two programs run side by
side and take turns call by call, so a load that changes during the run
weighs on both.

The searches (a prefix and two words) are timed beside rg over the same
folder. Reports p50 and p95 of each view for each build, the ratio
this/previous by p95, rg's p95 over the search's, whether both builds
answered byte for byte the same, and the machine's load.

With --restarted each program is stopped once its vault is indexed and
started again on the same data root, as after a restart of the app; the
rounds then time the restarted program, after its first query. The stop's
time and what it left beside the stores (a log, its index, a journal) are
reported.

    python3 bench/read_views_program.py [--restarted] THIS_NOLVI PREVIOUS_NOLVI [pages] [rounds]
"""

import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, HERE)

from first_query_program import HANG_GUARD, write_vault  # noqa: E402
from program_channel import Channel  # noqa: E402

PREFIX, PREFIX_RG = "revi", r"\brevi\w*"
TWO_WORDS, TWO_WORDS_RG = "weekly budget", r"\bweekly\b.*\bbudget\w*|\bbudget\w*.*\bweekly\b"
NO_FILTERS = {"include_tags": False, "include_unresolved": False, "orphans_only": False}


def views(vault_id):
    """Each view's name, command and arguments."""
    v = {"vaultId": vault_id}
    return [
        ("vault_agenda", "vault_agenda", dict(v, utcOffsetMinutes=0)),
        ("tag_notes", "tag_notes", dict(v, tag="plan")),
        ("graph_snapshot", "graph_snapshot", dict(v, filters=NO_FILTERS)),
        ("vault_tasks", "vault_tasks", dict(v)),
        ("references", "references", dict(v, relPath="folder7/Page 7.md")),
        ("unresolved_links", "unresolved_links", dict(v)),
        ("search " + PREFIX, "search", dict(v, query=PREFIX)),
        ("search " + TWO_WORDS, "search", dict(v, query=TWO_WORDS)),
    ]


class Timed(Channel):
    """A channel whose call answers the reply's value as bytes and the
    milliseconds from the request's line sent to the reply's line read."""

    def raw_call(self, cmd, args):
        line = self.line(cmd, args)
        start = time.perf_counter()
        self.send(line)
        msg = self.reply()
        took = (time.perf_counter() - start) * 1000
        if not msg.get("ok"):
            raise RuntimeError("%s failed: %s" % (cmd, msg))
        # The reply's value without its id, which differs between builds.
        value = json.dumps(msg["value"], sort_keys=True).encode()
        return value, took


def pct(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(len(xs) * p))]


def rg_ms(pattern, root):
    start = time.perf_counter()
    subprocess.run(["rg", "--no-config", "-i", "-c", pattern, root],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return (time.perf_counter() - start) * 1000


def main():
    argv = [a for a in sys.argv[1:] if a != "--restarted"]
    restarted = len(argv) < len(sys.argv) - 1
    if len(argv) < 2:
        sys.exit(__doc__)
    import nolvi_harness
    from nolvi_harness import Locations, Nolvi

    builds = [("this", os.path.abspath(argv[0])), ("previous", os.path.abspath(argv[1]))]
    pages = int(argv[2]) if len(argv) > 2 else 10000
    rounds = int(argv[3]) if len(argv) > 3 else 20
    source = tempfile.mkdtemp(prefix="nolvi-read-views-")
    running = []
    try:
        write_vault(source, pages, "Page %d.md")
        for name, binary in builds:
            nolvi_harness.BIN = binary
            loc = Locations()
            vault_id, vault = loc.register_vault()
            os.rmdir(vault)
            shutil.copytree(source, vault)
            app = Nolvi(loc).start()
            ch = Timed(app.socket_path(), HANG_GUARD)
            _, first = ch.raw_call("search", {"vaultId": vault_id, "query": "plan"})
            print("%-8s first query %.0f ms" % (name, first))
            if restarted:
                ch.s.close()
                stopping = time.perf_counter()
                app.stop()
                stopped = (time.perf_counter() - stopping) * 1000
                store = os.path.join(loc.data, vault_id)
                left = ["%s %.1f MB" % (f, os.path.getsize(os.path.join(store, f)) / 1e6)
                        for f in sorted(os.listdir(store)) if f.endswith(("-wal", "-shm", "-journal"))]
                print("%-8s stop %.0f ms, left beside the stores: %s"
                      % (name, stopped, ", ".join(left) or "nothing"))
                app = Nolvi(loc).start()
                ch = Timed(app.socket_path(), HANG_GUARD)
                _, first = ch.raw_call("search", {"vaultId": vault_id, "query": "plan"})
                print("%-8s first query after the restart %.0f ms" % (name, first))
            running.append((name, loc, app, ch, vault_id))
        load_before = os.getloadavg()[0]
        times = {}
        replies = {}
        for _ in range(rounds):
            for view in range(len(views(""))):
                for name, _, _, ch, vault_id in running:
                    label, cmd, args = views(vault_id)[view]
                    value, took = ch.raw_call(cmd, args)
                    times.setdefault((name, label), []).append(took)
                    replies.setdefault(label, {})[name] = hashlib.sha256(value).hexdigest()[:12]
        rg = {label: [rg_ms(pattern, source) for _ in range(rounds)]
              for label, pattern in (("search " + PREFIX, PREFIX_RG),
                                     ("search " + TWO_WORDS, TWO_WORDS_RG))}
        print("%d pages, %d rounds%s (load %.1f before the rounds, %.1f after)"
              % (pages, rounds, ", restarted" if restarted else "", load_before,
                 os.getloadavg()[0]))
        print("%-22s %-19s %-19s %-7s %s" % ("view", "this p50/p95 ms", "previous p50/p95",
                                             "ratio", "same reply"))
        for label, _, _ in views(""):
            this, prev = times[("this", label)], times[("previous", label)]
            extra = ""
            if label in rg:
                extra = "  rg p50/p95 %.1f/%.1f ms, rg/this %.1fx (previous %.1fx)" % (
                    pct(rg[label], 0.5), pct(rg[label], 0.95),
                    pct(rg[label], 0.95) / pct(this, 0.95), pct(rg[label], 0.95) / pct(prev, 0.95))
            same = len(set(replies[label].values())) == 1
            print("%-22s %7.1f / %7.1f   %7.1f / %7.1f   %5.2f   %s%s"
                  % (label, pct(this, 0.5), pct(this, 0.95), pct(prev, 0.5), pct(prev, 0.95),
                     pct(this, 0.95) / pct(prev, 0.95), "yes" if same else "NO", extra))
    finally:
        for _, loc, app, _, _ in running:
            app.stop()
            loc.cleanup()
        shutil.rmtree(source, ignore_errors=True)


if __name__ == "__main__":
    main()
