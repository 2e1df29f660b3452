"""The activity feed, the [activity] and [notifications] settings and the
device's UTC offset through the real nolvi and scripts/nolvi-call."""

import datetime
import os
import struct
import unittest
import zlib

from nolvi_harness import Locations, Nolvi

EMPTY_SNAPSHOT = ('{"head":null,"live":[],"log":[],"unseenErrors":0,"stripVisible":false,'
                  '"badgeSpec":null,"nextChangeInMs":null}')


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png_with_text(width=4, height=3):
    raw = b"".join(b"\x00" + b"".join(bytes((x * 60 % 256, y * 80 % 256, 128)) for x in range(width))
                   for y in range(height))
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"tEXt", b"Author\x00someone")
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


class ActivityAndNotificationsTest(unittest.TestCase):
    def setUp(self):
        self.loc = Locations()
        self.addCleanup(self.loc.cleanup)

    def read_config(self):
        with open(self.loc.config, "rb") as f:
            return f.read()

    def ok(self, app, cmd, args=None, *options):
        r = app.call(cmd, args, *options)
        self.assertEqual(r.returncode, 0, (cmd, r.stderr))
        return r

    def test_a_fresh_feed_then_a_paste_message_marked_seen(self):
        (vault,) = self.loc.register_vaults(("v1", "Notes", "notes"),
                                            extra="\n[images]\nstrip_metadata = true\n")
        with Nolvi(self.loc) as app:
            self.assertEqual(self.ok(app, "activity_snapshot").stdout.strip(), EMPTY_SNAPSHOT)
            r = self.ok(app, "paste_image", {"vaultId": "v1", "bytes": list(png_with_text()),
                                             "mime": "image/png", "invertOptimize": False,
                                             "base": "meta"}, "--events")
            self.assertIn({"event": "activity://changed", "payload": None}, r.lines())
            snap = self.ok(app, "activity_snapshot").value
            self.assertEqual(snap["live"], [])
            self.assertEqual(len(snap["log"]), 1)
            line = snap["log"][0]
            self.assertEqual(line["source"], "paste")
            self.assertEqual(line["kind"], {"kind": "message"})
            self.assertEqual(line["lineSpec"], {"kind": "message", "label": {
                "kind": "paste", "notice": {"kind": "metadata_removed"}}})
            self.assertEqual(line["outcome"], "ok")
            self.assertFalse(line["unseen"])
            self.assertEqual(snap["unseenErrors"], 0)
            # Shown for four seconds: the head while it lasts, and the time it goes.
            if line["visible"]:
                self.assertEqual(snap["head"], line)
                self.assertLessEqual(snap["nextChangeInMs"], 4000)

            r = self.ok(app, "activity_mark_seen", {"seenThrough": line["seq"]}, "--events")
            self.assertIn({"event": "activity://changed", "payload": None}, r.lines())
            self.assertIsNone(r.lines()[-1])
            # Not above the mark: no news.
            r = self.ok(app, "activity_mark_seen", {"seenThrough": line["seq"]}, "--events")
            self.assertEqual(r.lines(), [None])
            r = app.call("activity_mark_seen", {"seenThrough": -1})
            self.assertEqual(r.returncode, 1)
        self.assertTrue(os.path.exists(os.path.join(vault, "assets", "meta.png")))

    def test_activity_settings_on_the_file(self):
        start = b"version = 1\n# kept\n[editor]\nx = 1\n"
        with open(self.loc.config, "wb") as f:
            f.write(start)
        with Nolvi(self.loc) as app:
            self.assertEqual(self.ok(app, "get_activity_config").value, {"strip": True})
            self.assertIsNone(self.ok(app, "set_activity_config", {"config": {"strip": False}}).value)
            self.assertEqual(self.read_config(), start + b"\n[activity]\nstrip = false\n")
            self.assertEqual(self.ok(app, "get_activity_config").value, {"strip": False})
        text = b"version = 1\nactivity = \"on\"\n"
        with open(self.loc.config, "wb") as f:
            f.write(text)
        with Nolvi(self.loc) as app:
            r = app.call("set_activity_config", {"config": {"strip": True}})
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.error["message"], "config error: `activity` is not a table")
        self.assertEqual(self.read_config(), text)

    def test_notification_settings_on_the_file(self):
        start = b"version = 1\n\n[tasks]\nday_starts = \"05:45\"\n"
        with open(self.loc.config, "wb") as f:
            f.write(start)
        with Nolvi(self.loc) as app:
            self.assertEqual(self.ok(app, "get_notification_settings").stdout.strip(),
                             '{"enabled":false,"time_of_day":null,"default_time_of_day":"05:45",'
                             '"permission":"unsupported"}')
            r = app.call("set_notification_settings",
                         {"settings": {"enabled": True, "time_of_day": "7:30"}, "utcOffsetMinutes": 60})
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.error["message"], "Enter a time as HH:MM, for example 06:00.")
            self.assertEqual(self.read_config(), start)

            value = self.ok(app, "set_notification_settings",
                            {"settings": {"enabled": True, "time_of_day": "07:30"},
                             "utcOffsetMinutes": 60}).value
            self.assertEqual(value, {"enabled": True, "time_of_day": "07:30",
                                     "default_time_of_day": "05:45", "permission": "unsupported"})
            self.assertEqual(self.read_config(),
                             start + b"\n[notifications]\nenabled = true\ntime_of_day = \"07:30\"\n")
            value = self.ok(app, "set_notification_settings",
                            {"settings": {"enabled": True, "time_of_day": None},
                             "utcOffsetMinutes": 60}).value
            self.assertIsNone(value["time_of_day"])
            self.assertEqual(self.read_config(), start + b"\n[notifications]\nenabled = true\n")

    def test_a_reported_offset_names_conflict_copies_in_local_time(self):
        vault_id, vault = self.loc.register_vault()
        with Nolvi(self.loc) as app:
            self.assertIsNone(self.ok(app, "reconcile_notifications", {"utcOffsetMinutes": 120}).value)
            before = datetime.datetime.now(datetime.timezone.utc)
            copy = self.ok(app, "save_conflict_copy",
                           {"vaultId": vault_id, "relPath": "Trip.md", "contents": "lost"}).value
            after = datetime.datetime.now(datetime.timezone.utc)
        local = [(t + datetime.timedelta(minutes=120)).strftime("Trip (conflict %Y-%m-%d %H%M)")
                 for t in (before, after)]
        self.assertIn(copy["name"], local)
        with open(os.path.join(vault, copy["rel_path"]), "rb") as f:
            self.assertEqual(f.read(), b"lost")


if __name__ == "__main__":
    unittest.main()
