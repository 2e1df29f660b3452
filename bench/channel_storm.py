#!/usr/bin/env python3
"""Reply latency of a well-behaved command channel client while others
misbehave: none (the baseline), a flooding client, two clients holding long
unfinished lines, 64 connections that send only "{", 64 that trickle a byte
of a line every half second (the good client is a 65th and must take a
place from one of them), and all of them at once.
Also the resident memory of the process after each storm and after rounds
of 64 clients with long unfinished lines, which must not grow.

    python3 bench/channel_storm.py build/bench/client/nolvi [rounds]
"""

import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from channel_storm import (LOADS, GoodClient, Load, connect, good_round, prepare_vault,  # noqa: E402
                           rss_bytes, tricklers)

HANG_GUARD = 120


def mib(n):
    return "%.0f MiB" % (n / (1 << 20))


def long_line_round(path, clients=64, line_bytes=8 << 20):
    """Clients that each write an unfinished line of `line_bytes`, then leave."""
    held = []
    chunk = b"x" * (1 << 20)
    for _ in range(clients):
        try:
            s = connect(path)
            held.append(s)
            s.sendall(b'{"id":1,"cmd":"')
            for _ in range(line_bytes // len(chunk)):
                s.sendall(chunk)
        except OSError:
            pass
    time.sleep(0.5)
    for s in held:
        s.close()


def newcomer_seconds(path, tries=5):
    """The slowest first reply, from connecting on, of a new client."""
    worst = 0.0
    for _ in range(tries):
        started = time.monotonic()
        client = GoodClient(path, HANG_GUARD)
        try:
            reply, _ = client.call("get_app_version")
            assert reply["ok"], reply
        finally:
            client.close()
        worst = max(worst, time.monotonic() - started)
    return worst


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    os.environ["NOLVI_BIN"] = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    from nolvi_harness import Locations, Nolvi

    loc = Locations()
    vault_id, folder = loc.register_vault()
    prepare_vault(folder)
    app = Nolvi(loc).start()
    try:
        path = app.socket_path()
        pid = app.proc.pid
        good_round(path, vault_id, HANG_GUARD, calls=10)
        start = rss_bytes(pid)
        print("resident at start: %s" % mib(start))
        base = None
        print("%-12s %8s %8s %8s %8s %8s" % ("load", "replies", "p50 ms", "p95 ms", "max ms", "p95/base"))
        for name, make in [("none", lambda load: None)] + list(LOADS.items()):
            load = Load(path)
            try:
                make(load)
                time.sleep(1.5)
                lat = sorted(good_round(path, vault_id, HANG_GUARD, page_bytes=2 << 20))
            finally:
                load.stop()
            p50 = statistics.median(lat) * 1000
            p95 = lat[int(len(lat) * 0.95) - 1] * 1000
            base = base or p95
            print("%-12s %8d %8.1f %8.1f %8.1f %8.1fx" % (name, len(lat), p50, p95, lat[-1] * 1000, p95 / base))
            time.sleep(1)
            print("%-12s resident after: %s" % ("", mib(rss_bytes(pid))))
        base = newcomer_seconds(path)
        load = Load(path)
        try:
            tricklers(load)
            time.sleep(1.5)
            crowded = newcomer_seconds(path)
        finally:
            load.stop()
        print("a new client's first reply: %.1f ms alone, %.1f ms among 64 tricklers (%.1fx)" %
              (base * 1000, crowded * 1000, crowded / base))
        print("rounds of 64 clients with 8 MiB unfinished lines:")
        for i in range(rounds):
            long_line_round(path)
            time.sleep(1)
            print("  round %d: resident %s" % (i + 1, mib(rss_bytes(pid))))
    finally:
        app.stop()
        loc.cleanup()


if __name__ == "__main__":
    main()
