#!/usr/bin/env python3
"""The first index query on a fresh vault, through the running program: a
vault of synthetic pages (the ones bench/cache_db/synthetic_vault.hpp
writes: 50 blocks, 5 wikilinks and 2 tags a page, in 50 folders) that the
program has never indexed, and a `search` sent over the command channel.
Its reply waits for the vault's whole index to be built and every page to
be recorded in page history. Meanwhile a second client asks for the app's
version every 50 ms, as a front end keeps asking while a query runs; the
slowest of those answers says whether the program stayed answered.

Reports the first query's wall time, the program's processor time for it,
the adopted revisions history recorded, and the other client's slowest and
95th-percentile answer. Compare with the full rebuild of the same vault in
the same run (nolvi_cache_db_bench --benchmark_filter=FirstQuery).

    python3 bench/first_query_program.py build/bench/client/nolvi [pages ...]
"""

import os
import sqlite3
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from program_channel import Channel  # noqa: E402

HANG_GUARD = 1800
WORDS = ["plan", "review", "draft", "budget", "meeting", "notes", "design", "ship",
         "follow", "idea", "summary", "agenda", "client", "report", "weekly", "backlog"]
MASK = (1 << 64) - 1


class Lcg:
    def __init__(self, seed):
        self.state = seed & MASK

    def next(self):
        self.state = (self.state * 6364136223846793005 + 1442695040888963407) & MASK
        return (self.state >> 33) & 0xFFFFFFFF

    def below(self, n):
        return self.next() % n


def words(rng, n):
    return " ".join(WORDS[rng.below(len(WORDS))] for _ in range(n))


def page_text(i, pages):
    """Page i of a vault of `pages` pages, byte for byte as the C++
    generator writes it (its task line draws its numbers last first)."""
    rng = Lcg(i * 7919 + 1)
    out = ["# Page %d\n" % i]
    links = tags = depth = 0
    for b in range(1, 50):
        if b == 49:
            day = rng.below(10)
            month = 1 + rng.below(9)
            out.append("- [ ] %s \U0001F4C5 2025-0%d-1%d\n" % (words(rng, 4), month, day))
            continue
        if b % 16 == 1:
            out.append("## " + words(rng, 2) + "\n")
            depth = 0
            continue
        depth = rng.below(min(depth + 2, 3))
        line = "  " * depth + "- " + words(rng, 6)
        if links < 5 and b % 9 == 2:
            line += " [[Page %d]]" % rng.below(pages)
            links += 1
        elif tags < 2 and b % 13 == 5:
            line += " #" + WORDS[rng.below(len(WORDS))]
            tags += 1
        out.append(line + "\n")
    return "".join(out).encode()


def write_vault(root, pages, name="page-%d.md"):
    """The pages at "folder<i % 50>/<name % i>"."""
    for i in range(pages):
        folder = os.path.join(root, "folder%d" % (i % 50))
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, name % i), "wb") as f:
            f.write(page_text(i, pages))


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run(pages):
    from nolvi_harness import Locations, Nolvi

    loc = Locations()
    vault_id, vault = loc.register_vault()
    write_vault(vault, pages)
    app = Nolvi(loc).start()
    try:
        path = app.socket_path()
        query, other = Channel(path, HANG_GUARD), Channel(path, HANG_GUARD)
        waits = []
        done = threading.Event()

        def keep_asking():
            while not done.is_set():
                start = time.perf_counter()
                other.call("get_app_version", {})
                waits.append((time.perf_counter() - start) * 1000)
                done.wait(0.05)

        asker = threading.Thread(target=keep_asking)
        used = cpu_seconds(app.proc.pid)
        start = time.perf_counter()
        asker.start()
        reply = query.call("search", {"vaultId": vault_id, "query": "plan"})
        took = time.perf_counter() - start
        used = cpu_seconds(app.proc.pid) - used
        done.set()
        asker.join()
        store = sqlite3.connect(os.path.join(loc.data, vault_id, "history.db"))
        adopted = store.execute(
            "SELECT count(*) FROM history_records WHERE revision_kind = 'adopted'").fetchone()[0]
        store.close()
        waits.sort()
        print("%6d pages  first query %8.0f ms (program CPU %8.0f ms)  adopted %6d  hits %3d | "
              "other client: %4d answers, p95 %6.1f ms, slowest %7.1f ms  (load %.1f)"
              % (pages, took * 1000, used * 1000, adopted, len(reply["blocks"]), len(waits),
                 waits[min(len(waits) - 1, int(len(waits) * 0.95))], waits[-1], os.getloadavg()[0]))
    finally:
        app.stop()
        loc.cleanup()


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    import nolvi_harness
    nolvi_harness.BIN = os.environ["NOLVI_BIN"] = os.path.abspath(sys.argv[1])
    for pages in [int(a) for a in sys.argv[2:]] or [10000]:
        run(pages)


if __name__ == "__main__":
    main()
