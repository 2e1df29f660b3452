#!/usr/bin/env python3
"""The first upload of a large vault and its recovery on a second device,
through the real executables, each beside `tar cf - FOLDER | curl
--data-binary @-` of the same folder to a bare loopback HTTP server that
reads and discards it, measured in the same run just before it.

The vault is the cache benchmarks' synthetic vault (10,000 pages of 50
blocks in 50 folders, bench/cache_db/synthetic_vault.hpp), written with
the same generator ported here. The two devices are set up as
bench/sync/idle_round_program.py sets them up (bench/sync/two_devices.py):
A registers and, once its first index and page history of the vault are
built (its first `search` answers after them), turns sync on: that first
upload is timed from `sync_enable_vault` until the "sync://complete" of
the round that completes it. A round has a budget of 120 s and the next
one resumes from what the last stored, so the figure is the rounds summed;
their number is printed. Then B signs in and recovers the vault into a
folder of its own, timed the same way from `sync_recover_vault`, and B's
folder is checked to hold every page byte for byte. Each device's
processor time over its leg and its peak resident memory are printed.

    python3 bench/sync/first_upload_program.py build/rel/client/nolvi \\
        build/rel/relay/nolvi-relay [--pages 10000] [--before OLD_NOLVI] \\
        [--before-relay OLD_RELAY] [--perf OUT] [--perf-relay OUT] [--strace OUT]

--before runs the same with another build's `nolvi` (and with
--before-relay, that build's relay) first, then with this one, in one run,
and prints each figure beside the other build's as a ratio. --perf OUT
records A's program over its first upload into OUT-upload.data and B's
over its recovery into OUT-recovery.data (`perf record --call-graph
dwarf`); --perf-relay OUT records the relay's program over each into
OUT-relay-upload.data and OUT-relay-recovery.data the same way; --strace
OUT counts their flushes (fsync, fdatasync, syncfs, sync_file_range: calls and the
time spent in them) into OUT-upload.txt and OUT-recovery.txt. Any of them
slows what it watches, so the figures of such a run are not the program's
own. The relay's processor time over each leg and B's relay requests are
printed too.
"""

import argparse
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from two_devices import (BareServer, a_quiet_since, compare_builds, cpu_seconds, describe,
                         header, peak_rss_mib, routes, synced_pair, tar_curl, use_builds,
                         write_files)

# The synthetic vault's shape and word list, as the cache benchmarks make it.
PAGES = 10_000
BLOCKS = 50
LINKS = 5
TAGS = 2
WORDS = ["plan", "review", "draft", "budget", "meeting", "notes", "design", "ship",
         "follow", "idea", "summary", "agenda", "client", "report", "weekly", "backlog"]
MASK = (1 << 64) - 1


class Lcg:
    """The benchmarks' linear congruential generator: the same vault on
    every machine."""

    def __init__(self, state):
        self.state = state & MASK

    def next(self):
        self.state = (self.state * 6364136223846793005 + 1442695040888963407) & MASK
        return self.state >> 33

    def below(self, n):
        return self.next() % n


def words(rng, n):
    return " ".join(WORDS[rng.below(len(WORDS))] for _ in range(n))


def page_text(i, pages=PAGES):
    """Page i: a title, three section headings, 45 list items nested up to
    three levels (five carrying a wikilink, two a tag) and one task."""
    rng = Lcg(i * 7919 + 1)
    out = "# Page %d\n" % i
    links = tags = depth = 0
    for b in range(1, BLOCKS):
        if b == BLOCKS - 1:
            # The generator as GCC compiles it draws the date's digits before
            # the task's words: the order it evaluates that line's operands in.
            day = rng.below(10)
            month = 1 + rng.below(9)
            out += "- [ ] %s \U0001F4C5 2025-0%d-1%d\n" % (words(rng, 4), month, day)
            continue
        if b % 16 == 1:
            out += "## " + words(rng, 2) + "\n"
            depth = 0
            continue
        depth = rng.below(min(depth + 2, 3))
        out += " " * (depth * 2) + "- " + words(rng, 6)
        if links < LINKS and b % 9 == 2:
            out += " [[Page %d]]" % rng.below(pages)
            links += 1
        elif tags < TAGS and b % 13 == 5:
            out += " #" + WORDS[rng.below(len(WORDS))]
            tags += 1
        out += "\n"
    return out.encode()


def page_path(i):
    return "folder%d/page-%d.md" % (i % 50, i)


def perf_record(out, pid):
    return subprocess.Popen(
        ["perf", "record", "-F", "199", "--call-graph", "dwarf,32768", "-o", out, "-p", str(pid)],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def watch(opts, leg, device, relay=None):
    """The watchers the options ask for, started on the device's program
    (and with `relay`, on the relay's): perf record, strace -c; each a
    process to stop with `unwatch`."""
    pid = str(device.app.proc.pid)
    watchers = []
    if opts.perf:
        watchers.append(perf_record("%s-%s.data" % (opts.perf, leg), pid))
    if opts.perf_relay and relay is not None:
        watchers.append(perf_record("%s-relay-%s.data" % (opts.perf_relay, leg), relay.proc.pid))
    if opts.strace:
        watchers.append(subprocess.Popen(
            ["strace", "-c", "-w", "-f", "-e", "trace=fsync,fdatasync,syncfs,sync_file_range", "-o",
             "%s-%s.txt" % (opts.strace, leg), "-p", pid],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    if watchers:
        time.sleep(1.0)
    return watchers


def unwatch(watchers):
    for w in watchers:
        w.send_signal(signal.SIGINT)
        w.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("nolvi")
    parser.add_argument("relay")
    parser.add_argument("--pages", type=int, default=PAGES)
    parser.add_argument("--before", help="another build's nolvi, measured first in the same run")
    parser.add_argument("--before-relay",
                        help="with --before, the other build's nolvi-relay (else this one)")
    parser.add_argument("--perf", metavar="OUT", help="perf record A's upload and B's recovery")
    parser.add_argument("--perf-relay", metavar="OUT",
                        help="perf record the relay over A's upload and B's recovery")
    parser.add_argument("--strace", metavar="OUT", help="count A's and B's flushes with strace")
    opts = parser.parse_args()
    if opts.before:
        rest = ["--pages", str(opts.pages)]
        compare_builds(__file__, opts.nolvi, opts.before, [opts.relay] + rest,
                       r"^  ((?:A's first upload|B's recovery)(?:, processor|, peak RSS"
                       r"|, relay processor)?): ([0-9.]+) (?:s|MiB)",
                       [opts.before_relay or opts.relay] + rest)
        return

    use_builds(opts.nolvi, opts.relay)
    load_start = os.getloadavg()[0]
    server = BareServer()
    floors = {}
    cpu = {}
    watching = []

    def write(folder):
        written = {page_path(i): page_text(i) for i in range(opts.pages)}
        write_files(folder, written)
        return written

    def before_enable(a, relay):
        start = time.monotonic()
        a.ok("search", {"vaultId": a.vault_id, "query": "plan"})
        floors["A's index"] = time.monotonic() - start
        floors["A"] = tar_curl(server, a.folder)
        watching[:] = watch(opts, "upload", a, relay)
        cpu["A"] = cpu_seconds(a.app.proc.pid)
        cpu["A relay"] = cpu_seconds(relay.proc.pid)

    def before_recovery(a, b, relay):
        # A's upload has settled: its processor time over it.
        cpu["A"] = cpu_seconds(a.app.proc.pid) - cpu["A"]
        cpu["A peak"] = peak_rss_mib(a.app.proc.pid)
        cpu["A relay"] = cpu_seconds(relay.proc.pid) - cpu["A relay"]
        unwatch(watching)
        floors["B"] = tar_curl(server, a.folder)
        watching[:] = watch(opts, "recovery", b, relay)
        cpu["B"] = cpu_seconds(b.app.proc.pid)
        cpu["B relay"] = cpu_seconds(relay.proc.pid)

    try:
        with synced_pair(write, before_enable, before_recovery) as (relay, a, b, written, took):
            cpu["B"] = cpu_seconds(b.app.proc.pid) - cpu["B"]
            cpu["B peak"] = peak_rss_mib(b.app.proc.pid)
            cpu["B relay"] = cpu_seconds(relay.proc.pid) - cpu["B relay"]
            unwatch(watching)
            # B's recovery is B's alone only while A, settled, did nothing.
            ran, asked = a_quiet_since(relay, a)
            if ran or asked:
                raise RuntimeError("A was not quiet after its enable settled, around B's "
                                   "recovery: %d round events, %d relay requests (%s)"
                                   % (len(ran), len(asked), routes(asked)))
            report(written, took, floors, cpu, load_start, b_requests(relay, a, b))
    finally:
        unwatch(watching)
        server.close()


def b_requests(relay, a, b):
    """The relay requests B made from its sign-in through its recovery:
    those after A settled that carried one of B's tokens."""
    return [e for e in relay.journal(a.settled_at[1]) if header(e, "authorization") in b.tokens]


def report(written, took, floors, cpu, load_start, asked):
    total = sum(len(x) for x in written.values())
    print("%d pages (%.1f MB) of the synthetic vault; stores on disk; load %.1f at the start, "
          "%.1f at the end" % (len(written), total / 1e6, load_start, os.getloadavg()[0]))
    print("  A's first index and page history before sync: %.1f s" % floors["A's index"])
    for label, key, floor, used in (("A's first upload", "A's enable", floors["A"], cpu["A"]),
                                    ("B's recovery", "B's recovery", floors["B"], cpu["B"])):
        settled = took[key]
        print("  %s: %.2f s (%s)" % (label, settled.seconds, describe(settled)))
        print("  %s, processor: %.2f s (the program's, over it)" % (label, used))
        print("  %s, peak RSS: %.1f MiB (the program's, since it started)"
              % (label, cpu[key.split("'")[0] + " peak"]))
        print("  %s, relay processor: %.2f s (the relay's, over it)"
              % (label, cpu[key.split("'")[0] + " relay"]))
        print("    floor tar cf - | curl --data-binary @- of the folder: %.1f ms -> %.1fx the floor"
              % (floor * 1000, settled.seconds / floor))
    print("  B's relay requests, sign-in through recovery: %d (%s)" % (len(asked), routes(asked)))

if __name__ == "__main__":
    main()
