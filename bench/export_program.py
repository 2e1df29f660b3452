#!/usr/bin/env python3
"""Exporting a page to HTML through the program (`export_preflight`, then
`export_note_html`, as the front end asks for it), against the `cmark-gfm`
command (scripts/bootstrap bench) rendering the same file to HTML, measured
side by side in the same run.

The pages are real-like notes (bench/real_vault_program.py's mix of prose,
headings, nested lists, tasks, code, tables, wikilinks, tags and links): one
page of 1 MB, one of 5 KB, and 700 pages exported one after another against
700 runs of the command. The export asks for no renderer of the front end
(no code highlighting, diagrams or maths), so no artifact exchange waits:
what is timed is the program's own work, the style sheet and fold script
included.

Time is the wall time of the calls against the command's run, and the
processor time the program's threads spent on them against the command's
(which a loaded machine or disk does not stretch as it stretches the wall
clock; the export also writes its file durably, the command to /dev/null).
The 700 exports are also set beside their floor: writing the same 700 files
again as the export writes each (a temporary file, flushed, renamed, its
folder flushed), which no durable export can undercut. Memory is the
program's peak resident set during the export above what it held before
(its peak is reset first, which needs root or the program's owner), against
the command's whole peak resident set (read by /usr/bin/time).

    python3 bench/export_program.py build/rel/client/nolvi [rounds]
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, HERE)

from program_channel import Channel  # noqa: E402

HANG_GUARD = 600
CMARK = ["cmark-gfm", "--to", "html", "-e", "table", "-e", "strikethrough", "-e", "tasklist",
         "-e", "autolink"]
OPTIONS = {"capabilities": ["images", "fold-state", "transclusions"], "options": [],
           "included_assets": []}


def status_kib(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def cpu_ns(pid):
    """Processor time all the program's threads have used so far."""
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass  # a thread that ended meanwhile
    return total


def reset_peak(pid):
    try:
        with open("/proc/%d/clear_refs" % pid, "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def export_only(ch, vault_id, rel, dest):
    """The reply of one export of `rel`, as the front end asks for it."""
    job = ch.call("export_preflight", {"vaultId": vault_id, "relPath": rel})["job"]
    return ch.call("export_note_html", {"vaultId": vault_id, "job": job, "dest": dest,
                                        "options": OPTIONS})


def export(ch, pid, vault_id, rel, dest):
    """Seconds and peak KiB above the start of one export of `rel`."""
    peak_ok = reset_peak(pid)
    before = status_kib(pid, "VmRSS")
    used = cpu_ns(pid)
    start = time.perf_counter()
    reply = export_only(ch, vault_id, rel, dest)
    took = time.perf_counter() - start
    used = (cpu_ns(pid) - used) / 1e9
    peak = status_kib(pid, "VmHWM") - before if peak_ok else float("nan")
    return took, peak, reply, used


def cmark(path, memory=False):
    """Seconds and processor seconds of one run of the command on `path`,
    and with `memory` its peak KiB, read by /usr/bin/time in a second run
    (a child forked from this process would count this process's own pages
    until it runs the command)."""
    start = time.perf_counter()
    p = subprocess.Popen(CMARK + [path], stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(p.pid, 0)
    took = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError("cmark-gfm failed on %s" % path)
    used = usage.ru_utime + usage.ru_stime
    if not memory:
        return took, 0, used
    with tempfile.NamedTemporaryFile("r") as peak:
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", peak.name] + CMARK + [path],
                       stdout=subprocess.DEVNULL, check=True, timeout=HANG_GUARD)
        return took, int(peak.read().split()[-1]), used


def durable_copies(paths):
    """Seconds to write each file's bytes again as the export writes its
    file: a new temporary file beside it, written, flushed, renamed over
    it, and its folder flushed. No program can write the same exports
    durably in less; the files are removed afterwards."""
    start = time.perf_counter()
    for n, path in enumerate(paths):
        with open(path, "rb") as f:
            data = f.read()
        folder = os.path.dirname(path)
        temp = os.path.join(folder, ".copy-%d" % n)
        fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
        try:
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view):]
            os.fsync(fd)
        finally:
            os.close(fd)
        os.rename(temp, path)
        dfd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        try:
            os.fsync(dfd)
        finally:
            os.close(dfd)
    took = time.perf_counter() - start
    for path in paths:
        os.unlink(path)
    return took


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    if shutil.which("cmark-gfm") is None:
        sys.exit("the cmark-gfm command is missing (scripts/bootstrap bench)")
    binary = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    os.environ["NOLVI_BIN"] = binary
    import nolvi_harness
    nolvi_harness.BIN = binary
    from nolvi_harness import Locations, Nolvi
    from real_vault_program import page_text

    loc = Locations()
    out = tempfile.mkdtemp(prefix="nolvi-export-bench-")
    try:
        vault_id, vault = loc.register_vault()
        big = b""
        i = 0
        while len(big) < 1000 * 1000:
            big += page_text(10000 + i, 700)
            i += 1
        small = page_text(20000, 700)
        small = small[:small.rfind(b"\n\n", 0, 5000) + 2]
        with open(os.path.join(vault, "Big.md"), "wb") as f:
            f.write(big)
        with open(os.path.join(vault, "Small.md"), "wb") as f:
            f.write(small)
        os.makedirs(os.path.join(vault, "many"))
        many = []
        for n in range(700):
            rel = "many/Page %d.md" % n
            with open(os.path.join(vault, rel), "wb") as f:
                f.write(page_text(n, 700))
            many.append(rel)
        app = Nolvi(loc).start()
        try:
            ch = Channel(app.socket_path(), HANG_GUARD)
            pid = app.proc.pid
            ch.call("search", {"vaultId": vault_id, "query": "the"})  # the first index, untimed
            rows = []
            for label, rel, size in (("1 MB page", "Big.md", len(big)),
                                     ("5 KB page", "Small.md", len(small))):
                ours, theirs, ours_kib, theirs_kib, ours_cpu, theirs_cpu = [], [], [], [], [], []
                html = 0
                for r in range(rounds + 1):
                    dest = os.path.join(out, "%s-%d.html" % (label.split()[0], r))
                    t, k, reply, u = export(ch, pid, vault_id, rel, dest)
                    c, ck, cu = cmark(os.path.join(vault, rel), True)
                    html = reply["bytes_written"]
                    degraded = len(reply["degradations"])
                    os.unlink(dest)
                    if r == 0:
                        continue  # the first run warms the file cache for both
                    ours.append(t)
                    theirs.append(c)
                    ours_kib.append(k)
                    theirs_kib.append(ck)
                    ours_cpu.append(u)
                    theirs_cpu.append(cu)
                rows.append((label, size, html, degraded, statistics.median(ours),
                             statistics.median(theirs), max(ours_kib), max(theirs_kib),
                             statistics.median(ours_cpu), statistics.median(theirs_cpu)))
            # 700 pages, each exported, against 700 runs of the command. The
            # loop measures nothing per export (reading every thread's
            # processor time and resetting the peak took a third of its wall
            # time, which the command's loop does not pay).
            many_degraded = 0
            dests = [os.path.join(out, "many-%d.html" % n) for n in range(len(many))]
            used = cpu_ns(pid)
            start = time.perf_counter()
            for rel, dest in zip(many, dests):
                reply = export_only(ch, vault_id, rel, dest)
                many_degraded += len(reply["degradations"])
            ours_many = time.perf_counter() - start
            ours_many_cpu = (cpu_ns(pid) - used) / 1e9
            floor_many = durable_copies(dests)
            start = time.perf_counter()
            theirs_many_cpu = 0
            for rel in many:
                theirs_many_cpu += cmark(os.path.join(vault, rel))[2]
            theirs_many = time.perf_counter() - start
        finally:
            app.stop()
        print("export_note_html against cmark-gfm --to html, %d rounds (load %.1f)"
              % (rounds, os.getloadavg()[0]))
        for label, size, html, degraded, t, c, k, ck, u, cu in rows:
            print("  %-9s (%7d bytes, HTML %8d, %4d degradations) export %7.1f ms  cmark %6.1f ms"
                  "  time %5.2fx | processor %7.1f ms  cmark %6.1f ms  %5.2fx"
                  " | peak +%6.1f MiB  cmark %5.1f MiB  memory %5.2fx"
                  % (label, size, html, degraded, t * 1000, c * 1000, t / c, u * 1000, cu * 1000,
                     u / cu, k / 1024, ck / 1024, k / ck))
        print("  700 pages (%d degradations): export %.2f s  cmark %.2f s  time %.2fx"
              " | processor %.2f s  cmark %.2f s  %.2fx"
              % (many_degraded, ours_many, theirs_many, ours_many / theirs_many, ours_many_cpu,
                 theirs_many_cpu, ours_many_cpu / theirs_many_cpu))
        # The export writes durably, the command to /dev/null: the floor is
        # what writing the same files with the same flushes alone takes.
        print("  700 pages, durable writes alone %.2f s: export %.2fx of them,"
              " %.2fx of cmark with them, %.2fx of cmark without them"
              % (floor_many, ours_many / floor_many, ours_many / (theirs_many + floor_many),
                 max(ours_many - floor_many, 0) / theirs_many))
    finally:
        loc.cleanup()
        shutil.rmtree(out, ignore_errors=True)


if __name__ == "__main__":
    main()
