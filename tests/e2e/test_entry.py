import datetime
import json
import os
import signal
import struct
import unittest

from nolvi_harness import Locations, Nolvi, run_nolvi

USAGE = (
    "nolvi doctor: a read-only check of a vault's sync state.\n\nUSAGE:\n    nolvi doctor [--vault <path>]\n\n"
    "OPTIONS:\n    --vault <path>   the vault directory to diagnose (default: the sole\n"
    "                     registered vault, else the one matching the current dir)\n"
    "    -h, --help       print this help\n\nThe checks that need the vault key (coherence, checkpoint) derive it\n"
    "from the password piped on stdin and the account email in config:\n\n"
    "    echo \"$NOLVI_PASSWORD\" | nolvi doctor --vault ~/notes\n\n"
    "Without one they are skipped. nolvi doctor never writes a file, never mutates\n"
    "the database, and exits 0 when clean, non-zero when it finds a problem.")

EXTENSION_ID = "clipper@nolvi.app"


def frame(payload: bytes) -> bytes:
    return struct.pack("<I", len(payload)) + payload


def reply_of(stdout: bytes):
    (n,) = struct.unpack("<I", stdout[:4])
    assert len(stdout) == 4 + n, stdout
    return json.loads(stdout[4:])


class DoctorTest(unittest.TestCase):
    def setUp(self):
        self.loc = Locations()
        self.addCleanup(self.loc.cleanup)

    def doctor(self, *args, stdin=b""):
        return run_nolvi(["doctor", *args], self.loc.env(), stdin)

    def test_help_prints_the_usage(self):
        for flag in ("--help", "-h"):
            p = self.doctor(flag)
            self.assertEqual(p.returncode, 0)
            self.assertEqual(p.stdout.decode(), USAGE + "\n")
            self.assertEqual(p.stderr, b"")

    def test_usage_errors_exit_2(self):
        for args, error in ((["--vault"], "--vault requires a path"),
                            (["--bogus"], "unexpected argument: --bogus"),
                            (["-h", "--bogus"], "unexpected argument: --bogus")):
            p = self.doctor(*args)
            self.assertEqual(p.returncode, 2, args)
            self.assertEqual(p.stderr.decode(), "nolvi doctor: %s\n\n%s\n" % (error, USAGE))
            self.assertEqual(p.stdout, b"")


class ClipperHostTest(unittest.TestCase):
    def setUp(self):
        self.loc = Locations()
        self.addCleanup(self.loc.cleanup)
        self.manifest = os.path.join(self.loc.root, "app.nolvi.clipper.json")

    def host(self, stdin: bytes):
        return run_nolvi([self.manifest, EXTENSION_ID], self.loc.env(), stdin)

    def clip(self, **request):
        body = {"kind": "clip", "bodyFormat": "text"}
        body.update(request)
        return self.host(frame(json.dumps(body).encode()))

    def test_oversized_frame_is_refused_unread(self):
        # Only the length arrives: the host must answer without waiting for
        # the 1,048,577 payload bytes.
        p = self.host(struct.pack("<I", 1048577))
        self.assertEqual(p.returncode, 0)
        self.assertEqual(reply_of(p.stdout),
                         {"ok": False, "code": "frame_too_large", "reason": "the request is too large"})
        self.assertEqual(p.stdout[4:], b'{"ok":false,"code":"frame_too_large","reason":"the request is too large"}')
        self.assertEqual(p.stderr.decode(),
                         "nolvi clipper: frame bytes=1048577\nnolvi clipper: refused FrameTooLarge\n")

    def test_largest_frame_is_read(self):
        payload = json.dumps({"kind": "clip", "bodyFormat": "text", "pad": ""}).encode()
        payload = payload[:-2] + b" " * (1048576 - len(payload)) + payload[-2:]
        self.assertEqual(len(payload), 1048576)
        p = self.host(frame(payload))
        self.assertEqual(p.returncode, 0)
        self.assertNotEqual(reply_of(p.stdout)["code"], "frame_too_large")

    def test_kind_is_matched_exactly_and_never_logged(self):
        p = self.clip(kind="Clip", url="https://secret.example/", body="private words")
        self.assertEqual(p.returncode, 0)
        self.assertEqual(reply_of(p.stdout), {"ok": False, "code": "unknown_kind", "reason": "unknown request kind"})
        err = p.stderr.decode()
        self.assertIn("nolvi clipper: kind refused len=4 first=upper\n", err)
        self.assertIn("nolvi clipper: refused UnknownKind\n", err)
        for secret in ("Clip", "secret.example", "private"):
            self.assertNotIn(secret, err)

    def test_short_frames_exit_1_without_a_reply(self):
        for stdin, line in ((b"\x05\x00", "no readable request frame"),
                            (b"", "no readable request frame"),
                            (struct.pack("<I", 10) + b"{}", "request frame ended early")):
            p = self.host(stdin)
            self.assertEqual(p.returncode, 1)
            self.assertEqual(p.stdout, b"")
            self.assertTrue(p.stderr.decode().endswith("nolvi clipper: %s\n" % line))

    def test_refusals(self):
        p = self.host(frame(b"[1,2]"))
        self.assertEqual(reply_of(p.stdout)["code"], "malformed")
        p = self.clip(url="ftp://example.org/x", body="b")
        self.assertEqual(reply_of(p.stdout), {"ok": False, "code": "nothing_to_file",
                                              "reason": "there is nothing to clip on this page"})
        self.assertIn("nolvi clipper: arm=clip url=true body_len=1 format=Text\n"
                      "nolvi clipper: unclippable scheme refused\n", p.stderr.decode())

    def record_of(self, inbox, clip_id):
        with open(os.path.join(inbox, clip_id + ".json"), "rb") as f:
            return json.loads(f.read())

    def test_a_clip_is_staged_in_the_inbox(self):
        p = self.clip(url="https://example.org/a", title="T", body="hello", bodyFormat="markdown",
                      capturedAt="2025-03-01T10:00:00Z")
        self.assertEqual(p.returncode, 0, p.stderr)
        reply = json.loads(p.stdout[4:], object_pairs_hook=list)
        self.assertEqual([k for k, _ in reply], ["ok", "id", "day"])
        reply = dict(reply)
        self.assertEqual(reply["ok"], True)
        self.assertEqual(reply["day"], "2025-03-01")
        self.assertRegex(reply["id"], r"^[0-9a-z]{12}$")
        inbox = os.path.join(self.loc.data, "inbox")
        self.assertEqual(os.listdir(inbox), [reply["id"] + ".json"])
        self.assertEqual(os.stat(inbox).st_mode & 0o777, 0o700)
        self.assertEqual(os.stat(os.path.join(inbox, reply["id"] + ".json")).st_mode & 0o777, 0o600)
        record = self.record_of(inbox, reply["id"])
        self.assertEqual(record, {"id": reply["id"], "url": "https://example.org/a", "title": "T",
                                  "note": None, "body": "hello", "bodyFormat": "markdown",
                                  "capturedAt": "2025-03-01T10:00:00Z"})
        self.assertEqual(p.stderr.decode().splitlines()[-2:],
                         ["nolvi clipper: arm=clip url=true body_len=5 format=Markdown",
                          "nolvi clipper: staged arm=clip day=2025-03-01"])

    def test_the_marker_beside_the_manifest_names_the_data_root(self):
        root = os.path.join(self.loc.root, "elsewhere")
        with open(os.path.join(self.loc.root, "app.nolvi.clipper.data-root"), "w") as f:
            f.write(root + "   \nsecond line\n")
        p = self.clip(body="words")
        reply = reply_of(p.stdout)
        self.assertTrue(reply["ok"], p.stderr)
        self.assertEqual(os.listdir(os.path.join(root, "inbox")), [reply["id"] + ".json"])
        self.assertFalse(os.path.exists(os.path.join(self.loc.data, "inbox")))

    def test_without_a_body_format_the_body_is_text(self):
        p = self.host(frame(json.dumps({"kind": "clip", "body": "# not a heading"}).encode()))
        reply = reply_of(p.stdout)
        self.assertTrue(reply["ok"], p.stderr)
        record = self.record_of(os.path.join(self.loc.data, "inbox"), reply["id"])
        self.assertEqual(record["bodyFormat"], "text")
        self.assertIn("format=Text", p.stderr.decode())

    def test_an_impossible_date_gives_todays_utc_day(self):
        before = datetime.datetime.now(datetime.timezone.utc).date().isoformat()
        p = self.clip(body="b", capturedAt="2025-02-30T10:00")
        after = datetime.datetime.now(datetime.timezone.utc).date().isoformat()
        self.assertIn(reply_of(p.stdout)["day"], {before, after})

    def test_records_of_up_to_65536_bytes_are_staged(self):
        empty = ('{"id":"000000000000","url":null,"title":null,"note":null,"body":"",'
                 '"bodyFormat":"text","capturedAt":null}')
        fits = 65536 - len(empty)
        p = self.clip(body="a" * fits)
        reply = reply_of(p.stdout)
        self.assertTrue(reply["ok"], p.stderr)
        path = os.path.join(self.loc.data, "inbox", reply["id"] + ".json")
        self.assertEqual(os.path.getsize(path), 65536)

        p = self.clip(body="a" * (fits + 1))
        self.assertEqual(reply_of(p.stdout), {"ok": False, "code": "body_too_large",
                                              "reason": "the clipped selection is too large"})
        self.assertTrue(p.stderr.decode().endswith(
            "nolvi clipper: record bytes=65537 refused\nnolvi clipper: refused BodyTooLarge\n"))
        self.assertEqual(len(os.listdir(os.path.join(self.loc.data, "inbox"))), 1)

    def test_nothing_to_file_leaves_no_record(self):
        for request in ({}, {"body": " \n\t "}, {"title": "only a title"}):
            p = self.clip(**request)
            self.assertEqual(reply_of(p.stdout)["code"], "nothing_to_file", request)
            self.assertTrue(p.stderr.decode().endswith("nolvi clipper: refused NothingToFile\n"))
        self.assertFalse(os.path.exists(os.path.join(self.loc.data, "inbox")))

    def test_an_inbox_that_cannot_be_made_is_not_staged(self):
        os.makedirs(self.loc.data)
        with open(os.path.join(self.loc.data, "inbox"), "w") as f:
            f.write("a plain file")
        p = self.clip(body="b")
        self.assertEqual(p.returncode, 0)
        self.assertEqual(reply_of(p.stdout), {"ok": False, "code": "not_staged",
                                              "reason": "the clip could not be staged"})
        self.assertTrue(p.stderr.decode().endswith(
            "nolvi clipper: staging failed: Io\nnolvi clipper: refused NotStaged\n"))

    def test_a_second_frame_is_never_read(self):
        one = frame(json.dumps({"kind": "clip", "body": "one"}).encode())
        two = frame(json.dumps({"kind": "clip", "body": "two"}).encode())
        p = self.host(one + two)
        self.assertEqual(p.returncode, 0)
        reply = reply_of(p.stdout)  # exactly one frame
        inbox = os.path.join(self.loc.data, "inbox")
        self.assertEqual(os.listdir(inbox), [reply["id"] + ".json"])
        self.assertEqual(self.record_of(inbox, reply["id"])["body"], "one")

    def test_extension_id_off_by_one_byte_starts_the_desktop_instead(self):
        app = Nolvi(self.loc, args=[self.manifest, EXTENSION_ID[:-1] + "q"])
        try:
            app.start()  # it serves the command channel: the desktop application
        finally:
            self.assertEqual(app.stop(), 0)


class DesktopTest(unittest.TestCase):
    def test_start_logs_locations_without_paths_and_sigterm_ends_cleanly(self):
        with Nolvi() as app:
            self.assertEqual(app.call("get_app_version").value, "0.65.0")
            code = app.stop(signal.SIGTERM)
            self.assertEqual(code, 0, app.output())
            out = app.output()
            line = [l for l in out.splitlines() if "resolved nolvi paths" in l]
            self.assertEqual(len(line), 1, out)
            self.assertIn(" INFO nolvi_client_lib: resolved nolvi paths version=nolvi-client-v0.65.0+43d9cdd81 "
                          "paths=StartupPaths { config_source: Override", line[0])
            for path in (app.loc.root, app.loc.data, app.loc.state, app.loc.config):
                self.assertNotIn(path, out)
            self.assertFalse(os.path.exists(app.socket_path()))

    def test_second_instance_on_the_same_data_root_is_refused(self):
        loc = Locations()
        with Nolvi(loc) as first:
            second = Nolvi(loc)
            second.start(wait=False)
            self.assertEqual(second.proc.wait(timeout=60), 1)
            second.stop()
            out = second.output()
            self.assertIn("Nolvi is already running: Another copy of Nolvi is already open on this computer. "
                          "Switch to that window, or close it to start this one.\n", out)
            self.assertRegex(out, r"ERROR nolvi_client_lib::kernel::instance_lock: refusing this launch "
                                  r"refusal=Nolvi is already running kind=already_running")
            # The first instance keeps its socket and goes on answering.
            self.assertEqual(first.call("get_app_version").value, "0.65.0")
            # Another data root is another instance, with its own socket.
            other = Nolvi(Locations(root=loc.root, data=os.path.join(loc.root, "data2")))
            other.start()
            self.assertNotEqual(other.socket_path(), first.socket_path())
            self.assertEqual(other.stop(), 0)

    def test_sigint_ends_cleanly_too(self):
        with Nolvi() as app:
            self.assertEqual(app.stop(signal.SIGINT), 0, app.output())


if __name__ == "__main__":
    unittest.main()
