#!/usr/bin/env python3
"""Searching through the program: `search` over the command channel on a
vault of list-item pages, timed three ways in one run, to show where the
time of a search from a shell goes:

- on one open connection, as the front end calls it (the program's part);
- through scripts/nolvi-call, one process a search, as a shell calls it
  (the program's part plus starting the caller);
- starting the interpreter alone, with nothing to do (what each
  nolvi-call run pays before it sends a byte), both as `python3` is found
  on the PATH (a version manager's wrapper may stand in front of it) and
  as the system's own.

Each is reported as p50 and p95 over the runs; the reply of a search is the
same every way (its hash is printed).

    python3 bench/search_program.py build/rel/client/nolvi [pages] [runs]
"""

import hashlib
import json
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, HERE)
CALL = os.path.join(HERE, "..", "scripts", "nolvi-call")

from program_channel import Channel  # noqa: E402

WORDS = ["plan", "review", "draft", "budget", "meeting", "notes", "design", "ship", "follow", "idea",
         "summary", "agenda", "client", "report", "weekly", "backlog", "project", "proposal", "alpha",
         "beta"]


def write_vault(root, pages):
    state = 1
    for i in range(pages):
        folder = os.path.join(root, "folder%d" % (i % 50))
        os.makedirs(folder, exist_ok=True)
        lines = ["# Page %d" % i]
        for b in range(49):
            words = []
            for _ in range(6):
                state = (state * 6364136223846793005 + 1442695040888963407) & 0xFFFFFFFFFFFFFFFF
                words.append(WORDS[(state >> 33) % len(WORDS)])
            lines.append(("## " if b % 16 == 0 else "- ") + " ".join(words[:2] if b % 16 == 0 else words))
        with open(os.path.join(folder, "page-%d.md" % i), "w") as f:
            f.write("\n".join(lines) + "\n")


def pct(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(len(xs) * p))]


def line(name, xs):
    return "%-40s p50 %8.2f ms  p95 %8.2f ms" % (name, pct(xs, 0.5), pct(xs, 0.95))


def timed(fn, runs):
    xs = []
    out = None
    for _ in range(runs):
        start = time.perf_counter()
        out = fn()
        xs.append((time.perf_counter() - start) * 1000)
    return xs, out


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    import nolvi_harness
    nolvi_harness.BIN = os.environ["NOLVI_BIN"] = os.path.abspath(sys.argv[1])
    pages = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 30
    from nolvi_harness import Locations, Nolvi

    loc = Locations()
    vault_id, vault = loc.register_vault()
    write_vault(vault, pages)
    app = Nolvi(loc).start()
    try:
        ch = Channel(app.socket_path())
        for query in ("proj", "alpha beta"):
            args = {"vaultId": vault_id, "query": query}
            ch.call("search", args)  # the vault's first query indexes it
            inside, value = timed(lambda: ch.call("search", args), runs)
            digest = hashlib.sha256(json.dumps(value, sort_keys=True).encode()).hexdigest()[:16]
            argv = [CALL, "search", json.dumps(args)]

            def through_call():
                proc = subprocess.run(argv, env=app.env, capture_output=True, text=True)
                if proc.returncode != 0:
                    raise RuntimeError(proc.stderr)
                return json.loads(proc.stdout)

            called, called_value = timed(through_call, max(5, runs // 3))
            same = hashlib.sha256(json.dumps(called_value, sort_keys=True).encode()).hexdigest()[:16]
            print("query %-12r blocks %d, reply %s (through nolvi-call %s)"
                  % (query, len(value["blocks"]), digest, same))
            print("  " + line("one connection", inside))
            print("  " + line("scripts/nolvi-call, a process a call", called))
        path_python = shutil.which("python3")
        for name, exe in (("python3 from PATH (%s)" % path_python, path_python),
                          ("/usr/bin/python3", "/usr/bin/python3")):
            if exe and os.path.exists(exe):
                xs, _ = timed(lambda: subprocess.run([exe, "-c", "pass"], env=app.env, check=True), 10)
                print("  " + line("start only: " + name, xs))
        print("  (load %.1f)" % os.getloadavg()[0])
    finally:
        app.stop()
        loc.cleanup()


if __name__ == "__main__":
    main()
