import unittest

from nolvi_harness import Locations, Nolvi


class ExportArtifactsTest(unittest.TestCase):
    """The export's answer and cancel commands on a running instance with a
    real vault: without a waiting job they answer null and change nothing."""

    def setUp(self):
        self.loc = Locations()
        self.addCleanup(self.loc.cleanup)
        self.vault_id, self.vault = self.loc.register_vault()

    def test_answers_for_an_unknown_job_are_dropped(self):
        with Nolvi(self.loc) as app:
            batch = {"job": "0" * 32, "results": [
                {"id": 0, "outcome": {"outcome": "rendered", "artifact": "diagram",
                                      "light_svg": "<svg onload='x'/>", "dark_svg": "<svg/>"}}],
                "katex": {"css": "", "faces": "used"}}
            r = app.call("export_fulfil_artifacts", {"response": batch})
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIsNone(r.value)
            # The array form of the batch is read the same way.
            r = app.call("export_fulfil_artifacts", {"response": ["j", [], None]})
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIsNone(r.value)

    def test_malformed_batches_are_the_shells_argument_refusal(self):
        with Nolvi(self.loc) as app:
            cases = [
                ({"response": {"job": "j"}},
                 "invalid args `response` for command `export_fulfil_artifacts`: "
                 "missing field `results`"),
                ({},
                 "invalid args `response` for command `export_fulfil_artifacts`: "
                 "command export_fulfil_artifacts missing required key response"),
                ({"response": {"job": "j", "results": [{"id": -1, "outcome": {}}]}},
                 "invalid args `response` for command `export_fulfil_artifacts`: "
                 "invalid value: integer `-1`, expected u32"),
            ]
            for args, error in cases:
                r = app.call("export_fulfil_artifacts", args)
                self.assertEqual(r.returncode, 1, args)
                self.assertIn(error, r.stderr, args)

    def test_cancel_of_an_unknown_job_is_null(self):
        with Nolvi(self.loc) as app:
            r = app.call("export_cancel", {"operationId": "f" * 32})
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIsNone(r.value)
            r = app.call("export_cancel", {"operationId": 7})
            self.assertEqual(r.returncode, 1)
            self.assertIn("invalid args `operationId` for command `export_cancel`", r.stderr)


if __name__ == "__main__":
    unittest.main()
