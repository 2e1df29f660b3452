#!/usr/bin/env python3
"""Changed pages between two devices, through the real executables: A's
push round and B's pull round of N pages of about 5 KB, all changed on A,
each timed from `sync_vault` to the vault's "sync://complete", beside the
floor of the same work measured in the same run: the changed pages' bytes
posted by `curl` to a bare loopback HTTP server that reads and discards
them, plus one row for each changed page (its path and bytes) inserted
into SQLite in one transaction (journal DELETE, synchronous FULL, a file
beside the device's stores). The floor is measured once before each of
the two rounds, and each round is set against the floor measured just
before it.

The two devices are set up as bench/sync/idle_round_program.py sets them
up (bench/sync/two_devices.py): a relay on loopback, A registers and turns
sync on for a vault of N pages, B recovers it; a round of each, not timed,
then publishes the first versions page history took when the vault was
opened. Between the
timed rounds both devices are offline by the front end's signal, each
behind a fence (two_devices.fence: a round of it skipped as offline once
the round in flight ended), so no round runs on its own: A's edits (one
paragraph of each page rewritten in its file, as another editor would) are
taken in by its watcher and page history first, then A goes online for its
round, then B for its own. Each timed window is checked: nothing reached
the relay between the fences and the window, its first relay request is
the device's own sync exchange (printed), and the other device asked
nothing and ran no round inside it; a window that fails ends the run.

With a list of page counts (--pages 100,1000,10000) the counts are changed
in turn on the same vault and printed as a table with the cost of a page:
how the rounds grow. The vault starts with the first count's pages and
grows before a larger count: the new pages are written on A and synced by
a round of each device, which is printed but is not a figure. A round that runs out of its 120 s budget is resumed
by the next; the figure is then those rounds summed, and their number is
printed.

    python3 bench/sync/changed_pages_program.py build/rel/client/nolvi \\
        build/rel/relay/nolvi-relay [--pages 1000] [--size 5000] [--before OLD_NOLVI] \\
        [--before-relay OLD_RELAY]

Beside the program's processor over each round, the file watcher thread's
and the sync worker thread's are printed; the watcher's also up to its
rest after the round (it goes on taking in the pages the round wrote), and
the profile of --perf then covers that too. The profile holds every thread
of the program: `perf report --comms nolvi-watch` reads the watcher's,
`--comms nolvi-sync` the round's.

A round that follows a timed one unasked within a few seconds is counted
beside its figure and told for what it was: the scheduler's own round of
the open vault, every 30 s of its clock, follows at once when it came due
while the timed round ran; any other was asked for by the program. The
round's processor figures are read as it completes, so they leave out the
rounds that follow it (their share of the sync thread is printed apart).

--before runs the same set-up and rounds with another build's `nolvi` (and
with --before-relay, that build's relay) first, then with this one, in one
run, and prints each figure beside the other build's as a ratio. With it,
--syscalls, --syscall-log and --journal count or log both builds, each into
its own files: OUT-before-... for the other build's run and OUT-this-...
for this one's. --perf and --perf-relay are not passed on: profile one build
a run.
"""

import argparse
import json
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from two_devices import (WATCHER_THREAD, BareServer, Journal, close_window, compare_builds,
                         cpu_seconds, curl_post, describe, differing, fence, open_window, page_rel,
                         peak_rss_mib, quiet, reset_peak_rss, routes, sqlite_rows, synced_pair,
                         thread_cpu_seconds, time_round, use_builds, wait_thread_idle, write_files)

# The thread the rounds run on.
WORKER_THREAD = "nolvi-sync"

# Untimed turns of rounds after a count's timed ones, when B does not hold
# every change yet.
CATCH_UP = 3


def paragraph(i, p, edit):
    mark = " (changed in edit %d)" % edit if edit else ""
    return ("\nParagraph %d of page %d%s: a few words that make a note look like one, with a "
            "[[link]], a #tag and a sentence or two more, so that the paragraph reads as "
            "ordinary prose.\n" % (p, i, mark))


def sized_page(i, size, edit=0):
    """Page i of about `size` bytes; edit n rewrites one paragraph of it,
    the next one at each edit (of the first eight)."""
    text = "# Page %d\n" % i
    p = 0
    while len(text) < size:
        text += paragraph(i, p, edit if edit and p == edit % 8 else 0)
        p += 1
    return text.encode()


def floor(server, folder, scratch, changed):
    """The floor of one round over `changed` ({rel: bytes}): the bytes
    posted by curl, plus the rows inserted in one transaction in `folder`;
    (seconds, the post's, the insert's)."""
    body = os.path.join(scratch, "body")
    with open(body, "wb") as f:
        for data in changed.values():
            f.write(data)
    post = curl_post(server, body)
    rows = sqlite_rows(folder, list(changed.items()))
    return post + rows, post, rows


def wait_taken_in(device, other, since, paths, journal):
    """Waits until the device's watcher and page history took in the edits
    of `paths`: from event index `since`, "vault://changed" named every one
    of them (or the whole vault), then nothing more came for a while, its
    watcher thread used no processor for a while, and a round of the
    device was skipped after that (the worker waits for the vault's
    derived work, its page history among it, before any round)."""
    left = set(paths)
    at = since
    deadline = time.monotonic() + 600
    while left:
        got = device.ch.wait_event(
            at, lambda n, p: n == "vault://changed" and p.get("vault_id") == device.vault_id,
            deadline)
        if got is None:
            raise RuntimeError("%s's watcher never named %d of the edited pages"
                               % (device.name, len(left)))
        at = got[0] + 1
        scope = got[2].get("scope", {})
        if scope.get("kind") == "all":
            break
        left -= set(scope.get("markdown", []))
    quiet(device)
    # The events can fall silent while the watcher still takes the edits
    # into page history (seen at 10,000 pages), and that work must not run
    # inside the timed round.
    wait_thread_idle(device.app.proc.pid, WATCHER_THREAD)
    fence(device, journal, [other])


def turn(d, other, journal, what):
    """An untimed round of `d` in a window of its own, the other device
    fenced; `d` fenced again afterwards."""
    open_window(d, [other], journal, what)
    requests = []
    took = time_round(d, lambda: requests.extend(journal.since()))
    close_window(d, [other], requests, what)
    fence(d, journal, [other])
    return took


def catch_up(a, b, written, journal):
    """After the timed rounds B must hold every change. When it does not,
    what it lacks is printed and more rounds of each device (not timed)
    are run until it does, at most CATCH_UP turns; a note on it, or None."""
    behind = differing(written, b.folder)
    if not behind:
        return None
    note = "B lacked %d of the pages after its round (%s)" % (len(behind), ", ".join(behind[:3]))
    for n in range(1, CATCH_UP + 1):
        turn(a, b, journal, "A's catch-up round")
        turn(b, a, journal, "B's catch-up round")
        left = differing(written, b.folder)
        if not left:
            note += "; held them after %d more turns of rounds" % n
            break
    else:
        note += "; still lacked %d after %d more turns" % (len(left), CATCH_UP)
    warnings = [l for l in a.app.output().splitlines()[-20000:] if " WARN " in l
                and "sqlite:" not in l and "no birth" not in l]
    print("  %s\n    A's last warnings: %s" % (note, "\n      ".join(warnings[-5:])), flush=True)
    return note


def grow(a, b, written, count, size, journal):
    """New pages on A up to `count`, synced to B by a round of each (not
    timed as a figure): the vault grows to the next count."""
    new = {page_rel(i): sized_page(i, size) for i in range(len(written), count)}
    since = a.ch.mark()
    write_files(a.folder, new)
    written.update(new)
    wait_taken_in(a, b, since, new, journal)
    took = [turn(a, b, journal, "A's round of the new pages"),
            turn(b, a, journal, "B's round of the new pages")]
    behind = catch_up(a, b, written, journal)
    if behind:
        print("  (growing the vault) " + behind)
    print("\nthe vault grown to %d pages: %d new pages, A's round %s, B's %s"
          % (count, len(new), describe(took[0]), describe(took[1])), flush=True)


def start_perf(out, leg, count, pid, freq, event=None):
    """`perf record` of the process `pid` from now on, into
    OUT-leg-COUNT.data: its processor time, or each `event` (a tracepoint
    such as syscalls:sys_enter_fsync) with the stack it came from."""
    import subprocess
    sampling = ["-e", event] if event else ["-F", str(freq)]
    perf = subprocess.Popen(["perf", "record"] + sampling + ["--call-graph", "dwarf,32768",
                             "-o", "%s-%s-%d.data" % (out, leg, count), "-p", str(pid)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1.0)
    return perf


def stop_perf(perf):
    import signal
    perf.send_signal(signal.SIGINT)
    perf.wait()


def start_strace(out, leg, device):
    """`strace -c -f` of the device's program from now on, its count of
    system calls (fsync and fdatasync among them) and their time into
    OUT-leg.txt once stopped."""
    import subprocess
    trace = subprocess.Popen(["strace", "-c", "-f", "-o", "%s-%s.txt" % (out, leg), "-p",
                              str(device.app.proc.pid)],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1.0)
    return trace


def start_strace_log(out, leg, device):
    """`strace -f -ff -y` of the device's program from now on: each
    thread's calls, with the files their descriptors name, into
    OUT-leg.TID, and the program's thread names into OUT-leg.threads, so
    that a thread's calls can be told from another's."""
    import subprocess
    pid = device.app.proc.pid
    with open("%s-%s.threads" % (out, leg), "w") as names:
        for tid in sorted(os.listdir("/proc/%d/task" % pid), key=int):
            try:
                with open("/proc/%d/task/%s/comm" % (pid, tid)) as comm:
                    names.write("%s %s" % (tid, comm.read()))
            except OSError:
                pass
    trace = subprocess.Popen(["strace", "-f", "-ff", "-y", "-o", "%s-%s" % (out, leg), "-p",
                              str(pid)],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1.0)
    return trace


def counted_outputs(opts, build):
    """The counting and journal options of a run with --before, for one of
    its two builds: each OUT gains the build's name ("OUT-before-push.txt",
    "OUT-this-push.txt"), so the second build's files do not replace the
    first's."""
    args = []
    for flag, out in (("--syscalls", opts.syscalls), ("--syscall-log", opts.syscall_log),
                      ("--journal", opts.journal)):
        if out:
            args += [flag, "%s-%s" % (out, build)]
    return args


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("nolvi")
    parser.add_argument("relay")
    parser.add_argument("--pages", default="1000",
                        help="changed pages, or a list of counts changed in turn (100,1000,10000)")
    parser.add_argument("--size", type=int, default=5000, help="bytes of a page")
    parser.add_argument("--before", help="another build's nolvi, measured first in the same run")
    parser.add_argument("--before-relay",
                        help="with --before, the other build's nolvi-relay (else this one)")
    parser.add_argument("--perf", metavar="OUT",
                        help="perf record each device's program over its timed rounds into "
                             "OUT-push-N.data and OUT-pull-N.data for each count N (the figures "
                             "then include perf)")
    parser.add_argument("--perf-relay", metavar="OUT",
                        help="perf record the relay over each device's timed rounds into "
                             "OUT-push-N.data and OUT-pull-N.data for each count N")
    parser.add_argument("--perf-freq", type=int, default=499,
                        help="samples a second for --perf and --perf-relay (fewer keep long "
                             "rounds' files small)")
    parser.add_argument("--perf-event", metavar="EVENT",
                        help="with --perf: record each EVENT (a tracepoint, e.g. "
                             "syscalls:sys_enter_fcntl) with its stack instead of processor time")
    parser.add_argument("--syscalls", metavar="OUT",
                        help="count each device's system calls over its timed rounds with "
                             "strace -c -f into OUT-push.txt and OUT-pull.txt (the figures then "
                             "include strace, which slows every call)")
    parser.add_argument("--syscall-log", metavar="OUT",
                        help="log each thread's system calls over each device's timed rounds, "
                             "with the files they touch, into OUT-push.TID and OUT-pull.TID "
                             "(thread names in OUT-push.threads and OUT-pull.threads)")
    parser.add_argument("--journal", metavar="OUT",
                        help="write the relay's journal entries of each device's timed rounds "
                             "(method, route, headers, the request's first 64 KiB) as JSON into "
                             "OUT-push-N.json and OUT-pull-N.json for each count N")
    opts = parser.parse_args()
    counts = [int(x) for x in opts.pages.split(",")]
    if opts.before:
        rest = ["--pages", opts.pages, "--size", str(opts.size)]
        compare_builds(__file__, opts.nolvi, opts.before,
                       [opts.relay] + rest + counted_outputs(opts, "this"),
                       r"^  ([AB] [\w ]+, \d+ pages): ([0-9.]+) (?:ms|MiB)",
                       [opts.before_relay or opts.relay] + rest + counted_outputs(opts, "before"))
        return

    use_builds(opts.nolvi, opts.relay)
    load_start = os.getloadavg()[0]
    scratch = tempfile.mkdtemp(prefix="nolvi-changed-pages-")
    server = BareServer()

    def write(folder):
        written = {page_rel(i): sized_page(i, opts.size) for i in range(counts[0])}
        write_files(folder, written)
        return written

    try:
        with synced_pair(write) as (relay, a, b, written, took):
            run(opts, counts, relay, server, scratch, a, b, written, took, load_start)
    finally:
        server.close()
        shutil.rmtree(scratch, ignore_errors=True)


def run(opts, counts, relay, server, scratch, a, b, written, took, load_start):
    journal = Journal(relay)
    for d, other in ((a, b), (b, a)):
        d.online(False)
        d.activate()
        fence(d, journal, [other] if other.fenced is not None else [])
    print("%d pages of about %d bytes; stores on disk (%s); load %.1f at the start"
          % (len(written), opts.size, tempfile.gettempdir(), load_start), flush=True)
    print("  set-up: %s" % ", ".join("%s %s" % (k, describe(v)) for k, v in took.items()))
    # Sync was turned on before the vault was opened, so opening it takes
    # every page's first version into its page history, and those wait to
    # be published. They belong to the set-up, not to any count's edits: a
    # round of each device, not timed, publishes them first.
    opened = [turn(a, b, journal, "A's round after opening"),
              turn(b, a, journal, "B's round after opening")]
    print("  after opening: A's round %s, B's %s" % (describe(opened[0]), describe(opened[1])),
          flush=True)
    table = []
    for edit, count in enumerate(counts, start=1):
        if count > len(written):
            grow(a, b, written, count, opts.size, journal)
        changed = {}
        for i in range(count):
            rel = page_rel(i)
            changed[rel] = sized_page(i, opts.size, edit)
        since = a.ch.mark()
        write_files(a.folder, changed)
        written.update(changed)
        wait_taken_in(a, b, since, changed, journal)

        row = {"pages": count, "bytes": sum(len(x) for x in changed.values())}
        for d, other, leg in ((a, b, "push"), (b, a, "pull")):
            what = "%s's %s of %d pages" % (d.name, leg, count)
            row[leg + " floor"] = floor(server, d.loc.data, scratch, changed)
            perfs = []
            if opts.perf:
                perfs.append(start_perf(opts.perf, leg, count, d.app.proc.pid, opts.perf_freq,
                                        opts.perf_event))
            if opts.perf_relay:
                perfs.append(start_perf(opts.perf_relay, leg, count, relay.proc.pid,
                                        opts.perf_freq))
            if opts.syscalls:
                perfs.append(start_strace(opts.syscalls, leg, d))
            if opts.syscall_log:
                perfs.append(start_strace_log(opts.syscall_log, leg, d))
            open_window(d, [other], journal, what)
            # The requests up to the round's end; those of rounds that
            # follow it on their own are left out.
            requests = []
            used = cpu_seconds(d.app.proc.pid)
            reset_peak_rss(d.app.proc.pid)
            relay_used = cpu_seconds(relay.proc.pid)
            watcher_used = thread_cpu_seconds(d.app.proc.pid, WATCHER_THREAD)
            worker_used = thread_cpu_seconds(d.app.proc.pid, WORKER_THREAD)
            def finished():
                requests.extend(journal.since())
                # Read as the round completes, so a round that follows it
                # (the 30 s schedule's, when it came due meanwhile) is left
                # out: the program's processor time over the round, which
                # a loaded machine stretches far less than the elapsed
                # time.
                row[leg + " cpu"] = cpu_seconds(d.app.proc.pid) - used
                row[leg + " relay cpu"] = cpu_seconds(relay.proc.pid) - relay_used
                # Part of the program's: what its file watcher did
                # meanwhile, which belongs to no round.
                row[leg + " watcher cpu"] = (thread_cpu_seconds(d.app.proc.pid, WATCHER_THREAD)
                                             - watcher_used)
                # The round's own work: the sync worker thread's.
                row[leg + " worker cpu"] = (thread_cpu_seconds(d.app.proc.pid, WORKER_THREAD)
                                            - worker_used)

            settled = time_round(d, finished)
            # What the rounds that followed it took of the sync thread.
            row[leg + " worker after"] = (thread_cpu_seconds(d.app.proc.pid, WORKER_THREAD)
                                          - worker_used - row[leg + " worker cpu"])
            first = close_window(d, [other], requests, what)
            row[leg + " after"] = fence(d, journal, [other])
            row[leg + " peak rss"] = peak_rss_mib(d.app.proc.pid)
            # The watcher goes on seeing the round's written pages after
            # the round's end: its whole share, up to its rest.
            wait_thread_idle(d.app.proc.pid, WATCHER_THREAD)
            row[leg + " watcher to rest"] = (thread_cpu_seconds(d.app.proc.pid, WATCHER_THREAD)
                                             - watcher_used)
            for perf in perfs:
                stop_perf(perf)
            print("  %s: the window's first relay request %s; %d requests to the round's end"
                  "%s" % (what, first, len(requests),
                          "; the fence waited out %d more rounds (%s)" % (
                              len(row[leg + " after"]), ", ".join(map(str, row[leg + " after"])))
                          if row[leg + " after"] else ""), flush=True)
            row[leg] = settled
            row[leg + " requests"] = requests
            if opts.journal:
                with open("%s-%s-%d.json" % (opts.journal, leg, count), "w") as f:
                    json.dump(requests, f)
        row["behind"] = catch_up(a, b, written, journal)
        row["load"] = os.getloadavg()[0]
        table.append(row)

        print("\n%d changed pages (%.1f MB), load %.1f after" % (
            count, row["bytes"] / 1e6, row["load"]))
        for leg, device in (("push", "A"), ("pull", "B")):
            settled = row[leg]
            total, post, rows = row[leg + " floor"]
            print("  %s %s, %d pages: %.1f ms (%s)" % (
                device, leg, count, settled.seconds * 1000, describe(settled)))
            print("  %s processor, %d pages: %.1f ms (the program's, over its %s round)" % (
                device, count, row[leg + " cpu"] * 1000, leg))
            print("  %s relay, %d pages: %.1f ms (the relay's processor over the %s round)" % (
                device, count, row[leg + " relay cpu"] * 1000, leg))
            print("  %s watcher, %d pages: %.1f ms (the program's file watcher thread over its "
                  "%s round, a part of its processor)" % (
                      device, count, row[leg + " watcher cpu"] * 1000, leg))
            print("  %s watcher to its rest, %d pages: %.1f ms (the program's file watcher "
                  "thread from the %s round's start until it rested after the round)" % (
                      device, count, row[leg + " watcher to rest"] * 1000, leg))
            print("  %s sync thread, %d pages: %.1f ms (the program's sync worker thread over "
                  "its %s round, a part of its processor)" % (
                      device, count, row[leg + " worker cpu"] * 1000, leg))
            if settled.more:
                print("    the %d rounds after it: %.1f ms of the sync thread, in no figure "
                      "(%s)" % (settled.more, row[leg + " worker after"] * 1000, settled.after))
            print("    floor: %.1f ms (curl post %.1f ms + one-transaction insert %.1f ms) "
                  "-> %.1fx the floor" % (total * 1000, post * 1000, rows * 1000,
                                          settled.seconds / total))
            print("  %s peak RSS, %d pages: %.1f MiB (the program's, over its %s round and "
                  "the rounds after it)" % (device, count, row[leg + " peak rss"], leg))
            requests = row[leg + " requests"]
            print("    relay requests: %d: %s" % (len(requests), routes(requests)), flush=True)
        if row["behind"]:
            print("  " + row["behind"], flush=True)

    print("\n| changed pages | A push | B pull | floor (before A / before B) | A / floor "
          "| B / floor | A a page | B a page | floor a page | requests A / B |")
    for row in table:
        n = row["pages"]
        push, pull = row["push"].seconds, row["pull"].seconds
        fa, fb = row["push floor"][0], row["pull floor"][0]
        print("| %d | %.2f s | %.2f s | %.0f / %.0f ms | %.1fx | %.1fx | %.2f ms | %.2f ms "
              "| %.3f ms | %d / %d |" % (
                  n, push, pull, fa * 1000, fb * 1000, push / fa, pull / fb,
                  push * 1000 / n, pull * 1000 / n, (fa + fb) * 500 / n,
                  len(row["push requests"]), len(row["pull requests"])))
    if len(table) > 1:
        first, last = table[0], table[-1]
        growth = last["pages"] / first["pages"]
        print("from %d to %d pages (x%.0f): A's push x%.1f, B's pull x%.1f, the floor x%.1f"
              % (first["pages"], last["pages"], growth,
                 last["push"].seconds / first["push"].seconds,
                 last["pull"].seconds / first["pull"].seconds,
                 (last["push floor"][0] + last["pull floor"][0])
                 / (first["push floor"][0] + first["pull floor"][0])))
    print("(load at the end %.1f)" % os.getloadavg()[0])


if __name__ == "__main__":
    main()
