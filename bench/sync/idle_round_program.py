#!/usr/bin/env python3
"""One idle sync round of a 1,000-page vault between two devices, through
the real executables: one `nolvi-relay serve` on loopback and two `nolvi`
sandboxes of one account, each with its own NOLVI_DATA, NOLVI_STATE,
NOLVI_CONFIG and XDG_DATA_HOME, set up as the two-device end-to-end test
sets them up (A registers, signs in, acknowledges the kit and turns sync on
for a vault of real-like pages; B signs in and recovers it into a folder of
its own). Once both have settled and B holds every page byte for byte,
each device runs idle rounds (nothing changed anywhere) in turns: the
`sync_vault` command sent over the command channel, timed until the
vault's "sync://complete" arrives on the same connection.

The baseline, measured beside each round on the same connection:
`sync_relay_health`, which hands one request to the same sync worker and
makes one relay request (GET /health) with the same relay client. The
idle round is reported as a ratio to it: how many plain relay round trips
of this client the round costs. `sync_status` (the status read from the
device's stores, no relay) is printed beside it too. The relay's request
journal gives what each idle round asked of the relay (its requests by
method and route) and the processor time of the program and of the relay
is read from /proc.

    python3 bench/sync/idle_round_program.py build/rel/client/nolvi \\
        build/rel/relay/nolvi-relay [--pages 1000] [--rounds 10] [--warm-up 2] \\
        [--warm-up-cap 400] [--tmpfs] [--small] [--before OLD_NOLVI] [--perf OUT]

The timed rounds are idle ones: after the set-up each device keeps running
warm-up rounds in turns (at least --warm-up of each) until one turn of
both, A's round then B's, commits nothing to either device's sync.db or
history.db (their change counters, sizes and times are as they were
before it); only then does the timing start. Right after a large set-up
the history exchange is still settling (records land on B, retention
runs) and B's page reports reach the relay one slice a round, so the
first rounds are not idle ones. The output says how many
warm-up rounds it took and what each wrote; --warm-up-cap bounds them (a
run that reaches it says so and times the rounds anyway; --warm-up-cap
equal to --warm-up runs exactly that many, as before).

--before runs the same set-up and rounds with another build's `nolvi`
first, then with this one, in one run, and prints each device's idle
round beside the other build's as a ratio.

--tmpfs puts every folder (both sandboxes and the relay's store) under
/dev/shm; --small writes pages of about 1 KB (as bench/sync/round_bench.cpp
does) instead of the real-like mix of 8-48 KB (bench/real_vault_program.py).
--perf OUT records each device's program with `perf record --call-graph dwarf` over
--perf-rounds idle rounds of its own between the warm-up and the timed
rounds, into OUT-A.data and OUT-B.data (with --before, the other build's
into OUT-before-A.data and OUT-before-B.data).
A round that ends otherwise than completed (one that ran out of its 120 s
budget) is counted, with what the program logged about it.
"""

import argparse
import collections
import os
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from two_devices import (QUIET, ROUND_GUARD, Journal, close_window, compare_builds, cpu_seconds,
                         describe, header, peak_rss_mib, route, status_mib, synced_pair,
                         use_builds, write_pages)


def timed_call(ch, cmd, args):
    start = time.perf_counter()
    ch.call(cmd, args)
    return (time.perf_counter() - start) * 1000


def idle_round(device, other, relay, journal, settle=True):
    """One asked-for round of the device's vault, nothing changed anywhere:
    its wall time from the command to its "sync://complete", the program's
    and the relay's processor time meanwhile, the relay requests it made,
    and how many more rounds followed it unasked within QUIET seconds. The
    window is checked (two_devices.close_window): its first relay request
    must be the device's own sync exchange, and the other device may have
    asked nothing and run no round in it; else the run ends. Without
    `settle` (a warm-up round while the stores are still being written) the
    round ends at its "sync://complete": no wait for unasked rounds and no
    check of the window."""
    ch = device.ch
    journal.skip()
    marks = {other.name: other.ch.mark()}
    used = cpu_seconds(device.app.proc.pid)
    relay_used = cpu_seconds(relay.proc.pid)
    start = time.monotonic()
    reply = ch.reply(ch.send("sync_vault", {"vaultId": device.vault_id}))
    if not reply.get("ok"):
        raise RuntimeError("sync_vault on %s: %s" % (device.name, reply))
    # The round's end comes after the answer: one before it ended an
    # earlier round.
    got = ch.wait_event(reply["_events"], device.is_complete, start + ROUND_GUARD)
    if got is None:
        raise RuntimeError("no round of %s ended in time" % device.name)
    at, arrived, payload = got
    took = (arrived - start) * 1000
    used = cpu_seconds(device.app.proc.pid) - used
    relay_used = cpu_seconds(relay.proc.pid) - relay_used
    outcome = payload.get("outcome")
    failure = device.last_failure() if outcome != "completed" else None
    more = 0
    if not settle:
        own, others = split_by_device(journal.since())
        return {"ms": took, "cpu_ms": used * 1000, "relay_cpu_ms": relay_used * 1000,
                "requests": own, "other": others, "more": more, "outcome": outcome,
                "failure": failure, "settled": False}
    quiet = time.monotonic() + QUIET
    while (got := ch.wait_event(at + 1, device.is_complete, quiet)) is not None:
        at = got[0]
        more += 1
    entries = journal.since()
    close_window(device, [other], entries, "%s's idle round" % device.name, marks)
    own, others = split_by_device(entries)
    return {"ms": took, "cpu_ms": used * 1000, "relay_cpu_ms": relay_used * 1000,
            "requests": own, "other": others, "more": more, "outcome": outcome,
            "failure": failure, "settled": True}


STORES = ("sync.db", "history.db")


def store_marks(device):
    """Where each of the device's stores stands: SQLite's file change
    counter (header bytes 24-27, moved by every commit that wrote a page in
    rollback-journal mode, which both stores keep), with the file's size and
    modification time beside it. Both are there once the set-up is done: a
    store missing is an error, not a quiet one."""
    marks = {}
    for name in STORES:
        with open(os.path.join(device.loc.data, device.vault_id, name), "rb") as f:
            head = f.read(28)
            st = os.fstat(f.fileno())
        marks[name] = (head[24:28], st.st_size, st.st_mtime_ns)
    return marks


def moved(was, now):
    """The stores whose marks differ."""
    return [name for name in STORES if was[name] != now[name]]


def warm_up(opts, relay, a, b, journal):
    """Idle rounds of each device in turns, at least opts.warm_up of each,
    until one turn of both left every store of both devices as it was (or
    opts.warm_up_cap rounds of each ran); the rounds, each with the stores
    both devices wrote from its start to the next round's, and whether the
    last turn was such a quiet one. While the last turn wrote, rounds end
    at their completion (at 10,000 pages B's reports reach the relay a
    slice a round, for over a hundred rounds); a quiet turn is made of
    whole rounds (each with its wait for unasked ones), so the last turn
    proves that nothing followed either."""
    first = {d.name: [] for d in (a, b)}
    marks = {d.name: store_marks(d) for d in (a, b)}
    settled = False
    cap = max(opts.warm_up_cap, opts.warm_up)
    whole = cap == opts.warm_up
    for n in range(cap):
        quiet = True
        for d, other in ((a, b), (b, a)):
            x = idle_round(d, other, relay, journal, settle=whole)
            now = {e.name: store_marks(e) for e in (a, b)}
            x["wrote"] = {e.name: moved(marks[e.name], now[e.name]) for e in (a, b)}
            quiet = quiet and not any(x["wrote"].values())
            marks = now
            first[d.name].append(x)
        settled = quiet and first[a.name][-1]["settled"]
        if n + 1 >= opts.warm_up and (settled or n + 1 >= cap):
            break
        whole = quiet or cap == opts.warm_up
    return first, settled


def split_by_device(entries):
    """The round's requests and those of the other device: the round's
    device signs in with one access token, the one most of them carry;
    a request with another is the other device's (its own round, which
    the timing then also holds)."""
    tokens = collections.Counter(header(e, "authorization") for e in entries)
    tokens.pop(None, None)
    if not tokens:
        return entries, []
    mine = tokens.most_common(1)[0][0]
    own = [e for e in entries if header(e, "authorization") in (None, mine)]
    return own, [e for e in entries if header(e, "authorization") not in (None, mine)]


def summary(xs):
    return statistics.median(xs), max(xs)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("nolvi")
    parser.add_argument("relay")
    parser.add_argument("--pages", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=10, help="timed idle rounds of each device")
    parser.add_argument("--warm-up", type=int, default=2,
                        help="idle rounds of each device at least before the timed ones")
    parser.add_argument("--warm-up-cap", type=int, default=400,
                        help="idle rounds of each device at most before the timed ones, "
                        "while the devices' stores are still being written")
    parser.add_argument("--tmpfs", action="store_true", help="every folder under /dev/shm")
    parser.add_argument("--small", action="store_true", help="pages of about 1 KB")
    parser.add_argument("--before", help="another build's nolvi, measured first in the same run")
    parser.add_argument("--perf", metavar="OUT",
                        help="perf record each device over idle rounds before the timed ones")
    parser.add_argument("--perf-rounds", type=int, default=3,
                        help="idle rounds of each device under perf")
    parser.add_argument("--perf-freq", type=int, default=199,
                        help="samples a second perf takes of each device")
    opts = parser.parse_args()
    if opts.before:
        return compare(opts)

    use_builds(opts.nolvi, opts.relay)
    shm = tempfile.mkdtemp(prefix="nolvi-idle-round-", dir="/dev/shm") if opts.tmpfs else None
    if shm:
        tempfile.tempdir = shm
    load_start = os.getloadavg()
    try:
        with synced_pair(lambda folder: write_pages(folder, opts.pages, opts.small)) as pair:
            run(opts, *pair, load_start)
    finally:
        if shm:
            shutil.rmtree(shm, ignore_errors=True)


def compare(opts):
    """Both builds in turn, each in a child run of this program; the idle
    rounds' medians side by side."""
    args = [opts.relay, "--pages", str(opts.pages), "--rounds", str(opts.rounds),
            "--warm-up", str(opts.warm_up), "--warm-up-cap", str(opts.warm_up_cap)]
    args += ["--tmpfs"] if opts.tmpfs else []
    args += ["--small"] if opts.small else []
    before_args = None
    if opts.perf:
        # Each build is recorded into its own files: OUT-before-A.data beside OUT-A.data.
        perf = ["--perf-rounds", str(opts.perf_rounds), "--perf-freq", str(opts.perf_freq)]
        before_args = args + ["--perf", opts.perf + "-before"] + perf
        args = args + ["--perf", opts.perf] + perf
    compare_builds(__file__, opts.nolvi, opts.before, args,
                   r"^  (\w+ idle round): p50 ([0-9.]+) ms", before_args)


def profile(opts, relay, a, b, journal):
    """`perf record` of each device's program over idle rounds of its own,
    after the warm-up and before the timed rounds (which run unprofiled):
    OUT-A.data and OUT-B.data."""
    import signal
    import subprocess
    for d, other in ((a, b), (b, a)):
        out = "%s-%s.data" % (opts.perf, d.name)
        perf = subprocess.Popen(["perf", "record", "-F", str(opts.perf_freq), "--call-graph",
                                 "dwarf,32768", "-o", out,
                                 "-p", str(d.app.proc.pid)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1.0)
        took = [idle_round(d, other, relay, journal)["ms"]
                for _ in range(opts.perf_rounds)]
        perf.send_signal(signal.SIGINT)
        perf.wait()
        print("  %s profiled over %d idle rounds (%s ms) -> %s"
              % (d.name, len(took), " ".join("%.0f" % x for x in took), out), flush=True)


def run(opts, relay, a, b, written, took, load_start):
    journal = Journal(relay)
    first, settled = warm_up(opts, relay, a, b, journal)
    warmed = len(first[a.name])

    if opts.perf:
        profile(opts, relay, a, b, journal)

    rounds = {d.name: [] for d in (a, b)}
    health = {d.name: [] for d in (a, b)}
    status = {d.name: [] for d in (a, b)}
    loads = []
    for _ in range(opts.rounds):
        for d, other in ((a, b), (b, a)):
            ch = d.ch
            health[d.name].append(timed_call(ch, "sync_relay_health", {}))
            status[d.name].append(timed_call(ch, "sync_status", {"vaultId": d.vault_id}))
            rounds[d.name].append(idle_round(d, other, relay, journal))
        loads.append(os.getloadavg()[0])

    total = sum(len(data) for data in written.values())
    print("%d pages (%.1f MB), stores %s, %d timed idle rounds of each device after %d each "
          "(load %.1f at the start, %.1f-%.1f while timing)"
          % (len(written), total / 1e6, "on tmpfs" if opts.tmpfs else "on disk", opts.rounds,
             warmed, load_start[0], min(loads), max(loads)))
    cut = sum(not x["settled"] for x in first[a.name])
    cut = " (%d of them ended at their completion, without the wait for unasked rounds)" % cut \
        if cut else ""
    if warmed == 0:
        print("  warm-up: none (--warm-up-cap 0): the timed rounds come straight after the set-up")
    elif settled:
        print("  warm-up: %d rounds of each device%s, until a turn of both wrote nothing to "
              "either device's %s (at least %d)"
              % (warmed, cut, " or ".join(STORES), opts.warm_up))
    else:
        last = [(d.name, first[d.name][-1]["wrote"]) for d in (a, b)]
        print("  warm-up: %d rounds of each device%s (the cap); NOT SETTLED, the last turn still "
              "wrote (%s): the timed rounds may not be idle ones"
              % (warmed, cut, "; ".join("%s's round: %s" % (who, ", ".join(
                  "%s %s" % (k, " ".join(v)) for k, v in wrote.items() if v) or "none")
                  for who, wrote in last)))
    print("  set-up: %s" % ", ".join("%s %s" % (k, describe(v)) for k, v in took.items()))
    for d in (a, b):
        r = rounds[d.name]
        ms = summary([x["ms"] for x in r])
        # Counted in clock ticks (10 ms): the mean says more than the median.
        cpu = statistics.mean(x["cpu_ms"] for x in r)
        relay_cpu = statistics.mean(x["relay_cpu_ms"] for x in r)
        h = summary(health[d.name])
        s = summary(status[d.name])
        print("  %s idle round: p50 %.1f ms, max %.1f ms (processor time, mean: the program "
              "%.0f ms, the relay %.0f ms)" % (d.name, ms[0], ms[1], cpu, relay_cpu))
        print("    rounds in order: %s ms" % " ".join("%.0f" % x["ms"] for x in r))
        rss, peak = status_mib(d.app.proc.pid, "VmRSS"), peak_rss_mib(d.app.proc.pid)
        print("    the program's memory after the rounds: resident %.1f MiB, peak %.1f MiB "
              "(the set-up's included)" % (rss, peak))
        print("    baseline sync_relay_health: p50 %.2f ms, max %.2f ms -> idle round / baseline "
              "p50 %.1fx, max %.1fx" % (h[0], h[1], ms[0] / h[0], ms[1] / h[1]))
        print("    beside it sync_status: p50 %.2f ms, max %.2f ms -> p50 %.1fx"
              % (s[0], s[1], ms[0] / s[0]))
        counts = collections.Counter(len(x["requests"]) for x in r)
        print("    relay requests a round: %s" % ", ".join(
            "%d (%d rounds)" % kv for kv in sorted(counts.items())))
        kinds = collections.Counter(route(e) for x in r for e in x["requests"])
        for kind, n in sorted(kinds.items()):
            print("      %-48s %5.1f a round" % (kind, n / len(r)))
        writes = [e for x in r for e in x["requests"] if e["method"] not in ("GET", "HEAD")
                  and not e["target"].split("?")[0].endswith("/sync")]
        if writes:
            print("    requests other than reads and the sync exchange: %s"
                  % sorted({route(e) for e in writes}))
        failed = [x for x in r if x["outcome"] != "completed"]
        if failed:
            print("    %d of the %d rounds did not complete: %s"
                  % (len(failed), len(r), failed[-1]["failure"]))
        other = sum(len(x["other"]) for x in r)
        if other:
            print("    %d requests of the other device fell inside the timed rounds" % other)
        more = sum(x["more"] for x in r)
        if more:
            print("    %d more rounds followed the timed ones unasked" % more)
        for x in first[d.name]:
            print("    warm-up round: %.1f ms, %s, %d requests: %s; stores written: %s" % (
                x["ms"], x["outcome"], len(x["requests"]), ", ".join(
                    "%s x%d" % kv for kv in sorted(collections.Counter(
                        route(e) for e in x["requests"]).items())),
                ", ".join("%s %s" % (k, " ".join(v)) for k, v in x["wrote"].items() if v)
                or "none"))
    print("(load at the end %.1f)" % os.getloadavg()[0])


if __name__ == "__main__":
    main()
