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
        build/rel/relay/nolvi-relay [--pages 1000] [--rounds 10] [--tmpfs] [--small] \\
        [--before OLD_NOLVI] [--perf OUT]

--before runs the same set-up and rounds with another build's `nolvi`
first, then with this one, in one run, and prints each device's idle
round beside the other build's as a ratio.

--tmpfs puts every folder (both sandboxes and the relay's store) under
/dev/shm; --small writes pages of about 1 KB (as bench/sync/round_bench.cpp
does) instead of the real-like mix of 8-48 KB (bench/real_vault_program.py).
--perf OUT records each device's program with `perf record --call-graph dwarf` over
--perf-rounds idle rounds of its own between the warm-up and the timed
rounds, into OUT-A.data and OUT-B.data.
A round that ends otherwise than completed (one that ran out of its 120 s
budget) is counted, with what the program logged about it.
"""

import argparse
import base64
import collections
import json
import os
import re
import shutil
import socket
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, ".."))

EMAIL = "idle-rounds@example.com"
PASSWORD = "a long enough password"
# How long a device's rounds stay quiet before it counts as settled.
QUIET = 3.0
# Hang guards only: many times what the set-up and a round take on a loaded
# machine.
SET_UP_GUARD = 3600
ROUND_GUARD = 600
# Set-up rounds that did not complete (one that ran out of its budget
# resumes on the next) are asked for again at most this often.
SET_UP_RETRIES = 5
# A route's ids (vault, root, page hex) folded, so requests group by kind.
IDS = re.compile(r"/[0-9a-f]{16,}")


def small_page(i):
    text = "# Page %d\n" % i
    for p in range(10):
        text += ("\nParagraph %d of page %d: a few words that make a note look like one, "
                 "with a [[link]] and a #tag.\n" % (p, i))
    return text.encode()


def write_pages(folder, pages, small):
    from real_vault_program import page_text
    written = {}
    for i in range(pages):
        rel = os.path.join("area%d" % (i % 7), "topic%d" % (i % 23), "Page %d.md" % i)
        data = small_page(i) if small else page_text(i, pages)
        os.makedirs(os.path.join(folder, os.path.dirname(rel)), exist_ok=True)
        with open(os.path.join(folder, rel), "wb") as f:
            f.write(data)
        written[rel] = data
    return written


def cpu_seconds(pid):
    """User and system time the process has used so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Channel:
    """One connection to a device's command channel. Every event the
    program pushes arrives on it too, between the replies."""

    def __init__(self, path):
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.s.connect(path)
        self.buf = b""
        self.next_id = 0

    def send(self, cmd, args):
        self.next_id += 1
        self.s.sendall(json.dumps({"id": self.next_id, "cmd": cmd, "args": args},
                                  separators=(",", ":")).encode() + b"\n")
        return self.next_id

    def line(self, deadline):
        """The next line, or None once `deadline` (monotonic) has passed."""
        while b"\n" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            self.s.settimeout(left)
            try:
                chunk = self.s.recv(1 << 20)
            except socket.timeout:
                return None
            if not chunk:
                raise RuntimeError("the program closed the connection")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return json.loads(line)

    def call(self, cmd, args):
        """Sends the call and waits for its reply (events meanwhile are
        dropped); the value."""
        sent = self.send(cmd, args)
        deadline = time.monotonic() + ROUND_GUARD
        while True:
            msg = self.line(deadline)
            if msg is None:
                raise RuntimeError("no reply to %s in time" % cmd)
            if msg.get("id") == sent:
                if not msg.get("ok"):
                    raise RuntimeError("%s failed: %s" % (cmd, msg))
                return msg.get("value")

    def drain(self):
        """Drops whatever already arrived."""
        while self.line(time.monotonic() + 0.01) is not None:
            pass


class Device:
    """One nolvi sandbox (as the two-device end-to-end test makes it) and
    the harness's listener of its events."""

    def __init__(self, name, origin):
        from nolvi_harness import Locations
        self.name = name
        self.loc = Locations()
        self.xdg = os.path.join(self.loc.root, "xdg")
        os.makedirs(self.xdg)
        self.origin = origin
        self.vault_id = None
        self.folder = None
        self.app = None
        self.events = None

    def write_config(self, vaults=()):
        self.loc.register_vaults(*vaults, extra='\n[sync]\nrelay_url = "%s"\n' % self.origin)

    def start(self):
        from nolvi_harness import Listener, Nolvi
        self.app = Nolvi(self.loc, env_extra={"XDG_DATA_HOME": self.xdg})
        self.app.start()
        self.events = Listener(self.app, seconds=4 * SET_UP_GUARD)

    def stop(self):
        if self.events is not None:
            self.events.stop()
        if self.app is not None:
            self.app.stop()
        self.loc.cleanup()

    def ok(self, command, args=None):
        r = self.app.call(command, args or {}, timeout=ROUND_GUARD)
        if r.returncode != 0:
            raise RuntimeError("%s on %s: %s" % (command, self.name, r.stderr))
        return r.value

    def completes(self):
        return [p for p in self.events.payloads("sync://complete")
                if p.get("local_id") == self.vault_id]

    def last_failure(self):
        """The program's last line about a failed round."""
        lines = [l for l in self.app.output().splitlines() if "sync round failed" in l]
        return lines[-1] if lines else "(nothing logged)"

    def settle(self, before):
        """Waits for the vault's next "sync://complete" after `before` of
        them, then until its rounds stay quiet for QUIET seconds; asks for
        another round while the last one did not complete (a round that ran
        out of its budget resumes on the next). The rounds it saw."""
        deadline = time.monotonic() + SET_UP_GUARD
        retries = 0
        while True:
            while len(self.completes()) <= before:
                if time.monotonic() > deadline:
                    raise RuntimeError("no round of %s ended:\n%s"
                                       % (self.name, self.app.output()[-4000:]))
                time.sleep(0.1)
            seen = len(self.completes())
            quiet_since = time.monotonic()
            while time.monotonic() - quiet_since < QUIET:
                time.sleep(0.1)
                if len(self.completes()) != seen:
                    seen = len(self.completes())
                    quiet_since = time.monotonic()
            last = self.completes()[-1]
            if last.get("outcome") == "completed":
                return seen
            print("%s: a set-up round ended %s: %s" % (self.name, last.get("outcome"),
                                                        self.last_failure()), file=sys.stderr)
            retries += 1
            if retries > SET_UP_RETRIES or time.monotonic() > deadline:
                raise RuntimeError("the rounds of %s never completed: %s\n%s"
                                   % (self.name, self.completes()[before:],
                                      self.app.output()[-4000:]))
            before = seen
            self.ok("sync_vault", {"vaultId": self.vault_id})


def set_up(relay, origin, pages, small):
    """Both devices signed in, A's vault of `pages` pages synced to B; the
    devices, the pages and the set-up's seconds."""
    from relay_harness import spool_mails

    took = {}
    a = Device("A", origin)
    b = None
    try:
        a.vault_id, a.folder = a.loc.register_vault(folder="notes", name="Notes")
        a.write_config([(a.vault_id, "Notes", "notes")])
        written = write_pages(a.folder, pages, small)
        a.start()
        r = a.ok("sync_register", {"email": EMAIL, "masterPassword": PASSWORD,
                                   "deviceName": "desk", "invitation": ""})
        if r.get("kind") != "pending-verification":
            raise RuntimeError("sync_register: %s" % r)
        (mail,) = [m for m in spool_mails(relay) if m[1].get("To") == "<%s>" % EMAIL]
        a.ok("sync_verify_address", {"email": EMAIL, "token": mail[1]["X-Nolvi-Code"],
                                     "masterPassword": PASSWORD})
        a.ok("sync_login", {"email": EMAIL, "masterPassword": PASSWORD, "deviceName": "desk"})
        a.ok("sync_acknowledge_recovery_kit")
        start = time.monotonic()
        a.ok("sync_enable_vault", {"vaultId": a.vault_id})
        a.settle(0)
        took["A's enable"] = time.monotonic() - start - QUIET

        b = Device("B", origin)
        b.write_config()
        b.start()
        b.ok("sync_login", {"email": EMAIL, "masterPassword": PASSWORD, "deviceName": "laptop"})
        listed = b.ok("sync_list_remote_vaults")["vaults"]
        if len(listed) != 1:
            raise RuntimeError("sync_list_remote_vaults: %s" % listed)
        b.folder = os.path.join(b.loc.root, "Notes from A")
        start = time.monotonic()
        entry = b.ok("sync_recover_vault", {"vaultHex": listed[0]["vault"], "destPath": b.folder,
                                            "freshCopy": False})
        b.vault_id = entry["id"]
        b.settle(0)
        took["B's recovery"] = time.monotonic() - start - QUIET
        for rel, data in written.items():
            with open(os.path.join(b.folder, rel), "rb") as f:
                if f.read() != data:
                    raise RuntimeError("B's %s differs from A's" % rel)
        return a, b, written, took
    except BaseException:
        for device in (b, a):
            if device is not None:
                device.stop()
        raise


class Journal:
    """The relay's request journal, read on from where it was last read."""

    def __init__(self, relay):
        self.relay = relay
        self.seq = 0
        self.skip()

    def skip(self):
        entries = self.relay.journal(self.seq)
        if entries:
            self.seq = entries[-1]["seq"]

    def since(self):
        entries = self.relay.journal(self.seq)
        if entries:
            self.seq = entries[-1]["seq"]
        return entries


def header(entry, name):
    for k, v in entry.get("headers", []):
        if k.lower() == name:
            return v
    return None


def route(entry):
    """The request's method and route; a sync exchange with its mode."""
    path = entry["target"].split("?")[0]
    text = "%s %s" % (entry["method"], IDS.sub("/{id}", path))
    if path.endswith("/sync") and entry.get("body_head"):
        try:
            mode = json.loads(base64.b64decode(entry["body_head"])).get("mode")
        except ValueError:
            mode = None
        if mode:
            text += " (%s)" % mode
    return text


def timed_call(ch, cmd, args):
    start = time.perf_counter()
    ch.call(cmd, args)
    return (time.perf_counter() - start) * 1000


def idle_round(device, ch, relay, journal):
    """One asked-for round of the device's vault, nothing changed anywhere:
    its wall time from the command to its "sync://complete", the program's
    and the relay's processor time meanwhile, the relay requests it made,
    and how many more rounds followed it unasked within QUIET seconds."""
    ch.drain()
    journal.skip()
    used = cpu_seconds(device.app.proc.pid)
    relay_used = cpu_seconds(relay.proc.pid)
    start = time.perf_counter()
    sent = ch.send("sync_vault", {"vaultId": device.vault_id})
    deadline = time.monotonic() + ROUND_GUARD
    answered = False
    while True:
        msg = ch.line(deadline)
        if msg is None:
            raise RuntimeError("no round of %s ended in time" % device.name)
        if msg.get("id") == sent:
            if not msg.get("ok"):
                raise RuntimeError("sync_vault on %s: %s" % (device.name, msg))
            answered = True
        elif (msg.get("event") == "sync://complete"
              and msg["payload"].get("local_id") == device.vault_id and answered):
            took = (time.perf_counter() - start) * 1000
            break
    used = cpu_seconds(device.app.proc.pid) - used
    relay_used = cpu_seconds(relay.proc.pid) - relay_used
    outcome = msg["payload"].get("outcome")
    failure = device.last_failure() if outcome != "completed" else None
    more = 0
    quiet = time.monotonic() + QUIET
    while (msg := ch.line(quiet)) is not None:
        if msg.get("event") == "sync://complete" and msg["payload"].get("local_id") == device.vault_id:
            more += 1
    own, other = split_by_device(journal.since())
    return {"ms": took, "cpu_ms": used * 1000, "relay_cpu_ms": relay_used * 1000,
            "requests": own, "other": other, "more": more, "outcome": outcome,
            "failure": failure}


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
                        help="idle rounds of each device before the timed ones")
    parser.add_argument("--tmpfs", action="store_true", help="every folder under /dev/shm")
    parser.add_argument("--small", action="store_true", help="pages of about 1 KB")
    parser.add_argument("--before", help="another build's nolvi, measured first in the same run")
    parser.add_argument("--perf", metavar="OUT",
                        help="perf record each device over idle rounds before the timed ones")
    parser.add_argument("--perf-rounds", type=int, default=3,
                        help="idle rounds of each device under perf")
    opts = parser.parse_args()
    if opts.before:
        return compare(opts)

    # The harnesses read the executables' paths when they are imported.
    os.environ["NOLVI_BIN"] = os.path.abspath(opts.nolvi)
    os.environ["NOLVI_RELAY_BIN"] = os.path.abspath(opts.relay)
    os.environ["NOLVI_SOURCE_DIR"] = os.path.join(HERE, "..", "..")
    from relay_harness import CHEAP_ARGON2, relay_with_config

    shm = tempfile.mkdtemp(prefix="nolvi-idle-round-", dir="/dev/shm") if opts.tmpfs else None
    if shm:
        tempfile.tempdir = shm
    load_start = os.getloadavg()
    relay = relay_with_config(CHEAP_ARGON2).start()
    try:
        origin = "http://127.0.0.1:%d" % relay.port
        a, b, written, took = set_up(relay, origin, opts.pages, opts.small)
        try:
            run(opts, relay, a, b, written, took, load_start)
        finally:
            b.stop()
            a.stop()
    finally:
        relay.__exit__(None, None, None)
        if shm:
            shutil.rmtree(shm, ignore_errors=True)


def compare(opts):
    """Both builds in turn, each in a child run of this program; the idle
    rounds' medians side by side."""
    import subprocess
    figures = {}
    for label, nolvi in (("before", opts.before), ("this build", opts.nolvi)):
        args = [sys.executable, os.path.abspath(__file__), nolvi, opts.relay,
                "--pages", str(opts.pages), "--rounds", str(opts.rounds),
                "--warm-up", str(opts.warm_up)]
        args += ["--tmpfs"] if opts.tmpfs else []
        args += ["--small"] if opts.small else []
        print("== %s: %s" % (label, nolvi), flush=True)
        out = subprocess.run(args, check=True, stdout=subprocess.PIPE, text=True).stdout
        sys.stdout.write(out)
        figures[label] = {m.group(1): float(m.group(2))
                          for m in re.finditer(r"^  (\w+) idle round: p50 ([0-9.]+) ms", out, re.M)}
    for device in sorted(figures["this build"]):
        before = figures["before"].get(device)
        after = figures["this build"][device]
        if before:
            print("%s idle round p50: %.1f ms, before %.1f ms -> %.3fx (%.1fx faster)"
                  % (device, after, before, after / before, before / after))


def profile(opts, relay, a, b, channels, journal):
    """`perf record` of each device's program over idle rounds of its own,
    after the warm-up and before the timed rounds (which run unprofiled):
    OUT-A.data and OUT-B.data."""
    import signal
    import subprocess
    for d in (a, b):
        out = "%s-%s.data" % (opts.perf, d.name)
        perf = subprocess.Popen(["perf", "record", "-F", "199", "--call-graph", "dwarf,32768", "-o", out,
                                 "-p", str(d.app.proc.pid)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1.0)
        took = [idle_round(d, channels[d.name], relay, journal)["ms"]
                for _ in range(opts.perf_rounds)]
        perf.send_signal(signal.SIGINT)
        perf.wait()
        print("  %s profiled over %d idle rounds (%s ms) -> %s"
              % (d.name, len(took), " ".join("%.0f" % x for x in took), out), flush=True)


def run(opts, relay, a, b, written, took, load_start):
    journal = Journal(relay)
    channels = {d.name: Channel(d.app.socket_path()) for d in (a, b)}
    first = {d.name: [] for d in (a, b)}
    for _ in range(opts.warm_up):
        for d in (a, b):
            first[d.name].append(idle_round(d, channels[d.name], relay, journal))

    if opts.perf:
        profile(opts, relay, a, b, channels, journal)

    rounds = {d.name: [] for d in (a, b)}
    health = {d.name: [] for d in (a, b)}
    status = {d.name: [] for d in (a, b)}
    loads = []
    for _ in range(opts.rounds):
        for d in (a, b):
            ch = channels[d.name]
            health[d.name].append(timed_call(ch, "sync_relay_health", {}))
            status[d.name].append(timed_call(ch, "sync_status", {"vaultId": d.vault_id}))
            rounds[d.name].append(idle_round(d, ch, relay, journal))
        loads.append(os.getloadavg()[0])

    total = sum(len(data) for data in written.values())
    print("%d pages (%.1f MB), stores %s, %d timed idle rounds of each device after %d each "
          "(load %.1f at the start, %.1f-%.1f while timing)"
          % (len(written), total / 1e6, "on tmpfs" if opts.tmpfs else "on disk", opts.rounds,
             opts.warm_up, load_start[0], min(loads), max(loads)))
    print("  set-up: %s" % ", ".join("%s %.1f s" % kv for kv in took.items()))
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
            print("    warm-up round: %.1f ms, %s, %d requests: %s" % (
                x["ms"], x["outcome"], len(x["requests"]), ", ".join(
                    "%s x%d" % kv for kv in sorted(collections.Counter(
                        route(e) for e in x["requests"]).items()))))
    print("(load at the end %.1f)" % os.getloadavg()[0])


if __name__ == "__main__":
    main()
