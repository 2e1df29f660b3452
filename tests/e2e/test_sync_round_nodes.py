"""The whole sync round of test_sync_round, unchanged, with the relay run
as two `nolvi-relay serve` nodes on one PostgreSQL database (one spool
folder between them): device A talks to node A and device B to node B, so
everything each device sends reaches the other through the database alone.

A device derives its keys from the relay's origin, so both devices must
see one origin, as behind a load balancer. Each node runs in a network
namespace of its own (CI runs as root), listening on the same loopback
address and port, and each device's nolvi joins its node's namespace: the
database (a Unix socket), the spool and the devices' own command sockets
are files, which every namespace shares."""

import os
import unittest

import nolvi_harness
import relay_harness
import test_sync_round as rounds
from nolvi_harness import Listener, Nolvi
from test_relay_nodes import Nodes

# The relay address both devices are given; inside each namespace it is
# that namespace's node.
LISTEN = "127.0.0.1:8470"


def in_own_namespace(r):
    """Starts relay `r` in a new network namespace with its loopback up."""
    saved = relay_harness.RELAY_BIN
    relay_harness.RELAY_BIN = "unshare"
    real = r.args
    r.args = ["--net", "sh", "-c", 'ip link set lo up && exec "$0" "$@"', saved, *real]
    try:
        r.start()
    finally:
        relay_harness.RELAY_BIN = saved
        r.args = real
    return r


class NodeDevice(rounds.Device):
    """A device of the round whose nolvi runs in the namespace of the node
    named like it."""
    nodes = {}

    def start(self):
        self.app = Nolvi(self.loc, env_extra={"XDG_DATA_HOME": self.xdg})
        node = self.nodes[self.name]
        saved = nolvi_harness.BIN
        nolvi_harness.BIN = "nsenter"
        self.app.args = ["--net=/proc/%d/ns/net" % node.proc.pid, saved, *self.app.args]
        try:
            self.app.start()
        finally:
            nolvi_harness.BIN = saved
        self.events = Listener(self.app, seconds=1800)


class SyncRoundOnTwoNodes(rounds.SyncRoundTest):
    @classmethod
    def setUpClass(cls):
        # Never skipped: without root the namespaces cannot be made, and the
        # test says so instead of passing unrun.
        if os.geteuid() != 0:
            raise RuntimeError("network namespaces need root: run the suite as root, as CI does")
        cls.cluster = Nodes(2)
        for r in cls.cluster.nodes:
            r.args[r.args.index("--listen") + 1] = LISTEN
        try:
            for r in cls.cluster.nodes:
                in_own_namespace(r)
        except Exception:
            cls.cluster.__exit__(None, None, None)
            raise
        a, b = cls.cluster.nodes
        NodeDevice.nodes = {"A": a, "B": b}
        rounds.Device = NodeDevice
        # What the round reads of its relay (the spool of mails) is the
        # nodes' shared one.
        cls.relay = a
        cls.origin = "http://" + LISTEN

    def test_8_each_node_served_its_own_device(self):
        for r in self.cluster.nodes:
            self.assertIn("method=POST path=/sync ", r.log(), "a node served no round")

    @classmethod
    def tearDownClass(cls):
        for device in (cls.b, cls.a):
            if device is not None:
                device.stop()
        cls.cluster.__exit__(None, None, None)


if __name__ == "__main__":
    unittest.main()
