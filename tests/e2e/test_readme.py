"""The README's walk-throughs, run as they are written.

Every fenced block the README marks with `<!-- readme-walkthrough: NAME -->`
is a stretch of one terminal, NAME, in the README's order: each `$ ` line a
command typed into that terminal's shell (state such as `cd`, variables and
background jobs carries on), the lines under it what the command prints,
`...` standing for any text. A block marked `NAME serves` ends with a
command that serves until stopped: it is left running once it has printed
what the block shows. The programs are the built `nolvi` and `nolvi-relay`
and `scripts/nolvi-call`, found on the path by name as the README has them;
the home folder is a temporary one and the relay's port a free one."""

import os
import queue
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

SOURCE = os.environ.get("NOLVI_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
README = os.path.join(SOURCE, "README.md")
BIN = os.environ.get("NOLVI_BIN", "nolvi")
RELAY_BIN = os.environ.get("NOLVI_RELAY_BIN", "nolvi-relay")
README_PORT = "127.0.0.1:8471"
# A hang guard only: many times what the slowest step (a sign-in, a
# recovery's first round) takes in the sanitizer build on a busy machine.
STEP_TIMEOUT = 240.0
MARKER = re.compile(r"^<!-- readme-walkthrough: ([a-z]+)( serves)? -->$")


class Step:
    def __init__(self, command, expected, line):
        self.command = command
        self.expected = expected
        self.line = line

    def matches(self, output):
        parts = [re.escape(p) for p in self.expected.split("...")]
        return re.fullmatch(".*".join(parts), output, re.DOTALL) is not None


class Block:
    def __init__(self, terminal, serves, steps):
        self.terminal = terminal
        self.serves = serves
        self.steps = steps


def walkthrough(text):
    """The marked blocks of `text`, in order."""
    lines = text.split("\n")
    blocks = []
    i = 0
    while i < len(lines):
        m = MARKER.match(lines[i])
        i += 1
        if not m:
            continue
        if i >= len(lines) or lines[i] != "```console":
            raise AssertionError("README line %d: a walk-through marker not followed by a console block" % i)
        i += 1
        steps = []
        while i < len(lines) and lines[i] != "```":
            if not lines[i].startswith("$ "):
                raise AssertionError("README line %d: output before any command" % (i + 1))
            start = i + 1
            command = lines[i][2:]
            while command.endswith("\\"):
                i += 1
                command += "\n" + lines[i]
            i += 1
            out = []
            while i < len(lines) and lines[i] != "```" and not lines[i].startswith("$ "):
                out.append(lines[i])
                i += 1
            steps.append(Step(command, "\n".join(out), start))
        if i >= len(lines):
            raise AssertionError("README: a walk-through block is never closed")
        i += 1
        blocks.append(Block(m.group(1), bool(m.group(2)), steps))
    return blocks


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Terminal:
    """One bash fed the commands of one terminal; what each prints is read up
    to a line that only the shell writes after it."""

    def __init__(self, name, env, cwd):
        self.name = name
        self.seal = "readme-step-%s-%d" % (name, os.getpid())
        self.proc = subprocess.Popen(["bash", "--noprofile", "--norc"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, cwd=cwd,
                                     start_new_session=True)
        self.chunks = queue.Queue()
        self.pending = b""
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            data = self.proc.stdout.read1(65536)
            self.chunks.put(data)
            if not data:
                return

    def send(self, text):
        self.proc.stdin.write(text.encode())
        self.proc.stdin.flush()

    def run(self, command, timeout=STEP_TIMEOUT):
        """Runs `command`; gives (its exit status, what it printed)."""
        self.send("%s\nprintf '\\n%s %%d\\n' \"$?\"\n" % (command, self.seal))
        pattern = re.compile(rb"\n" + self.seal.encode() + rb" (\d+)\n")
        deadline = time.monotonic() + timeout
        while True:
            m = pattern.search(self.pending)
            if m:
                out = self.pending[:m.start()]
                self.pending = self.pending[m.end():]
                return int(m.group(1)), out.decode("utf-8", "replace").rstrip("\n")
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("%s: no end of %r; it printed:\n%s"
                                     % (self.name, command, self.pending.decode("utf-8", "replace")))
            try:
                data = self.chunks.get(timeout=left)
            except queue.Empty:
                continue
            if not data:
                raise AssertionError("%s: the shell ended during %r" % (self.name, command))
            self.pending += data

    def close(self):
        try:
            self.send("kill $(jobs -p) 2>/dev/null; wait\nexit\n")
            self.proc.wait(timeout=90)
        except (OSError, subprocess.TimeoutExpired):
            pass
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()
        self.proc.stdin.close()
        self.proc.stdout.close()


class Readme(unittest.TestCase):
    def setUp(self):
        with open(README, encoding="utf-8") as f:
            self.text = f.read()
        self.root = tempfile.mkdtemp(prefix="nolvi-readme-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.home = os.path.join(self.root, "home")
        tools = os.path.join(self.root, "bin")
        os.makedirs(self.home)
        os.makedirs(tools)
        for name, target in (("nolvi", BIN), ("nolvi-relay", RELAY_BIN),
                             ("nolvi-call", os.path.join(SOURCE, "scripts", "nolvi-call"))):
            os.symlink(os.path.abspath(shutil.which(target) or target), os.path.join(tools, name))
        env = {k: v for k, v in os.environ.items() if not k.startswith(("NOLVI_", "XDG_"))}
        env.update(HOME=self.home, PATH=tools + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"),
                   NO_COLOR="1",
                   # No speech model is ever fetched from the internet.
                   NOLVI_TEST_MODEL_CATALOGUE="[]")
        self.env = env
        self.port = "127.0.0.1:%d" % free_port()
        self.terminals = {}

    def terminal(self, name):
        if name not in self.terminals:
            t = Terminal(name, self.env, self.home)
            self.terminals[name] = t
            self.addCleanup(t.close)
        return self.terminals[name]

    def play(self, blocks):
        for block in blocks:
            t = self.terminal(block.terminal)
            steps = block.steps[:-1] if block.serves else block.steps
            for step in steps:
                command = step.command.replace(README_PORT, self.port)
                code, out = t.run(command)
                out = out.replace(self.port, README_PORT)
                where = "README line %d (%s): %s" % (step.line, block.terminal, step.command)
                self.assertEqual(code, 0, "%s\nexit %d, printed:\n%s" % (where, code, out))
                if command.rstrip().endswith("&"):
                    continue
                self.assertTrue(step.matches(out), "%s\nprinted:\n%s\nthe README shows:\n%s"
                                % (where, out, step.expected))
            if block.serves:
                self.serve(t, block.steps[-1])

    def serve(self, t, step):
        """Starts the block's last command in the background of its terminal
        and waits until it has printed what the README shows."""
        log = os.path.join(self.root, "%s-serves.log" % t.name)
        code, _ = t.run("%s >%s 2>&1 &" % (step.command.replace(README_PORT, self.port), log))
        self.assertEqual(code, 0)
        deadline = time.monotonic() + STEP_TIMEOUT
        printed = ""
        while time.monotonic() < deadline:
            try:
                with open(log, encoding="utf-8", errors="replace") as f:
                    printed = f.read().replace(self.port, README_PORT)
            except FileNotFoundError:  # the shell has not made it yet
                pass
            lines = step.expected.count("\n") + 1
            if printed.count("\n") >= lines and step.matches("\n".join(printed.split("\n")[:lines])):
                return
            time.sleep(0.1)
        self.fail("README line %d (%s): %s\nprinted:\n%s\nthe README shows:\n%s"
                  % (step.line, t.name, step.command, printed, step.expected))

    def test_walkthrough(self):
        """A first session on the desk, then a relay, the desk's account and
        the laptop's recovery, and an edit crossing over."""
        blocks = walkthrough(self.text)
        commands = " ".join(s.command for b in blocks for s in b.steps)
        # The walk-through must keep every step a user needs, whatever else
        # changes in it.
        for needed in ("open_vault", "read_file", "save_document", "search", "history_list",
                       "sync_register", "sync_verify_address", "sync_login", "sync_enable_vault",
                       "sync_list_remote_vaults", "sync_recover_vault", "sync_vault"):
            self.assertIn(needed, commands)
        self.assertEqual({b.terminal for b in blocks}, {"desk", "relay", "laptop"})
        self.assertTrue(any(b.serves and b.steps[-1].command.startswith("nolvi-relay serve")
                            for b in blocks))
        self.play(blocks)

    def test_walkthrough_reader(self):
        text = "\n".join([
            "prose", "<!-- readme-walkthrough: one -->", "```console", "$ echo a \\", "  b",
            "a b", "$ true", "```", "```console", "$ not marked", "```",
            "<!-- readme-walkthrough: two serves -->", "```console", "$ sleep 9", "up ... now", "```", ""])
        one, two = walkthrough(text)
        self.assertEqual((one.terminal, one.serves, [s.command for s in one.steps]),
                         ("one", False, ["echo a \\\n  b", "true"]))
        self.assertEqual([s.expected for s in one.steps], ["a b", ""])
        self.assertEqual((two.terminal, two.serves), ("two", True))
        self.assertTrue(two.steps[0].matches("up since then now"))
        self.assertFalse(two.steps[0].matches("up now later"))
        self.assertFalse(one.steps[1].matches("anything"))
        for broken in ("<!-- readme-walkthrough: x -->\nplain\n",
                       "<!-- readme-walkthrough: x -->\n```console\nout first\n```\n",
                       "<!-- readme-walkthrough: x -->\n```console\n$ never closed\n"):
            with self.subTest(broken):
                self.assertRaises(AssertionError, walkthrough, broken)


if __name__ == "__main__":
    unittest.main()
