#!/usr/bin/env python3
"""A vault's export package through the running program, `sync_export_vault`
with and without page history, against `tar czf` of the same folder timed
in the same run, the two taking turns.

The vault is `pages` pages of a real notes vault's mix (the first 4 KB of
each of bench/real_vault_program.py's pages), in nested folders; the
program has indexed it and recorded every page in history before the
first export. Reports the median of each and the ratio to tar's.

    python3 bench/transfer_program.py build/rel/client/nolvi [pages] [rounds]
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

HANG_GUARD = 1800


def write_vault(root, pages):
    from real_vault_program import page_text
    for i in range(pages):
        folder = os.path.join(root, "area%d" % (i % 7), "topic%d" % (i % 23))
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "Page %d.md" % i), "wb") as f:
            f.write(page_text(i, pages)[:4096])


def main():
    binary = os.path.abspath(sys.argv[1])
    pages = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    os.environ["NOLVI_BIN"] = binary
    import nolvi_harness
    nolvi_harness.BIN = binary
    from nolvi_harness import Locations, Nolvi

    loc = Locations()
    vault_id, vault = loc.register_vault()
    write_vault(vault, pages)
    size = sum(os.path.getsize(os.path.join(b, n)) for b, _, ns in os.walk(vault) for n in ns)
    out = tempfile.mkdtemp(prefix="nolvi-bench-transfer-", dir=loc.root)
    app = Nolvi(loc).start()
    times = {"history": [], "no history": [], "tar czf": []}
    try:
        def ok(cmd, args):
            r = app.call(cmd, args, timeout=HANG_GUARD)
            if r.returncode != 0:
                raise RuntimeError("%s: %s" % (cmd, r.stderr))
            return r.value

        ok("activate_vault", {"id": vault_id})
        ok("search", {"vaultId": vault_id, "query": "the"})  # the index and history made
        for n in range(rounds):
            for label, history in (("history", True), ("no history", False)):
                dest = os.path.join(out, "package-%d-%d" % (n, history))
                start = time.perf_counter()
                ok("sync_export_vault", {"vaultId": vault_id, "dest": dest,
                                         "includeHistory": history})
                times[label].append(time.perf_counter() - start)
                shutil.rmtree(dest)
                tarball = os.path.join(out, "vault.tar.gz")
                start = time.perf_counter()
                subprocess.run(["tar", "czf", tarball, "-C", os.path.dirname(vault),
                                os.path.basename(vault)], check=True, timeout=HANG_GUARD)
                times["tar czf"].append(time.perf_counter() - start)
                os.unlink(tarball)
    finally:
        app.stop()
        loc.cleanup()
    tar = statistics.median(times["tar czf"])
    print("%d pages, %.1f MB; %d rounds" % (pages, size / 1e6, rounds))
    for label in ("history", "no history"):
        m = statistics.median(times[label])
        print("sync_export_vault (%-10s) median %7.2f s | tar czf %6.2f s | %5.2fx"
              % (label, m, tar, m / tar))
    print("(load %.1f)" % os.getloadavg()[0])


if __name__ == "__main__":
    main()
