"""The two-device sync bench's fence and window checks (bench/sync/
two_devices.py) against the real executables: a device taken offline while
a round of it runs silently is proved quiet only once that round has ended,
and a timed window that a round of the other device could reach, or whose
first request is not the device's own sync exchange, ends the run. Beside
them, the fence's reading of round endings against a scripted channel: a
device whose rounds are skipped for another reason than offline can never
be fenced, and says so at once."""

import base64
import ctypes
import os
import sys
import threading
import time
import unittest
from unittest import mock

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "bench", "sync"))
import two_devices  # noqa: E402

# Long enough that a silence of the old bench's 3 s passes while the round
# still waits for an answer.
HOLD_MS = 5000
# Hang guard only: many times what a round takes to send its first request
# on a loaded machine with the sanitizer build.
STARTED_GUARD = 600


class Fence(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pair = two_devices.synced_pair(lambda folder: two_devices.write_pages(folder, 3, True))
        cls.relay, cls.a, cls.b, cls.written, _ = cls.pair.__enter__()
        # Also when a fence below fails: tearDownClass runs only after a
        # set-up that succeeded.
        cls.addClassCleanup(cls.pair.__exit__, None, None, None)
        cls.journal = two_devices.Journal(cls.relay)
        for d, others in ((cls.a, []), (cls.b, [cls.a])):
            d.online(False)
            d.activate()
            two_devices.fence(d, cls.journal, others)

    def tearDown(self):
        self.relay.faults([])
        # Each test leaves the devices it disturbed to be fenced again.
        for d in self.disturbed:
            two_devices.fence(d, self.journal)

    def setUp(self):
        self.disturbed = []

    def started(self):
        """Waits until the relay has answered a sync exchange since the
        fences: the round that sent it is past its offline check."""
        guard = time.monotonic() + STARTED_GUARD
        while not any(e["method"] == "POST" and e["target"].split("?")[0].endswith("/sync")
                      for e in self.relay.journal(self.journal.seq)):
            if time.monotonic() > guard:
                self.fail("the asked round sent no sync exchange in %d s" % STARTED_GUARD)
            time.sleep(0.05)

    def test_a_silent_round_in_flight_is_waited_out(self):
        # The round's second sync exchange is answered late: its first,
        # answered at once, shows that the round has begun (the fence must
        # come after its offline check), and the round then waits silently.
        self.relay.faults([{"method": "POST", "path": "/sync", "run": "after", "nth": 2,
                            "hold_ms": HOLD_MS}])
        self.disturbed.append(self.a)
        self.a.online(True)
        asked = time.monotonic()
        self.a.ch.call("sync_vault", {"vaultId": self.a.vault_id})
        self.started()
        waited_out = two_devices.fence(self.a, self.journal, [self.b])
        self.assertGreaterEqual(time.monotonic() - asked, HOLD_MS / 1000)
        self.assertEqual(waited_out[:1], ["completed"])
        self.assertEqual(two_devices.unfenced_rounds(self.a), [])

    def test_a_window_is_refused_while_a_fenced_device_ran_a_round(self):
        # A goes online behind the bench's back and runs a round.
        self.disturbed.append(self.a)
        self.a.ok("sync_set_reachability", {"online": True})
        two_devices.time_round(self.a)
        with self.assertRaisesRegex(RuntimeError, "A ran a round after its fence"):
            two_devices.open_window(self.b, [self.a], self.journal, "B's window")

    def test_a_window_is_refused_after_requests_since_the_fences(self):
        # The health probe asks the relay even while offline (and sets the
        # device online again when it answers). A scheduled round of A may
        # fall between it and the offline call that follows at once; the
        # window is refused for that round then.
        self.disturbed.append(self.a)
        self.a.ch.call("sync_relay_health", {})
        self.a.ch.call("sync_set_reachability", {"online": False})
        with self.assertRaisesRegex(RuntimeError, "relay requests came after the fences"
                                    "|A ran a round after its fence"):
            two_devices.open_window(self.b, [self.a], self.journal, "B's window")

    def test_a_window_checks_its_requests(self):
        self.disturbed.append(self.b)
        self.b.online(True)
        requests = []
        two_devices.time_round(self.b, lambda: requests.extend(self.journal.since()))
        own = [e for e in requests if two_devices.header(e, "authorization") in self.b.tokens]
        self.assertTrue(own)
        sync = [e for e in own if e["target"].endswith("/sync")][0]
        other = {"seq": 0, "method": "GET", "target": "/devices",
                 "headers": [["authorization", sorted(self.a.tokens)[0]]]}
        not_sync = dict(sync, method="GET", target="/devices")
        refresh = {"seq": 0, "method": "POST", "target": "/auth/refresh", "headers": []}
        # From the first event on, A's channel holds the rounds of its set-up.
        a_from_start = {"A": 0}
        cases = [
            ("the device's own round", requests, None, None),
            ("a session refreshed before it", [refresh] + requests, None, None),
            ("a session refresh alone", [refresh], None, "is not the device's sync exchange"),
            ("nothing asked", [], None, "asked nothing of the relay"),
            ("the other device's request", [sync, other], None, "requests of the other device"),
            ("the other device first", [other, sync], None, "requests of the other device"),
            ("not a sync exchange first", [not_sync, sync], None,
             "is not the device's sync exchange"),
            ("the other device ran a round", requests, a_from_start,
             "A ran a round inside the window"),
        ]
        for name, window, marks, refusal in cases:
            with self.subTest(name):
                if refusal is None:
                    self.assertIn("B's own", two_devices.close_window(
                        self.b, [self.a], window, "B's window", marks))
                else:
                    with self.assertRaisesRegex(RuntimeError, refusal):
                        two_devices.close_window(self.b, [self.a], window, "B's window", marks)


class ScriptedChannel(two_devices.Channel):
    """A command channel without a program: every call is answered at once,
    and each is followed by the next of the scripted round endings of the
    vault, while there are any."""

    def __init__(self, outcomes):
        self.cv = threading.Condition()
        self.replies = {}
        self.events = []
        self.closed = False
        self.next_id = 0
        self.outcomes = list(outcomes)

    def send(self, cmd, args):
        with self.cv:
            self.next_id += 1
            self.replies[self.next_id] = {"id": self.next_id, "ok": True,
                                          "_events": len(self.events)}
            if self.outcomes:
                self.events.append((time.monotonic(), "sync://complete",
                                    {"local_id": "v", "outcome": self.outcomes.pop(0)}))
            self.cv.notify_all()
            return self.next_id


class FenceOutcomes(unittest.TestCase):
    def test_round_endings(self):
        offline = {"skipped": "offline"}
        expired = {"skipped": "session-expired"}
        cases = [
            ("quiet already", [offline], [], None),
            ("a round in flight", ["completed", offline], ["completed"], None),
            ("a failed round in flight", ["round-error", offline], ["round-error"], None),
            # Every round after it is skipped so too.
            ("an expired session", [expired] * 3, None, "skipped as session-expired"),
            ("held back after a round", ["completed", {"skipped": "transition-pending"}], None,
             "skipped as transition-pending"),
        ]
        for name, outcomes, waited_out, refusal in cases:
            with self.subTest(name):
                device = two_devices.Device.__new__(two_devices.Device)
                device.name, device.vault_id, device.active = "A", "v", True
                device.fenced = None
                device.ch = ScriptedChannel(outcomes)
                device.app = mock.Mock(**{"output.return_value": "the program's output"})
                # A fence that kept waiting would end only at its guard.
                with mock.patch.object(two_devices, "SET_UP_GUARD", 5):
                    if refusal is None:
                        self.assertEqual(two_devices.fence(device), waited_out)
                        self.assertEqual(device.fenced, len(outcomes))
                    else:
                        with self.assertRaisesRegex(RuntimeError, refusal):
                            two_devices.fence(device)


def journal_entry(target, body, head=None):
    """A relay journal entry of a POST whose body's first `head` bytes
    were kept (all of them by default)."""
    kept = body if head is None else body[:head]
    return {"method": "POST", "target": target, "body_head": base64.b64encode(kept).decode()}


class Routes(unittest.TestCase):
    def test_sync_exchanges_are_named_by_their_mode(self):
        vault = b'{"vault":[1,2,3],'
        frames = b'"pages":[{"page":[9],"upload":[' + b'{"ciphertext":[7,7,7]},' * 400 + b']}]}'
        history = (b'"after":5,"pages":[],"history":{"after":null,"capture":null,"writes":[{'
                   b'"actor":1,"seq":2,"ciphertext":[' + b'7,' * 2000 + b'7]}]}}')
        cases = [
            ("a whole body", journal_entry("/sync", vault + b'"mode":"sweep_start","pages":[]}'),
             "POST /sync (sweep_start)"),
            # The journal keeps the head of a large body only: no whole JSON.
            ("a push cut short", journal_entry("/sync", vault + b'"mode":"push",' + frames, 200),
             "POST /sync (push)"),
            ("a history publish cut short",
             journal_entry("/sync", vault + b'"mode":"poll",' + history, 300),
             "POST /sync (poll, history writes)"),
            ("a poll that only asks",
             journal_entry("/sync", vault + b'"mode":"poll","after":5,"pages":[],"history":'
                           b'{"after":null,"capture":null,"writes":[]}}'),
             "POST /sync (poll)"),
            ("a head that names no mode", journal_entry("/sync", b'{"pages":[1,2', 12),
             "POST /sync"),
            ("another route", journal_entry("/vaults/0123456789abcdef0123/blobs", b"{}"),
             "POST /vaults/{id}/blobs"),
        ]
        for name, entry, route in cases:
            with self.subTest(name):
                self.assertEqual(two_devices.route(entry), route)


class ThreadRest(unittest.TestCase):
    # Hang guard only: a spinning thread's time shows in /proc within
    # milliseconds.
    GUARD = 120

    def test_reads_the_processor_time_of_the_named_thread(self):
        name = "bench-busy"
        named = threading.Event()
        stop = threading.Event()

        def busy():
            ctypes.CDLL(None).prctl(15, name.encode(), 0, 0, 0)  # PR_SET_NAME
            named.set()
            while not stop.is_set():
                pass

        worker = threading.Thread(target=busy, daemon=True)
        worker.start()
        self.addCleanup(worker.join)
        self.addCleanup(stop.set)
        self.assertTrue(named.wait(self.GUARD))
        pid = os.getpid()
        guard = time.monotonic() + self.GUARD
        while two_devices.thread_cpu_seconds(pid, name) == 0:
            if time.monotonic() > guard:
                self.fail("the busy thread's time never showed")
            time.sleep(0.01)
        self.assertEqual(two_devices.thread_cpu_seconds(pid, "no-such-thread"), 0)

    def reading(self, times):
        """Has the wait read `times` in turn as the thread's processor
        time (the last one for ever after), and counts the reads."""
        reads = []

        def read(pid, name):
            reads.append(name)
            return times[min(len(reads), len(times)) - 1]

        original = two_devices.thread_cpu_seconds
        two_devices.thread_cpu_seconds = read
        self.addCleanup(setattr, two_devices, "thread_cpu_seconds", original)
        return reads

    def test_waits_until_the_thread_stops_using_the_processor(self):
        reads = self.reading([1.0, 2.0, 3.5, 3.5, 9.0])
        two_devices.wait_thread_idle(1, "busy", seconds=0.001, guard=self.GUARD)
        # Busy over two spells, then one spell without a tick: done there.
        self.assertEqual(len(reads), 4)

    def test_a_thread_that_never_rests_fails_at_the_guard(self):
        self.reading([float(n) for n in range(1, 100000)])
        with self.assertRaisesRegex(RuntimeError, "still busy"):
            two_devices.wait_thread_idle(1, "busy", seconds=0.001, guard=0.05)

class Ratios(unittest.TestCase):
    def test_a_figure_beside_the_other_builds(self):
        cases = [
            ("B pull", 50.0, 100.0, "B pull: 50.0, before 100.0 -> 0.500x (2.0x faster)"),
            ("A push", 100.0, 100.0, "A push: 100.0, before 100.0 -> 1.000x (1.0x faster)"),
            # A thread's ticks over a round can fall to none.
            ("A watcher", 0.0, 10.0, "A watcher: 0.0, before 10.0 -> 0.000x (none left)"),
        ]
        for name, after, was, line in cases:
            with self.subTest(name):
                self.assertEqual(two_devices.ratio_line(name, after, was), line)


class FollowingRounds(unittest.TestCase):
    """A round that follows a timed one is told as the 30 s schedule's only
    when the schedule, read from the skips before the window, came due
    between the timed round's start and that round's first event."""

    def test_the_schedule_read_from_the_skips(self):
        cases = [
            ("two of the schedule's", [100.0, 130.0], 130.0),
            # The last pair 30 s apart, whatever skips of asked-for rounds
            # fall between or after.
            ("an asked-for skip after them", [100.0, 130.0, 141.2], 130.0),
            ("an asked-for skip between them", [100.0, 130.0, 141.2, 160.0], 130.0),
            ("arrivals a little late", [100.0, 130.3], 130.3),
            ("the latest of two pairs", [100.0, 130.0, 141.2, 171.2], 171.2),
            ("none 30 s apart", [100.0, 112.0, 150.0], None),
            ("a single skip", [100.0], None),
            ("no skip", [], None),
        ]
        for name, skips, phase in cases:
            with self.subTest(name):
                self.assertEqual(two_devices.schedule_phase(skips), phase)

    def test_the_rounds_after_a_timed_one(self):
        schedule = "the 30 s schedule's, due"
        asked = "none the 30 s schedule's"
        cases = [
            # (phase, the timed round's start, the next round's first event,
            # rounds after it, what the description opens with)
            ("due while the round ran", 100.0, 125.0, 131.5, 1, schedule + " 5.00 s"),
            ("due in the quiet after it", 100.0, 125.0, 130.1, 1, schedule + " 5.00 s"),
            ("several periods on", 100.0, 212.0, 221.0, 1, schedule + " 8.00 s"),
            ("due as it began", 100.0, 130.0, 131.0, 1, schedule + " 0.00 s"),
            ("not due before the next round", 100.0, 101.0, 105.0, 1, asked),
            ("one more after the schedule's", 100.0, 125.0, 131.5, 2,
             schedule + " 5.00 s after the timed round began; 1 more asked"),
            ("no schedule known", None, 125.0, 131.5, 1, "the 30 s schedule's phase unknown"),
        ]
        for name, phase, start, first_after, more, opening in cases:
            with self.subTest(name):
                self.assertTrue(
                    two_devices.following_rounds(phase, start, first_after, more)
                    .startswith(opening))
        self.assertIsNone(two_devices.following_rounds(100.0, 125.0, None, 0))


if __name__ == "__main__":
    unittest.main()
