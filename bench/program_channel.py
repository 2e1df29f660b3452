"""One client connection to the running program's command channel, as the
bench programs talk to it: a call line sent, then its reply read with the
end-to-end harness's reader, which passes over the events the program
pushes to every client. A bench that times a call builds its line first
(`line`), then times `send` and `reply`; one that only needs the answer
uses `call`.

    from program_channel import Channel
    ch = Channel(app.socket_path(), timeout=600)
    value = ch.call("search", {"vaultId": vault_id, "query": "plan"})
"""

import json
import socket

from nolvi_harness import read_reply

# The most one read takes: large replies (an export, a vault-wide view)
# come in a few reads rather than hundreds.
READ_SIZE = 1 << 20


def closed():
    raise RuntimeError("the program closed the connection")


class Channel:
    def __init__(self, path, timeout=None):
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.s.connect(path)
        self.s.settimeout(timeout)
        self.next_id = 0

    def line(self, cmd, args, separators=None):
        """The next call's line, numbered, with its newline."""
        self.next_id += 1
        text = json.dumps({"id": self.next_id, "cmd": cmd, "args": args}, separators=separators)
        return text.encode() + b"\n"

    def send(self, line):
        self.s.sendall(line)

    def reply(self):
        """The next reply, parsed; events that come before it are passed over."""
        return read_reply(self.s, on_closed=closed, size=READ_SIZE)

    def call(self, cmd, args):
        """The value of the call's reply; a failed call raises."""
        self.send(self.line(cmd, args))
        r = self.reply()
        if not r.get("ok"):
            raise RuntimeError("%s failed: %s" % (cmd, r))
        return r["value"]
