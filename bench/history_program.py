#!/usr/bin/env python3
"""Page history through the program: a bulk task edit, the save after it,
and the list of a long history, each over the command channel as the front
end sends it, timed until its answer.

- Bulk edit: one page of 3,000 task lines (about 120 KB, 168 KB once ticked, adopted by a first
  save), every row ticked in one `set_task_states_bulk`. Reported: its time,
  how much `history.db` grew, and that growth beside the bytes the edit
  changed (the lines it rewrote, summed over the rows) and beside the page's
  size.
- The saves after it: five one-line saves of the task page (the first and
  the median) against the same before the edit, and a one-line
  `save_document` of another page on the same data root against the same
  save before the edit (median of 10).
- history_list: a page saved 1,000 times (one line changed each time), the
  whole list read through `history_list` pages, against `git log` of a git
  repository holding the same 1,000 commits of the same page (median of 5).

    python3 bench/history_program.py build/rel/client/nolvi [--before OLD_NOLVI]

With --before, every case runs first on the older executable in the same
run, and its figures stand beside the new ones as ratios.
"""

import argparse
import base64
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

HANG_GUARD = 1800

ROWS = 3000
VERSIONS = 1000


def fnv(data):
    from nolvi_harness import fnv1a64
    return "%016x" % fnv1a64(data)


def task_page():
    return b"".join(b"- [ ] task %04d to tick with a few words\n" % i for i in range(ROWS))


def save(ch, vault_id, rel, data, expected):
    start = time.perf_counter()
    # Older programs take the page as a list of byte values only.
    h = ch.call("save_document", {"vaultId": vault_id, "relPath": rel, "contents": list(data),
                                  "expectedHash": expected, "cause": "edit"})
    return h, time.perf_counter() - start


def one_line_saves(ch, vault_id, vault, rel, count):
    page = b"".join(b"- line %d of a page saved often\n" % i for i in range(400))
    with open(os.path.join(vault, rel), "wb") as f:
        f.write(page)
    h = fnv(page)
    times = []
    for n in range(count + 2):
        page = (b"- saved %06d\n" % n) + page[len(b"- saved %06d\n" % n):]
        h, took = save(ch, vault_id, rel, page, h)
        if n >= 2:
            times.append(took * 1000)
    return statistics.median(times)


def task_page_saves(ch, vault_id, page, h, first):
    """Five saves of the task page, its first line changed each time: the
    page, its hash, the median save and the first save in ms."""
    times = []
    for n in range(5):
        page = (b"- [ ] task %04d to tick with a few words\n" % (first + n)) + page.split(b"\n", 1)[1]
        h, took = save(ch, vault_id, "tasks.md", page, h)
        times.append(took * 1000)
    return page, h, statistics.median(times), times[0]


def history_size(loc, vault_id):
    path = os.path.join(loc.data, vault_id, "history.db")
    return os.path.getsize(path) if os.path.exists(path) else 0


def start(binary):
    os.environ["NOLVI_BIN"] = os.path.abspath(binary)
    import nolvi_harness
    nolvi_harness.BIN = os.environ["NOLVI_BIN"]
    loc = nolvi_harness.Locations()
    vault_id, vault = loc.register_vault()
    app = nolvi_harness.Nolvi(loc).start()
    return loc, vault_id, vault, app


def bulk_case(binary):
    loc, vault_id, vault, app = start(binary)
    try:
        ch = Channel(app.socket_path(), HANG_GUARD)
        fresh_save = one_line_saves(ch, vault_id, vault, "fresh.md", 10)
        page = task_page()
        with open(os.path.join(vault, "tasks.md"), "wb") as f:
            f.write(page)
        h, _ = save(ch, vault_id, "tasks.md", page, fnv(page))
        app.settle()
        # The task page itself saved with one line changed, before and after.
        page, h, fresh_page, fresh_first = task_page_saves(ch, vault_id, page, h, 9000)
        app.settle()
        before = history_size(loc, vault_id)
        rows = [{"rel_path": "tasks.md", "seq": i, "from_state": "todo", "to_state": "done",
                 "expected_page_hash": h} for i in range(ROWS)]
        t = time.perf_counter()
        reply = ch.call("set_task_states_bulk", {"vaultId": vault_id, "changes": rows, "utcOffsetMinutes": 0})
        bulk = time.perf_counter() - t
        if reply["changed"] != ROWS:
            raise RuntimeError("the bulk edit changed %s rows" % reply["changed"])
        app.settle()
        grown = history_size(loc, vault_id) - before
        with open(os.path.join(vault, "tasks.md"), "rb") as f:
            after_page = f.read()
        old_lines, new_lines = page.split(b"\n"), after_page.split(b"\n")
        changed = sum(len(b) + 1 for a, b in zip(old_lines, new_lines) if a != b)
        _, _, next_page, next_first = task_page_saves(ch, vault_id, after_page, fnv(after_page), 9100)
        next_save = one_line_saves(ch, vault_id, vault, "next.md", 10)
        return {"bulk_s": bulk, "grown": grown, "changed": changed, "page": len(after_page),
                "fresh_ms": fresh_save, "next_ms": next_save, "fresh_page_ms": fresh_page,
                "next_page_ms": next_page, "fresh_first_ms": fresh_first, "next_first_ms": next_first}
    finally:
        app.stop()
        loc.cleanup()


def git_history(texts):
    """A git repository holding one commit per text of one page."""
    repo = tempfile.mkdtemp(prefix="nolvi-git-")
    env = dict(os.environ, GIT_AUTHOR_NAME="b", GIT_AUTHOR_EMAIL="b@b", GIT_COMMITTER_NAME="b",
               GIT_COMMITTER_EMAIL="b@b")
    subprocess.run(["git", "init", "-q", repo], check=True, env=env)
    # fast-import writes the 1,000 commits at once.
    stream = []
    for n, text in enumerate(texts):
        stream.append(b"commit refs/heads/main\ncommitter b <b@b> %d +0000\ndata 5\nsave\n" % (1700000000 + n))
        stream.append(b"M 100644 inline page.md\ndata %d\n%s\n" % (len(text), text))
    subprocess.run(["git", "fast-import", "--quiet"], cwd=repo, input=b"".join(stream), check=True, env=env)
    return repo


def list_case(binary):
    loc, vault_id, vault, app = start(binary)
    try:
        ch = Channel(app.socket_path(), HANG_GUARD)
        lines = [b"- line %d of a page with a long history\n" % i for i in range(300)]
        page = b"".join(lines)
        with open(os.path.join(vault, "long.md"), "wb") as f:
            f.write(page)
        h = fnv(page)
        texts = []
        for n in range(VERSIONS):
            lines[(n * 7) % len(lines)] = b"- version %06d\n" % n
            page = b"".join(lines)
            texts.append(page)
            h, _ = save(ch, vault_id, "long.md", page, h)
        app.settle()
        repo = git_history(texts)
        ours, theirs, count = [], [], 0
        for _ in range(5):
            t = time.perf_counter()
            rows, cursor = 0, None
            while True:
                args = {"vaultId": vault_id, "relPath": "long.md", "limit": 1000}
                if cursor:
                    args["cursor"] = cursor
                listing = ch.call("history_list", args)
                rows += len(listing["rows"])
                cursor = listing.get("next_cursor")
                if not cursor:
                    break
            ours.append((time.perf_counter() - t) * 1000)
            count = rows
            t = time.perf_counter()
            subprocess.run(["git", "log", "--format=%H %ct %an %s", "main", "--", "page.md"], cwd=repo,
                           check=True, stdout=subprocess.DEVNULL)
            theirs.append((time.perf_counter() - t) * 1000)
        shutil.rmtree(repo)
        return {"list_ms": statistics.median(ours), "git_ms": statistics.median(theirs), "rows": count}
    finally:
        app.stop()
        loc.cleanup()


def measure(binary):
    out = bulk_case(binary)
    print("  (%s: bulk %s)" % (binary, out), flush=True)
    out.update(list_case(binary))
    return out


def report(name, m, old):
    def beside(key, fmt):
        text = fmt % m[key]
        if old:
            text += " (before " + fmt % old[key] + ", %.2fx)" % (m[key] / old[key] if old[key] else 0)
        return text

    print("%s:" % name)
    print("  bulk edit of %d rows      %s" % (ROWS, beside("bulk_s", "%.2f s")))
    print("  history.db grew by        %s; %.1fx the %d bytes the rows changed, %.2fx the %d-byte page"
          % (beside("grown", "%d B"), m["grown"] / m["changed"], m["changed"], m["grown"] / m["page"], m["page"]))
    print("  next save after it        %s | on a fresh store %s | %.2fx"
          % (beside("next_ms", "%.1f ms"), beside("fresh_ms", "%.1f ms"), m["next_ms"] / m["fresh_ms"]))
    print("  the task page saved after %s | before the edit %s | %.2fx"
          % (beside("next_page_ms", "%.1f ms"), beside("fresh_page_ms", "%.1f ms"),
             m["next_page_ms"] / m["fresh_page_ms"]))
    print("  its first save after      %s | the first before the edit %s | %.2fx"
          % (beside("next_first_ms", "%.1f ms"), beside("fresh_first_ms", "%.1f ms"),
             m["next_first_ms"] / m["fresh_first_ms"]))
    print("  history_list of %d rows %s | git log %s | %.2fx"
          % (m["rows"], beside("list_ms", "%.1f ms"), beside("git_ms", "%.1f ms"), m["list_ms"] / m["git_ms"]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("binary")
    parser.add_argument("--before", help="an older nolvi, measured first in the same run")
    opts = parser.parse_args()
    print("(load before %s)" % open("/proc/loadavg").read().strip())
    before = measure(opts.before) if opts.before else None
    after = measure(opts.binary)
    if before:
        report("before", before, None)
    report("now", after, before)
    print("(load after %s)" % open("/proc/loadavg").read().strip())


if __name__ == "__main__":
    main()
