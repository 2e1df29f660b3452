"""Two devices of one account in sync through the real executables, for the
sync benchmarks of this folder: one `nolvi-relay serve` on loopback and two
`nolvi` sandboxes, each with its own NOLVI_DATA, NOLVI_STATE, NOLVI_CONFIG
and XDG_DATA_HOME, set up as the two-device end-to-end test sets them up
through scripts/nolvi-call (A registers, verifies its address with the
spool's code, signs in, acknowledges the kit and turns sync on for a vault
of pages; B signs in and recovers it into a folder of its own).

Each device keeps one connection to its command channel open (`Channel`),
read by a thread of its own, so every event the program pushes is kept
with the moment it arrived: a round is timed from the `sync_vault` call to
the vault's "sync://complete".

A device is made quiet by a fence, not by a silence: `fence` takes it
offline and waits until one of its rounds is skipped as offline, which the
worker (one thread, one round at a time) can only report once the round in
flight, if any, has ended; a round that ends otherwise may have set the
device online again, so the fence goes offline again and waits for the
next. A timed window (`open_window`, `close_window`) then checks the
evidence: no relay request and no round of any fenced device between the
fences and the window, the window's first relay request the device's own
sync exchange, and no request or round of the other device inside it; a
window that fails any of these ends the run.

Beside the rounds, the floors the benchmarks set them against, measured in
the same run on the same disk: bytes posted by `curl` to a bare loopback
HTTP server that reads and discards them (`BareServer`), and rows inserted
into SQLite in one transaction with the sync store's durability (journal
DELETE, synchronous FULL).

    from two_devices import synced_pair, time_round, use_builds, write_pages
    use_builds(nolvi, relay)                  # before the harnesses load
    with synced_pair(lambda folder: write_pages(folder, 1000, True)) as (relay, a, b, _, _):
        settled = time_round(a)               # a `sync_vault` until it settles
        print(settled.seconds, settled.rounds)
"""

import base64
import collections
import contextlib
import http.server
import json
import math
import os
import re
import signal
import socket
import sqlite3
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, ".."))

EMAIL = "two-devices@example.com"
PASSWORD = "a long enough password"
# How long after a completed round the rounds that follow it unasked are
# still counted as its own (`Settled.more`). Only a description: whether a
# device is quiet is proved by `fence`, never judged by a silence.
QUIET = 3.0
# Hang guards only: many times what the set-up and a round take on a loaded
# machine.
SET_UP_GUARD = 3600
ROUND_GUARD = 1800
# Rounds that did not complete, for another reason than their budget, are
# asked for again at most this often, each RETRY_PAUSE seconds after the
# round that failed.
RETRIES = 5
RETRY_PAUSE = 3.0
# A route's ids (vault, root, page hex) folded, so requests group by kind.
IDS = re.compile(r"/[0-9a-f]{16,}")
# What the program logs when a round runs out of its 120 s budget: the
# round stops there and the next one resumes from what it stored.
OUT_OF_BUDGET = "sync round exceeded its elapsed budget"


def use_builds(nolvi, relay):
    """Names the executables the harnesses start; before they are imported,
    since they read the paths at import."""
    os.environ["NOLVI_BIN"] = os.path.abspath(nolvi)
    os.environ["NOLVI_RELAY_BIN"] = os.path.abspath(relay)
    os.environ["NOLVI_SOURCE_DIR"] = os.path.join(HERE, "..", "..")


def start_relay():
    """A `nolvi-relay serve` on loopback with cheap password hashing; its
    origin is "http://127.0.0.1:<relay.port>"."""
    from relay_harness import CHEAP_ARGON2, relay_with_config
    return relay_with_config(CHEAP_ARGON2).start()


def stop_relay(relay):
    relay.__exit__(None, None, None)


# ---- Pages ----

def small_page(i):
    text = "# Page %d\n" % i
    for p in range(10):
        text += ("\nParagraph %d of page %d: a few words that make a note look like one, "
                 "with a [[link]] and a #tag.\n" % (p, i))
    return text.encode()


def page_rel(i):
    return os.path.join("area%d" % (i % 7), "topic%d" % (i % 23), "Page %d.md" % i)


def write_pages(folder, pages, small):
    """`pages` pages under `folder`: of about 1 KB (`small`) or the real-like
    mix of 8-48 KB; {vault-relative path: bytes}."""
    from real_vault_program import page_text
    written = {}
    for i in range(pages):
        written[page_rel(i)] = small_page(i) if small else page_text(i, pages)
    write_files(folder, written)
    return written


def write_files(folder, files):
    for rel, data in files.items():
        path = os.path.join(folder, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


def vault_files(folder):
    """Every file of a vault folder outside hidden folders: {rel: bytes}."""
    out = {}
    for d, dirs, files in os.walk(folder):
        dirs[:] = [x for x in dirs if not x.startswith(".")]
        for name in files:
            if name.startswith("."):
                continue
            path = os.path.join(d, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, folder)] = f.read()
    return out


def cpu_seconds(pid):
    """User and system time the process has used so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# The program's file watcher thread (its OS name): it takes outside edits
# into the index and page history, on its own beside the sync worker.
WATCHER_THREAD = "nolvi-watch"


def thread_cpu_seconds(pid, name):
    """User and system time the process's threads named `name` have used
    so far (0 when it has none)."""
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                stat = f.read()
        except FileNotFoundError:
            continue
        comm, fields = stat.split("(", 1)[1].rsplit(")", 1)
        if comm == name:
            fields = fields.split()
            total += int(fields[11]) + int(fields[12])
    return total / os.sysconf("SC_CLK_TCK")


def wait_thread_idle(pid, name, seconds=QUIET, guard=600):
    """Waits until the process's threads named `name` used no processor
    time for `seconds`: work that reports itself by events can fall silent
    for longer than a quiet spell while it still runs (the watcher taking
    10,000 edited pages into page history). Fails once `guard` seconds
    passed without such a rest."""
    deadline = time.monotonic() + guard
    used = thread_cpu_seconds(pid, name)
    while True:
        time.sleep(seconds)
        now = thread_cpu_seconds(pid, name)
        if now == used:
            return
        if time.monotonic() > deadline:
            raise RuntimeError("the %s thread was still busy after %d s" % (name, guard))
        used = now


def status_mib(pid, field):
    """A memory field of the process's /proc status (VmRSS, VmHWM ...) in
    MiB, or 0 when it has none."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    return 0.0


def peak_rss_mib(pid):
    """The most resident memory the process has held so far (VmHWM), or
    since `reset_peak_rss`, in MiB."""
    return status_mib(pid, "VmHWM")


def reset_peak_rss(pid):
    """Starts the process's peak resident size afresh from now on."""
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")


# ---- The command channel ----

class Channel:
    """One connection to a device's command channel. A thread reads it:
    replies are kept by id, events in arrival order with the monotonic
    moment each arrived."""

    def __init__(self, path):
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.s.connect(path)
        self.cv = threading.Condition()
        self.replies = {}
        self.events = []  # (arrived, event name, payload)
        self.closed = False
        self.next_id = 0
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        buf = b""
        while True:
            try:
                chunk = self.s.recv(1 << 20)
            except OSError:
                chunk = b""
            if not chunk:
                with self.cv:
                    self.closed = True
                    self.cv.notify_all()
                return
            arrived = time.monotonic()
            buf += chunk
            lines = buf.split(b"\n")
            buf = lines.pop()
            with self.cv:
                for line in lines:
                    msg = json.loads(line)
                    if "event" in msg:
                        self.events.append((arrived, msg["event"], msg.get("payload")))
                    else:
                        # Where the events stood when it came: what
                        # arrived after the reply.
                        msg["_events"] = len(self.events)
                        self.replies[msg.get("id")] = msg
                self.cv.notify_all()

    def close(self):
        try:
            self.s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.s.close()

    def send(self, cmd, args):
        with self.cv:
            self.next_id += 1
            sent = self.next_id
        self.s.sendall(json.dumps({"id": sent, "cmd": cmd, "args": args},
                                  separators=(",", ":")).encode() + b"\n")
        return sent

    def reply(self, sent, timeout=ROUND_GUARD):
        deadline = time.monotonic() + timeout
        with self.cv:
            while sent not in self.replies:
                left = deadline - time.monotonic()
                if self.closed or left <= 0:
                    raise RuntimeError("no reply to call %d" % sent)
                self.cv.wait(left)
            return self.replies.pop(sent)

    def call(self, cmd, args):
        """Sends the call and waits for its reply; the value."""
        msg = self.reply(self.send(cmd, args))
        if not msg.get("ok"):
            raise RuntimeError("%s failed: %s" % (cmd, msg))
        return msg.get("value")

    def mark(self):
        """Where the events seen so far end."""
        with self.cv:
            return len(self.events)

    def wait_event(self, since, match, deadline):
        """The first event at or after index `since` that `match(name,
        payload)` accepts, as (index, arrived, payload); None once the
        monotonic `deadline` passed."""
        with self.cv:
            i = since
            while True:
                while i < len(self.events):
                    arrived, name, payload = self.events[i]
                    if match(name, payload):
                        return i, arrived, payload
                    i += 1
                left = deadline - time.monotonic()
                if left <= 0 or self.closed:
                    return None
                self.cv.wait(left)


class Device:
    """One nolvi sandbox (as the two-device end-to-end test makes it) and
    its open channel."""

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
        self.ch = None
        self.logs = []  # the output of runs that ended by a kill
        # The vault is open in the window: the scheduler then runs its round
        # every 30 s, which is what lets `fence` see a round skipped.
        self.active = False
        # The event index from which the device is proved quiet (`fence`),
        # None while it is not.
        self.fenced = None
        # The access tokens its own relay requests carried.
        self.tokens = set()
        # A's events and the relay's journal once its enable settled (its
        # index, the journal's last seq).
        self.settled_at = None

    def write_config(self, vaults=()):
        self.loc.register_vaults(*vaults, extra='\n[sync]\nrelay_url = "%s"\n' % self.origin)

    def start(self):
        from nolvi_harness import Nolvi
        self.app = Nolvi(self.loc, env_extra={"XDG_DATA_HOME": self.xdg})
        self.app.start()
        self.ch = Channel(self.app.socket_path())

    def kill(self):
        """kill -9: the process ends wherever it is."""
        self.ch.close()
        self.app.proc.send_signal(signal.SIGKILL)
        self.app.proc.wait()
        self.logs.append(self.app.output())
        self.app.stop()
        self.app = None

    def stop(self):
        if self.ch is not None:
            self.ch.close()
        if self.app is not None:
            self.app.stop()
        self.loc.cleanup()

    def ok(self, command, args=None):
        """A call through scripts/nolvi-call, as a user makes it."""
        r = self.app.call(command, args or {}, timeout=ROUND_GUARD)
        if r.returncode != 0:
            raise RuntimeError("%s on %s: %s" % (command, self.name, r.stderr))
        return r.value

    def activate(self):
        """The vault opened in the window, as a user has it while working:
        the program watches its folder for other programs' edits."""
        self.ok("activate_vault", {"id": self.vault_id})
        self.active = True

    def online(self, yes):
        """The front end's network signal: offline, every round of this
        device that starts afterwards is skipped and nothing is asked of the
        relay; a round already running goes on (`fence` waits for it).
        Online, the device is no longer fenced."""
        if yes:
            self.fenced = None
        self.ok("sync_set_reachability", {"online": yes})

    def last_failure(self):
        """The program's last line about a failed round."""
        lines = [l for l in self.app.output().splitlines()
                 if "sync round failed" in l or OUT_OF_BUDGET in l]
        return lines[-1] if lines else "(nothing logged)"

    def out_of_budget(self):
        return self.app.output().count(OUT_OF_BUDGET)

    def is_complete(self, name, payload):
        return name == "sync://complete" and payload.get("local_id") == self.vault_id

    def is_round_event(self, name, payload):
        return (self.is_complete(name, payload)
                or (name == "sync://progress" and payload.get("vault_id") == self.vault_id))

    def is_run_round_event(self, name, payload):
        """An event of a round that ran: any round event but a skip."""
        return self.is_round_event(name, payload) and not is_skip(name, payload)


def is_skip(name, payload):
    """A round that the offline gate stopped before it began."""
    return name == "sync://complete" and payload.get("outcome") == {"skipped": "offline"}


# The scheduler's own round of the open vault, every 30 s of its clock
# whatever rounds ran meanwhile (kActiveVaultPeriod): one that comes due
# while a timed round runs follows it at once, and is counted in `more`.
SCHEDULE = 30.0
# How far two skipped rounds may stray from SCHEDULE apart and still be
# read as two of the schedule's (each is the event's arrival, a few
# milliseconds after the round was taken).
SCHEDULE_SLACK = 0.5

# `after`: what the rounds counted in `more` were, as `following_rounds`
# tells them (None when there were none).
Settled = collections.namedtuple("Settled", "seconds rounds out_of_budget more outcomes after",
                                 defaults=(None,))


def schedule_phase(skips):
    """When the device's 30 s schedule last fired, from the arrival times
    of its rounds skipped as offline (in order): the later of the last two
    skips SCHEDULE apart. Skips of rounds asked for (a watcher's request
    while offline) fall anywhere between; without two skips of the
    schedule's, None."""
    for later, earlier in zip(reversed(skips), reversed(skips[:-1])):
        if abs(later - earlier - SCHEDULE) <= SCHEDULE_SLACK:
            return later
    return None


def following_rounds(phase, start, first_after, more):
    """What the `more` rounds that followed a timed round were: the first
    is the schedule's own when, by its `phase` (`schedule_phase`), the
    schedule came due between the timed round's `start` and that round's
    first event (`first_after`); any other was asked for by the program (a
    watcher's change, a round that asked for another). A description, or
    None when no round followed."""
    if not more:
        return None
    if phase is None:
        return "the 30 s schedule's phase unknown"
    due = phase + SCHEDULE * max(0, math.ceil((start - phase) / SCHEDULE))
    if due > first_after + SCHEDULE_SLACK:
        return "none the 30 s schedule's: asked for by the program"
    text = "the 30 s schedule's, due %.2f s after the timed round began" % (due - start)
    if more > 1:
        text += "; %d more asked for by the program" % (more - 1)
    return text


def settle(device, since, start, on_finished=None):
    """Waits for the device's rounds from event index `since` (the moment
    `start`, monotonic) until one completes. A round that ends otherwise
    (one that ran out of its 120 s budget ends so, and the next resumes
    from what it stored) is followed by the next, asked for (`sync_vault`)
    at once, or RETRY_PAUSE seconds later after a round that failed: a
    round that had already begun on its own by then runs first, and the one
    asked for follows it. Afterwards the rounds that follow the
    completed one unasked within QUIET seconds are counted (a description
    only: `fence` proves the device quiet). The seconds from `start` to the
    "sync://complete" of the round that completed (twice: the waits
    between rounds are no longer the bench's own; the pauses after failed
    rounds are in it, since a round may have begun on its own meanwhile),
    the rounds to it, how many ran out of their budget, the rounds counted
    after it, every outcome, and what the rounds after it were
    (`following_rounds`)."""
    deadline = time.monotonic() + SET_UP_GUARD
    ch = device.ch
    outcomes = []
    failed = 0
    first_seen = budget_seen = device.out_of_budget()
    at = since
    while True:
        got = ch.wait_event(at, device.is_complete, deadline)
        if got is None:
            raise RuntimeError("no round of %s ended in time:\n%s"
                               % (device.name, device.app.output()[-4000:]))
        at, arrived, payload = got
        at += 1
        outcome = payload.get("outcome")
        outcomes.append(outcome)
        if outcome == "completed":
            finished = arrived
            if on_finished:
                on_finished()
            break
        print("%s: a round ended %s: %s" % (device.name, outcome, device.last_failure()),
              file=sys.stderr)
        if is_skip("sync://complete", payload):
            raise RuntimeError("a round of %s was skipped as offline while it was timed"
                               % device.name)
        # A round that ran out of its budget stored what it did: the next
        # goes on from there, however many it takes (the guard bounds them).
        ran_out = device.out_of_budget() > budget_seen
        budget_seen = device.out_of_budget()
        failed += 0 if ran_out else 1
        if failed > RETRIES:
            raise RuntimeError("the rounds of %s never completed: %s\n%s"
                               % (device.name, outcomes, device.app.output()[-4000:]))
        if not ran_out:
            # A failure that passes (a relay error, a skip that ends at
            # once) is given time to pass, so the retries are not all spent
            # within a second.
            time.sleep(RETRY_PAUSE)
        ch.call("sync_vault", {"vaultId": device.vault_id})
    rounds = len(outcomes)
    quiet_from = time.monotonic()
    first_after = None
    while True:
        got = ch.wait_event(at, device.is_round_event, quiet_from + QUIET)
        if got is None:
            break
        at = got[0] + 1
        if first_after is None:
            first_after = got[1]
        if ch.events[got[0]][1] == "sync://complete":
            outcomes.append(got[2].get("outcome"))
        quiet_from = time.monotonic()
    more = len(outcomes) - rounds
    # A round that ran moves the schedule (a firing that came due while it
    # ran is taken at its end): only the skips since the last one tell it.
    skips = []
    with ch.cv:
        for arrived, name, payload in ch.events[:since]:
            if device.is_complete(name, payload):
                skips = skips + [arrived] if is_skip(name, payload) else []
    return Settled(finished - start, rounds, device.out_of_budget() - first_seen, more, outcomes,
                   following_rounds(schedule_phase(skips), start, first_after, more))


def time_round(device, on_finished=None):
    """One asked-for round of the device's vault (with the rounds that
    resume it): `settle` from the `sync_vault` call."""
    since = device.ch.mark()
    start = time.monotonic()
    device.ch.call("sync_vault", {"vaultId": device.vault_id})
    return settle(device, since, start, on_finished)


def quiet(device, seconds=QUIET):
    """Waits until the device pushed no event for `seconds`: for work that
    reports itself by events (the watcher's), never for rounds (`fence`)."""
    at = device.ch.mark()
    while True:
        got = device.ch.wait_event(at, lambda n, p: True, time.monotonic() + seconds)
        if got is None:
            return
        at = got[0] + 1


# ---- Fences and timed windows ----

def fence(device, journal=None, others=()):
    """Takes the device offline and waits for proof that no round of it
    runs: a round of its vault skipped as offline after the device went
    offline. The sync worker runs one round at a time, so it reports that
    skip only once the round in flight (if any) has ended, and every round
    after it is skipped as well while the device stays offline. A round
    that ends otherwise first was in flight; one that succeeded has set the
    device online again, so the fence goes offline again and waits for the
    next. The vault must be active: its scheduled round every 30 s is
    skipped then, so a skip comes within that even when no round was due.
    With the relay's `journal`, what came in until the proof is read, so
    that a window opened later sees only what followed it; a request of one
    of the `others` devices among it fails the fence (they are to be quiet
    already). A round skipped for another reason (an expired session, which
    is checked before the offline gate, would keep the skip from ever
    coming) fails the fence at once. The rounds that ran out in the
    meantime: their outcomes."""
    if not device.active:
        raise RuntimeError("%s's vault is not active: no scheduled round would show the skip"
                           % device.name)
    ch = device.ch
    deadline = time.monotonic() + SET_UP_GUARD
    waited_out = []
    while True:
        msg = ch.reply(ch.send("sync_set_reachability", {"online": False}))
        if not msg.get("ok"):
            raise RuntimeError("sync_set_reachability on %s: %s" % (device.name, msg))
        # The events after the reply on the same connection were sent after
        # the device went offline.
        got = ch.wait_event(msg["_events"], device.is_complete, deadline)
        if got is None:
            raise RuntimeError("no round of %s ended or was skipped in time:\n%s"
                               % (device.name, device.app.output()[-4000:]))
        outcome = got[2].get("outcome")
        if is_skip("sync://complete", got[2]):
            device.fenced = got[0] + 1
            if journal is not None:
                foreign = [e for e in journal.since() for d in others
                           if header(e, "authorization") in d.tokens]
                if foreign:
                    raise RuntimeError("%s's fence: %d relay requests of another device came "
                                       "meanwhile (the first #%d %s)"
                                       % (device.name, len(foreign), foreign[0]["seq"],
                                          route(foreign[0])))
            return waited_out
        # A round skipped otherwise never reaches the offline check (an
        # expired session is checked before it), or its vault is held back
        # from every round: no timed round could run on it either.
        if isinstance(outcome, dict) and "skipped" in outcome:
            raise RuntimeError("%s's fence: a round was skipped as %s, not offline:\n%s"
                               % (device.name, outcome["skipped"], device.app.output()[-4000:]))
        waited_out.append(outcome)


def unfenced_rounds(device, since=None):
    """The events of rounds that ran on the device since its fence (or
    since event index `since`)."""
    if since is None:
        since = device.fenced
    if since is None:
        raise RuntimeError("%s was never fenced" % device.name)
    with device.ch.cv:
        return [e for e in device.ch.events[since:] if device.is_run_round_event(e[1], e[2])]


def open_window(device, others, journal, what):
    """Opens a timed window for the device's round: every device must be
    fenced and have run no round since, and the relay must have had no
    request since the fences; then the device goes online. Fails loudly
    otherwise: a round that began before the window would be timed."""
    for d in [device] + list(others):
        ran = unfenced_rounds(d)
        if ran:
            raise RuntimeError("%s: %s ran a round after its fence (%s)"
                               % (what, d.name, ran[0][1]))
    early = journal.since()
    if early:
        raise RuntimeError("%s: %d relay requests came after the fences, before the window: %s"
                           % (what, len(early), routes(early)))
    device.online(True)


def close_window(device, others, requests, what, marks=None):
    """Checks the requests of the device's timed window (from its opening
    to the end of its round): the first must be the device's own sync
    exchange (after the refreshes of an expired session, if any), and none
    may carry another device's token, nor may another
    device have run a round meanwhile (since its fence, or since the event
    index `marks` gives for its name). Learns the device's tokens; the
    first request's description."""
    if not requests:
        raise RuntimeError("%s: the round asked nothing of the relay" % what)
    foreign = [e for e in requests for d in others if header(e, "authorization") in d.tokens]
    if foreign:
        raise RuntimeError("%s: %d requests of the other device fell in the window (the first "
                           "#%d %s)" % (what, len(foreign), foreign[0]["seq"], route(foreign[0])))
    for d in others:
        ran = unfenced_rounds(d, marks[d.name] if marks else None)
        if ran:
            raise RuntimeError("%s: %s ran a round inside the window" % (what, d.name))
    # A session that expired is refreshed before the round's first
    # exchange: the refresh opens the round then.
    refreshed = 0
    while refreshed < len(requests) - 1 and is_refresh(requests[refreshed]):
        refreshed += 1
    first = requests[refreshed]
    if not (first["method"] == "POST" and first["target"].split("?")[0].endswith("/sync")
            and header(first, "authorization")):
        raise RuntimeError("%s: the window's first relay request is not the device's sync "
                           "exchange but #%d %s" % (what, first["seq"], route(first)))
    device.tokens |= tokens(requests)
    return "#%d %s, %s's own%s" % (first["seq"], route(first), device.name,
                                   " (after %d session refreshes)" % refreshed if refreshed else "")


def is_refresh(entry):
    return entry["method"] == "POST" and entry["target"].split("?")[0] == "/auth/refresh"


# ---- Set-up ----

def sign_up(relay, a):
    """A registers, verifies its address with the code the relay's spool
    holds, signs in and acknowledges its recovery kit."""
    from relay_harness import spool_mails
    r = a.ok("sync_register", {"email": EMAIL, "masterPassword": PASSWORD,
                               "deviceName": "desk", "invitation": ""})
    if r.get("kind") != "pending-verification":
        raise RuntimeError("sync_register: %s" % r)
    (mail,) = [m for m in spool_mails(relay) if m[1].get("To") == "<%s>" % EMAIL]
    a.ok("sync_verify_address", {"email": EMAIL, "token": mail[1]["X-Nolvi-Code"],
                                 "masterPassword": PASSWORD})
    a.ok("sync_login", {"email": EMAIL, "masterPassword": PASSWORD, "deviceName": "desk"})
    a.ok("sync_acknowledge_recovery_kit")


def set_up(relay, origin, write, before_enable=None, before_recovery=None):
    """Both devices signed in, A's vault (the pages `write(folder)` writes,
    returning {rel: bytes}) synced to B, B holding every page byte for
    byte; the devices, the pages and the set-up's steps ({step: Settled}).
    `before_enable(a, relay)` runs once A is signed in, `before_recovery(a,
    b, relay)` once B is."""
    took = {}
    a = Device("A", origin)
    b = None
    try:
        a.vault_id, a.folder = a.loc.register_vault(folder="notes", name="Notes")
        a.write_config([(a.vault_id, "Notes", "notes")])
        written = write(a.folder)
        a.start()
        sign_up(relay, a)
        if before_enable:
            before_enable(a, relay)
        since, start = a.ch.mark(), time.monotonic()
        a.ok("sync_enable_vault", {"vaultId": a.vault_id})
        took["A's enable"] = settle(a, since, start)
        # Every request so far is A's: B is not signed in yet.
        entries = relay.journal(0)
        a.tokens = tokens(entries)
        seen = entries[-1]["seq"]
        # From here A should be quiet: where its events and the relay's
        # journal stood (`a_quiet_since`).
        a.settled_at = (a.ch.mark(), seen)

        b = Device("B", origin)
        b.write_config()
        b.start()
        b.ok("sync_login", {"email": EMAIL, "masterPassword": PASSWORD, "deviceName": "laptop"})
        listed = b.ok("sync_list_remote_vaults")["vaults"]
        if len(listed) != 1:
            raise RuntimeError("sync_list_remote_vaults: %s" % listed)
        b.folder = os.path.join(b.loc.root, "Notes from A")
        if before_recovery:
            before_recovery(a, b, relay)
        since, start = b.ch.mark(), time.monotonic()
        # The vault's id is known from the answer only: every event from
        # `since` is looked at again once it is.
        entry = b.ok("sync_recover_vault", {"vaultHex": listed[0]["vault"],
                                            "destPath": b.folder, "freshCopy": False})
        b.vault_id = entry["id"]
        took["B's recovery"] = settle(b, since, start)
        b.tokens = tokens(relay.journal(seen)) - a.tokens
        check_same(written, b.folder, "B")
        return a, b, written, took
    except BaseException:
        for device in (b, a):
            if device is not None:
                device.stop()
        raise


@contextlib.contextmanager
def synced_pair(write, before_enable=None, before_recovery=None):
    """A relay on loopback and both devices set up by `set_up`, stopped
    when the block ends; yields (relay, a, b, written, took)."""
    relay = start_relay()
    try:
        origin = "http://127.0.0.1:%d" % relay.port
        a, b, written, took = set_up(relay, origin, write, before_enable, before_recovery)
        try:
            yield relay, a, b, written, took
        finally:
            b.stop()
            a.stop()
    finally:
        stop_relay(relay)


def a_quiet_since(relay, a):
    """What A did after its enable settled: its rounds that ran, its relay
    requests; a figure of B's taken meanwhile is B's own only when both
    are empty."""
    at, seen = a.settled_at
    with a.ch.cv:
        ran = [e for e in a.ch.events[at:] if a.is_run_round_event(e[1], e[2])]
    asked = [e for e in relay.journal(seen) if header(e, "authorization") in a.tokens]
    return ran, asked


def differing(written, folder):
    """The pages of `written` ({rel: bytes}) that `folder` lacks or holds
    otherwise."""
    out = []
    for rel, data in written.items():
        try:
            with open(os.path.join(folder, rel), "rb") as f:
                same = f.read() == data
        except FileNotFoundError:
            same = False
        if not same:
            out.append(rel)
    return out


def check_same(written, folder, who):
    behind = differing(written, folder)
    if behind:
        raise RuntimeError("%s's %s differs from A's (and %d more)"
                           % (who, behind[0], len(behind) - 1))


def describe(settled):
    text = "%.2f s" % settled.seconds
    if settled.rounds > 1:
        text += " over %d rounds (%d out of budget)" % (settled.rounds, settled.out_of_budget)
    if settled.more:
        text += ", %d more rounds after it" % settled.more
        if settled.after:
            text += " (%s)" % settled.after
    return text


# ---- The relay's request journal ----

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


def tokens(entries):
    """The access tokens the requests carried."""
    return {header(e, "authorization") for e in entries} - {None}


def header(entry, name):
    for k, v in entry.get("headers", []):
        if k.lower() == name:
            return v
    return None


# A sync exchange's mode, its body's second member, which the journal's
# head of a large body (a push, a history publish) holds though the head
# is cut short of a whole JSON text.
MODE = re.compile(rb'^\{"vault":\[[0-9,]*\],"mode":"(\w+)"')
# A poll that carries this device's history records out (the history
# leg's publish) rather than only asking.
HISTORY_WRITES = re.compile(rb'"history":\{[^{}]*"writes":\[\{')


def route(entry):
    """The request's method and route; a sync exchange with its mode, a
    poll that publishes history records marked as such."""
    path = entry["target"].split("?")[0]
    text = "%s %s" % (entry["method"], IDS.sub("/{id}", path))
    if path.endswith("/sync") and entry.get("body_head"):
        head = base64.b64decode(entry["body_head"])
        try:
            mode = json.loads(head).get("mode")
        except ValueError:
            found = MODE.match(head)
            mode = found.group(1).decode() if found else None
        if mode == "poll" and HISTORY_WRITES.search(head):
            mode = "poll, history writes"
        if mode:
            text += " (%s)" % mode
    return text


def routes(entries):
    return ", ".join("%s x%d" % kv for kv in sorted(collections.Counter(
        route(e) for e in entries).items()))


# ---- Floors ----

class BareServer:
    """A loopback HTTP server that reads every request's body and throws
    it away: what posting bytes costs with no work behind it."""

    def __init__(self):
        class Discard(http.server.BaseHTTPRequestHandler):
            # HTTP/1.1, so curl's "Expect: 100-continue" is answered at once.
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
                    while True:
                        size = int(self.rfile.readline().split(b";")[0], 16)
                        if size == 0:
                            while self.rfile.readline().strip():
                                pass
                            break
                        while size:
                            size -= len(self.rfile.read(min(size, 1 << 20)))
                        self.rfile.readline()
                else:
                    left = int(self.headers.get("Content-Length", 0))
                    while left:
                        chunk = self.rfile.read(min(left, 1 << 20))
                        if not chunk:
                            break
                        left -= len(chunk)
                self.send_response(204)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Discard)
        self.url = "http://127.0.0.1:%d/" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def timed(argv, **kw):
    start = time.monotonic()
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, **kw)
    return time.monotonic() - start


def curl_post(server, path):
    """Seconds for `curl --data-binary @path` to the bare server."""
    return timed(["curl", "-s", "-S", "-o", "/dev/null", "--data-binary", "@" + path, server.url])


def tar_curl(server, folder):
    """Seconds for `tar cf - FOLDER | curl --data-binary @-` to the bare
    server."""
    parent, name = os.path.split(os.path.abspath(folder))
    return timed(["bash", "-o", "pipefail", "-c",
                  'tar cf - -C "$1" "$2" | curl -s -S -o /dev/null --data-binary @- "$3"',
                  "tar-curl", parent, name, server.url])


def sqlite_rows(folder, rows):
    """Seconds to insert `rows` ((key, bytes) pairs) into a fresh SQLite
    file in `folder` in one transaction, as durably as the sync store
    writes (journal DELETE, synchronous FULL); the file is removed after."""
    path = os.path.join(folder, "floor-%d.db" % os.getpid())
    for leftover in (path, path + "-journal"):
        if os.path.exists(leftover):
            os.remove(leftover)
    start = time.monotonic()
    db = sqlite3.connect(path, isolation_level=None)
    try:
        db.execute("PRAGMA journal_mode=DELETE")
        db.execute("PRAGMA synchronous=FULL")
        db.execute("CREATE TABLE rows (key TEXT PRIMARY KEY, bytes BLOB NOT NULL)")
        db.execute("BEGIN IMMEDIATE")
        db.executemany("INSERT INTO rows (key, bytes) VALUES (?, ?)", rows)
        db.execute("COMMIT")
    finally:
        db.close()
    took = time.monotonic() - start
    os.remove(path)
    return took


# ---- Another build beside this one ----

def compare_builds(script, nolvi, before, child_args, figure, before_args=None):
    """Runs `script` once with the other build's nolvi, then with this one,
    each in a child run with `child_args` (the other build's with
    `before_args` where given: its own relay, say), and prints their output;
    every figure the `figure` pattern finds (group 1 its name, group 2 its
    value) side by side as a ratio."""
    figures = {}
    for label, exe, args in (("before", before, before_args or child_args),
                             ("this build", nolvi, child_args)):
        print("== %s: %s" % (label, exe), flush=True)
        out = subprocess.run([sys.executable, os.path.abspath(script), exe] + args,
                             check=True, stdout=subprocess.PIPE, text=True).stdout
        sys.stdout.write(out)
        figures[label] = {m.group(1): float(m.group(2)) for m in re.finditer(figure, out, re.M)}
    for name, after in figures["this build"].items():
        was = figures["before"].get(name)
        if was:
            print(ratio_line(name, after, was))


def ratio_line(name, after, was):
    """A figure beside the other build's (`was`, not 0) as a ratio; a figure
    that fell to 0 (a thread's ticks, say) has no speed-up to tell."""
    line = "%s: %.1f, before %.1f -> %.3fx" % (name, after, was, after / was)
    return line + (" (%.1fx faster)" % (was / after) if after else " (none left)")
