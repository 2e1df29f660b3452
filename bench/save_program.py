#!/usr/bin/env python3
"""Saving through the program: `save_document` over the command channel, as
the front end sends it, timed until its answer, against one fsync'd write of
the same bytes (a new file written and flushed to the device), timed in the
same run beside each save.

Pages of 100 KB and 4 MiB made of list items, sent as a list of byte values
and in base64; each save changes one line near the top. Then a typing
session: one word changed in a 100 KB page, 200 saves in a row. Reports the
median and 95th percentile of each, their ratio to the floor's, and the
processor time the program spent on a save (which a loaded machine does not
stretch as it stretches the wall clock). Beside them, the least an atomic
replace of the page costs (a new file written and flushed, moved over the
old one, the folder flushed), as a ratio to the same floor: the part of
each bound that no save which replaces its page can take less than.

    python3 bench/save_program.py build/rel/client/nolvi [saves] [--before OLD_NOLVI]
        [--in-process build/rel/bench/nolvi_client_bench]

With --before, every case runs first on the older executable (the same
machine, the same run), and its ratios stand beside the new ones (in the
byte list where the older one takes no base64). With
--in-process, the in-process save benchmarks (BM_SaveDocument*: the save
with its derived work on the lane, and with that work done before the
answer) run after them in the same run, and their figures are printed
beside, as ratios over the same kind of fsync'd write.
"""

import argparse
import base64
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from program_channel import Channel  # noqa: E402

HANG_GUARD = 600
# A call line as the front end writes it, without spaces.
COMPACT = (",", ":")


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


def typed(page, n):
    """One word in the middle of the page changed, as typing changes it."""
    mid = len(page) // 2
    word = b"w%07d" % n
    return page[:mid] + word + page[mid + len(word):]


def fnv(data):
    from nolvi_harness import fnv1a64
    return fnv1a64(data)


def write_new_flushed(path, data):
    """Writes `data` to a new file at `path` and flushes it to the device."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    try:
        os.write(fd, data)
        os.fsync(fd)
    finally:
        os.close(fd)


def fsynced_write(folder, n, data):
    """A new file written and flushed: the least a durable save costs."""
    path = os.path.join(folder, "floor-%d" % n)
    start = time.perf_counter()
    write_new_flushed(path, data)
    took = time.perf_counter() - start
    os.unlink(path)
    return took


def replaced_write(folder, n, data):
    """A new file written and flushed, moved over a page and the folder
    flushed: the least a save that replaces its page atomically costs."""
    temp = os.path.join(folder, "floor-%d.tmp" % n)
    start = time.perf_counter()
    write_new_flushed(temp, data)
    os.rename(temp, os.path.join(folder, "replaced"))
    dir_fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(dir_fd)
    finally:
        os.close(dir_fd)
    return time.perf_counter() - start


def cpu_seconds(pid):
    """User and system time the process has used so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def pct(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(len(xs) * p))]


def run(ch, pid, vault_id, vault, name, size, saves, form, edit):
    page = page_of(size)
    with open(os.path.join(vault, name), "wb") as f:
        f.write(page)
    hash_ = "%016x" % fnv(page)
    floor_dir = os.path.join(vault, "..", "floor")
    os.makedirs(floor_dir, exist_ok=True)
    prog, floor, replace, cpu = [], [], [], []
    for n in range(saves + 2):
        page = edit(page, n)
        contents = list(page) if form == "list" else base64.b64encode(page).decode()
        line = ch.line("save_document", {"vaultId": vault_id, "relPath": name, "contents": contents,
                                         "expectedHash": hash_, "cause": "edit"}, COMPACT)
        used = cpu_seconds(pid)
        start = time.perf_counter()
        ch.send(line)
        r = ch.reply()
        took = time.perf_counter() - start
        used = cpu_seconds(pid) - used
        if not r.get("ok"):
            raise RuntimeError("save failed: %s" % r)
        hash_ = r["value"]
        wrote = fsynced_write(floor_dir, n, page)
        moved = replaced_write(floor_dir, n, page)
        if n >= 2:  # the first saves pay for the vault's first reconcile
            prog.append(took * 1000)
            cpu.append(used * 1000)
            floor.append(wrote * 1000)
            replace.append(moved * 1000)
    return {"p50": statistics.median(prog), "p95": pct(prog, 0.95), "cpu": statistics.median(cpu),
            "f50": statistics.median(floor), "f95": pct(floor, 0.95),
            "r50": statistics.median(replace), "r95": pct(replace, 0.95)}


CASES = [
    # (label, file name, size, saves multiplier, form, edit)
    ("100 KB list", "page-100k-list.md", 100 * 1000, 2, "list", stamp),
    ("100 KB base64", "page-100k-b64.md", 100 * 1000, 2, "base64", stamp),
    ("4 MiB list", "page-4m-list.md", 4 * 1024 * 1024, 1, "list", stamp),
    ("4 MiB base64", "page-4m-b64.md", 4 * 1024 * 1024, 1, "base64", stamp),
    ("typing 100 KB", "typing.md", 100 * 1000, None, "base64", typed),
]


def takes_base64(ch, vault_id, vault):
    """Whether the program takes a page's bytes as a base64 string."""
    with open(os.path.join(vault, "probe.md"), "wb") as f:
        f.write(b"probe\n")
    ch.send(ch.line("save_document", {"vaultId": vault_id, "relPath": "probe.md",
                                      "contents": base64.b64encode(b"probed\n").decode(),
                                      "expectedHash": "%016x" % fnv(b"probe\n"), "cause": "edit"}, COMPACT))
    return bool(ch.reply().get("ok"))


def measure(binary, saves):
    os.environ["NOLVI_BIN"] = os.path.abspath(binary)
    import nolvi_harness
    nolvi_harness.BIN = os.environ["NOLVI_BIN"]
    from nolvi_harness import Locations, Nolvi

    loc = Locations()
    vault_id, vault = loc.register_vault()
    app = Nolvi(loc).start()
    out = {}
    try:
        ch = Channel(app.socket_path(), HANG_GUARD)
        base64_ok = takes_base64(ch, vault_id, vault)
        for label, name, size, times, form, edit in CASES:
            if form == "base64" and not base64_ok:
                if "typing" not in label:
                    continue
                form = "list"  # an older program that knows only the byte list
            count = 200 if times is None else saves * times
            out[label] = run(ch, app.proc.pid, vault_id, vault, name, size, count, form, edit)
    finally:
        app.stop()
        loc.cleanup()
    return out


def in_process(bench):
    """The in-process save benchmarks' counters, by benchmark name."""
    p = subprocess.run([bench, "--benchmark_filter=^BM_SaveDocument", "--benchmark_format=json"],
                       capture_output=True, text=True, timeout=HANG_GUARD * 4, check=True)
    return [(b["name"], b) for b in json.loads(p.stdout)["benchmarks"]]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("binary")
    parser.add_argument("saves", nargs="?", type=int, default=20)
    parser.add_argument("--before", help="an older nolvi, measured first in the same run")
    parser.add_argument("--in-process", help="the client benchmark executable, run after")
    opts = parser.parse_args()

    before = measure(opts.before, opts.saves) if opts.before else {}
    after = measure(opts.binary, opts.saves)
    for label, _, _, _, _, _ in CASES:
        m = after[label]
        text = ("%-14s save p50 %8.1f ms p95 %8.1f ms (CPU p50 %6.1f ms) | fsync'd write p50 %6.1f ms "
                "p95 %6.1f ms | p50 %5.1fx p95 %5.1fx"
                % (label, m["p50"], m["p95"], m["cpu"], m["f50"], m["f95"], m["p50"] / m["f50"],
                   m["p95"] / m["f95"]))
        # What an atomic replace alone costs beside the same floor: the part
        # of each bound that no save can take less than.
        text += " | atomic replace p50 %5.1fx p95 %5.1fx" % (m["r50"] / m["f50"], m["r95"] / m["f95"])
        # An older program that knows only the byte list is measured with it.
        old = before.get(label) or before.get(label.replace("base64", "list"))
        if old:
            text += " | before p50 %5.1fx p95 %5.1fx" % (old["p50"] / old["f50"], old["p95"] / old["f95"])
        print(text)
    if opts.in_process:
        for name, b in in_process(opts.in_process):
            print("%-44s p50 %8.2f ms p95 %8.2f ms | fsync'd write p50 %6.2f ms p95 %6.2f ms "
                  "| p50 %5.1fx p95 %5.1fx"
                  % (name.split("/")[0], b["p50_ms"], b["p95_ms"], b["floor_p50_ms"],
                     b["floor_p95_ms"], b["p50_ms"] / b["floor_p50_ms"],
                     b["p95_ms"] / b["floor_p95_ms"]))
    print("(load %.1f)" % os.getloadavg()[0])


if __name__ == "__main__":
    main()
