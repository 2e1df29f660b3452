import os
import subprocess
import unittest


class StartTest(unittest.TestCase):
    def test_executable_runs(self):
        out = subprocess.run([os.environ["NOLVI_BIN"]], capture_output=True, text=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)


if __name__ == "__main__":
    unittest.main()
