"""An HTML export end to end through the real nolvi and scripts/nolvi-call:
the preflight, then the export while a listener plays the front end's
renderers on "export://artifacts"."""

import html
import html.parser
import json
import os
import threading
import unittest

from nolvi_harness import Listener, Locations, Nolvi

SVG = '<svg viewBox="0 0 10 10"><path d="M0 0"/></svg>'
PAGE = ("# Voice memo\n"
        "- before\n"
        "```python\nx = 1 < 2\n```\n"
        "\n$$\nx^2\n$$\n"
        "```mermaid\ngraph TD\n```\n"
        "![[assets/voice-1.ogg]]\n")
OGG = b"OggS" + bytes(range(60))
VTT = b"WEBVTT\n\n00:00.000 --> 00:01.000\nhello\n"


class Background:
    """One call on its own thread."""

    def __init__(self, app, cmd, args, timeout=60):
        self.result = None
        self.thread = threading.Thread(target=self._run, args=(app, cmd, args, timeout))
        self.thread.start()

    def _run(self, app, cmd, args, timeout):
        self.result = app.call(cmd, args, timeout=timeout)

    def join(self, timeout=90):
        self.thread.join(timeout)
        assert not self.thread.is_alive(), "the call did not end"
        return self.result


class Document(html.parser.HTMLParser):
    """The manifest island of an exported file."""

    def __init__(self):
        super().__init__()
        self.manifest = None
        self._in_manifest = False

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        self._in_manifest = tag == "script" and (a.get("id") or "").endswith("-manifest")

    def handle_data(self, data):
        if self._in_manifest:
            self.manifest = json.loads(data)
            self._in_manifest = False


def answer(request):
    work = request["work"]
    if work["kind"] == "code-highlight":
        outcome = {"outcome": "rendered", "artifact": "highlight",
                   "html": '<span class="k">%s</span>' % html.escape(work["source"], quote=False)}
    elif work["kind"] == "mermaid":
        outcome = {"outcome": "rendered", "artifact": "diagram", "light_svg": SVG, "dark_svg": SVG}
    else:
        outcome = {"outcome": "rendered", "artifact": "math", "html": '<span class="katex">x</span>'}
    return {"id": request["id"], "outcome": outcome}


class ExportHtmlTest(unittest.TestCase):
    def setUp(self):
        self.loc = Locations()
        self.addCleanup(self.loc.cleanup)
        self.vault_id, self.vault = self.loc.register_vault()
        os.makedirs(os.path.join(self.vault, "assets"))
        with open(os.path.join(self.vault, "Memo.md"), "w") as f:
            f.write(PAGE)
        with open(os.path.join(self.vault, "assets", "voice-1.ogg"), "wb") as f:
            f.write(OGG)
        with open(os.path.join(self.vault, "assets", "voice-1.vtt"), "wb") as f:
            f.write(VTT)
        self.out = os.path.join(self.loc.root, "out")
        os.makedirs(self.out)
        self.dest = os.path.join(self.out, "page.html")

    def preflight(self, app, rel="Memo.md"):
        r = app.call("export_preflight", {"vaultId": self.vault_id, "relPath": rel})
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.value

    def export(self, app, job, dest=None):
        return Background(app, "export_note_html", {
            "vaultId": self.vault_id, "job": job, "dest": dest or self.dest,
            "options": {"capabilities": ["images", "diagrams", "code", "math", "fold-state",
                                         "transclusions"],
                        "options": [], "included_assets": []}})

    def test_an_answered_export_writes_the_page_and_its_recording(self):
        with Nolvi(self.loc) as app:
            listener = Listener(app)
            self.addCleanup(listener.stop)
            pre = self.preflight(app)
            self.assertEqual(list(pre), ["job", "estimate", "large_assets", "capabilities"])
            self.assertRegex(pre["job"], r"^[0-9a-f]{32}$")
            self.assertEqual(pre["estimate"]["verdict"], "ok")
            self.assertGreater(pre["estimate"]["bytes"], 4 * len(PAGE.encode()))
            self.assertEqual([c["id"] for c in pre["capabilities"]],
                             ["images", "diagrams", "code", "math", "fold-state", "transclusions"])

            call = self.export(app, pre["job"])
            batch = listener.wait_payload("export://artifacts", timeout=30)
            self.assertEqual(batch["job"], pre["job"])
            self.assertEqual(batch["deadline_ms"], 10000)
            kinds = sorted(r["work"]["kind"] for r in batch["requests"])
            self.assertEqual(kinds, ["block-math", "code-highlight", "mermaid"])
            response = {"job": batch["job"], "results": [answer(r) for r in batch["requests"]],
                        "katex": {"css": ".katex{font:inherit}", "faces": "used"}}
            r = app.call("export_fulfil_artifacts", {"response": response})
            self.assertEqual(r.returncode, 0, r.stderr)
            r = call.join()
            self.assertEqual(r.returncode, 0, r.stderr + app.output()[-3000:])
            reply = r.value
            self.assertEqual(list(reply),
                             ["dest", "bytes_written", "host", "transcluded", "degradations"])
            self.assertEqual(reply["dest"], self.dest)
            self.assertEqual(reply["degradations"], [])

            with open(self.dest, "rb") as f:
                text = f.read()
            self.assertEqual(reply["bytes_written"], len(text))
            with open(os.path.join(self.out, "assets", "voice-1.ogg"), "rb") as f:
                self.assertEqual(f.read(), OGG)
            with open(os.path.join(self.out, "assets", "voice-1.vtt"), "rb") as f:
                self.assertEqual(f.read(), VTT)
            doc = Document()
            doc.feed(text.decode("utf-8"))
            doc.close()
            self.assertIsNotNone(doc.manifest)
            self.assertEqual(doc.manifest["host"]["totals"], reply["host"])
            self.assertEqual(doc.manifest["transcluded"]["totals"], reply["transcluded"])
            self.assertEqual(doc.manifest["degradations"], [])
            self.assertIn(b"x = 1 &lt; 2", text)
            self.assertIn(b".katex{font:inherit}", text)

            # The id is spent.
            r = self.export(app, pre["job"]).join()
            self.assertEqual(r.returncode, 1)
            self.assertIn("this export has expired. Start the export again", r.stderr)

    def test_unanswered_renderers_degrade_after_the_wait(self):
        with Nolvi(self.loc) as app:
            pre = self.preflight(app)
            r = self.export(app, pre["job"]).join()
            self.assertEqual(r.returncode, 0, r.stderr)
            reply = r.value
            causes = {(d["construct"], json.dumps(d["cause_spec"])) for d in reply["degradations"]}
            timeout = json.dumps({"kind": "renderer_timeout"})
            self.assertEqual(causes, {("code", timeout), ("math", timeout), ("mermaid", timeout)})
            with open(self.dest, "rb") as f:
                doc = Document()
                doc.feed(f.read().decode("utf-8"))
            manifest = doc.manifest["degradations"]
            self.assertEqual([(d["construct"], d["outcome"]) for d in manifest],
                             [(d["construct"], d["outcome"]) for d in reply["degradations"]])
            self.assertEqual({d["cause"] for d in manifest}, {"renderer-timeout"})

    def test_a_cancel_during_the_wait_ends_it_with_nothing_written(self):
        with Nolvi(self.loc) as app:
            listener = Listener(app)
            self.addCleanup(listener.stop)
            pre = self.preflight(app)
            call = self.export(app, pre["job"])
            self.assertIsNotNone(listener.wait_payload("export://artifacts", timeout=30))
            r = app.call("export_cancel", {"operationId": pre["job"]})
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIsNone(r.value)
            r = call.join()
            self.assertEqual(r.returncode, 1)
            self.assertIn("the transfer was cancelled. Nothing was written", r.stderr)
            self.assertEqual(os.listdir(self.out), [])

    def test_a_wikilink_is_degraded_only_where_the_file_cannot_follow_it(self):
        """A page in a folder: a wikilink into the page itself, by its name
        without the folder, stays a live link; links to other notes, and to
        no note, are inert and reported."""
        os.makedirs(os.path.join(self.vault, "notes"))
        with open(os.path.join(self.vault, "notes", "Plan.md"), "w") as f:
            f.write("- the goal ^goal\n"
                    "- by name [[Plan#^goal]]\n"
                    "- by path [[notes/Plan#^goal]]\n"
                    "- anchor only [[#^goal]]\n"
                    "- another note [[Other]]\n"
                    "- no note [[Nowhere]]\n")
        with open(os.path.join(self.vault, "notes", "Other.md"), "w") as f:
            f.write("- other\n")
        with Nolvi(self.loc) as app:
            pre = self.preflight(app, "notes/Plan.md")
            r = self.export(app, pre["job"]).join()
            self.assertEqual(r.returncode, 0, r.stderr)
            reply = r.value
        causes = [(d["block"], d["cause_spec"]) for d in reply["degradations"]]
        self.assertEqual(causes, [
            ("4", {"kind": "cross_note_link", "target": "notes/Other.md"}),
            ("5", {"kind": "cross_note_link", "target": "Nowhere"}),
        ])
        with open(self.dest, encoding="utf-8") as f:
            text = f.read()
        self.assertEqual(text.count('<a class="ed-wikilink" href="#goal">'), 3, text)

    def test_a_note_made_moved_or_renamed_between_exports_is_linked_by_the_next(self):
        """The pages links resolve against follow the vault from one export
        to the next: a note created, moved into a folder and renamed
        between them changes where the same wikilink leads."""
        with open(os.path.join(self.vault, "Links.md"), "w") as f:
            f.write("- see [[Nowhere]]\n")
        os.makedirs(os.path.join(self.vault, "Archive"))
        with Nolvi(self.loc) as app:
            def targets():
                pre = self.preflight(app, "Links.md")
                r = self.export(app, pre["job"]).join()
                self.assertEqual(r.returncode, 0, r.stderr)
                return [d["cause_spec"]["target"] for d in r.value["degradations"]]

            def call(cmd, **args):
                r = app.call(cmd, dict(vaultId=self.vault_id, **args))
                self.assertEqual(r.returncode, 0, r.stderr)

            self.assertEqual(targets(), ["Nowhere"])
            self.assertEqual(targets(), ["Nowhere"])
            call("create_file", name="Nowhere")
            self.assertEqual(targets(), ["Nowhere.md"])
            call("move_file", relPath="Nowhere.md", newParent="Archive")
            self.assertEqual(targets(), ["Archive/Nowhere.md"])
            call("rename_file", relPath="Archive/Nowhere.md", newName="Elsewhere", quiesced=True)
            self.assertEqual(targets(), ["Nowhere"])

    def test_refusals_before_the_export(self):
        with Nolvi(self.loc) as app:
            os.makedirs(self.loc.data, exist_ok=True)
            pre = self.preflight(app)
            r = self.export(app, pre["job"], dest=os.path.join(self.loc.data, "page.html")).join()
            self.assertEqual(r.returncode, 1)
            self.assertIn("DestinationRefused", r.stderr)
            r = self.export(app, pre["job"], dest="https://example.com/page.html").join()
            self.assertEqual(r.returncode, 1)
            self.assertIn("not a file path or file URL: https://example.com/page.html", r.stderr)

            # A third preflight evicts the first; a missing page still prepares.
            second = self.preflight(app, "Missing.md")
            self.assertEqual(second["large_assets"], [])
            self.preflight(app)
            r = self.export(app, pre["job"]).join()
            self.assertEqual(r.returncode, 1)
            self.assertIn("this export has expired. Start the export again", r.stderr)
            self.assertEqual(os.listdir(self.out), [])


if __name__ == "__main__":
    unittest.main()
