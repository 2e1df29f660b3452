"""Several `nolvi-relay serve` nodes on one PostgreSQL database, as behind a
load balancer: they start together and migrate the database once; what one
node does (a session, the test clock, a lowered limit, a rate bucket keyed
by an e-mail) holds on the other at once; contested writes sent to both at
the same moment have one winner, answered as one node answers them one
after the other; a node killed mid-push leaves nothing half-stored and its
clients go on through the other. The nodes always use PostgreSQL; the
single relay they are compared with uses the run's backend."""

import copy
import hashlib
import json
import os
import shutil
import signal
import tempfile
import threading
import time
import unittest

from relay_harness import CHEAP_ARGON2, Relay, cluster, relay_with_config, spool_mails, sql_rows
from test_relay_accounts import TOKEN_MEMBERS, h, login, post
from test_relay_history import BLOB, NONCE, quote, sealed
from test_relay_keys import Account
from test_relay_lineage import handover
from test_relay_sync import envelopes, item, page_id
from test_relay_vaults import bind, put_root, wcap

R = bytes([1] * 16)


class Nodes:
    """`count` relays on one fresh database, started together, sharing one
    spool folder and one configuration."""

    def __init__(self, count=2):
        self.root = tempfile.mkdtemp(prefix="nolvi-relay-nodes-")
        cfg = os.path.join(self.root, "relay.toml")
        with open(cfg, "w") as f:
            f.write(CHEAP_ARGON2)
        self.db = cluster().fresh_database()
        self.spool = os.path.join(self.root, "spool")
        self.nodes = []
        for i in range(count):
            node_root = os.path.join(self.root, "node%d" % i)
            os.makedirs(node_root)
            r = Relay(args=["--config", cfg], root=node_root, db=self.db)
            r.args[r.args.index("--spool") + 1] = self.spool
            r.spool = self.spool
            self.nodes.append(r)

    def __enter__(self):
        failed = []

        def start(r):
            try:
                r.start()
            except Exception as e:  # reported below, after every start ended
                failed.append(e)

        ts = [threading.Thread(target=start, args=(r,)) for r in self.nodes]
        for t in ts:
            t.start()
        for t in ts:
            t.join()
        if failed:
            self.__exit__(None, None, None)
            raise failed[0]
        return self

    def __exit__(self, *exc):
        for r in self.nodes:
            try:
                r.stop()
            except Exception:
                pass
        shutil.rmtree(self.root, ignore_errors=True)

    def alternating(self):
        return Alternating(self.nodes)


class Alternating:
    """A relay-like client whose requests go to the nodes in turn."""

    def __init__(self, nodes):
        self.nodes = nodes
        self.db = nodes[0].db
        self.spool = nodes[0].spool
        self.turn = 0
        self.lock = threading.Lock()

    def next(self):
        with self.lock:
            r = self.nodes[self.turn % len(self.nodes)]
            self.turn += 1
            return r

    def request(self, *args, **kw):
        return self.next().request(*args, **kw)

    def hook(self, *args, **kw):
        return self.next().hook(*args, **kw)


def on(acc, r):
    """The account's requests sent to `r`."""
    view = copy.copy(acc)
    view.r = r
    return view


def devices_call(acc, token=None):
    return acc.call("GET", "/devices", token=token, capability=False)


class TwoNodes(unittest.TestCase):
    def test_they_migrate_once_and_share_what_nodes_held_alone(self):
        with Nodes(2) as n:
            a, b = n.nodes
            # Started together, one ran the migrations under the lock, the
            # other found them done.
            ledger = sql_rows(a, "SELECT version FROM refinery_schema_history ORDER BY version")
            self.assertEqual([v for (v,) in ledger], list(range(1, len(ledger) + 1)))
            self.assertGreaterEqual(len(ledger), 13)

            # A session opened on A refreshes on B, and B's tokens serve on A.
            t = post(a, "/_test/accounts", {"email": "ann@example.com",
                                            "auth_hash": h("e")}).json()
            u = post(b, "/auth/refresh", {"refresh_token": t["refresh_token"]})
            self.assertEqual(u.status, 200, u.body)
            ann = Account.__new__(Account)
            ann.r, ann.cap, ann.token = a, None, u.json()["access_token"]
            self.assertEqual(devices_call(ann).status, 200)

            # The test clock moved on A expires tokens on B at once.
            self.assertEqual(devices_call(on(ann, b)).status, 200)
            before = b.hook("/_test/clock", {"advance_s": 0})["now"]
            moved = a.hook("/_test/clock", {"advance_s": 901})["now"]
            self.assertGreaterEqual(moved - before, 901)
            self.assertEqual(devices_call(on(ann, b)).status, 401)
            self.assertGreaterEqual(b.hook("/_test/clock", {"advance_s": 0})["now"], moved)

            # A limit lowered on A holds on B: a rate, a device limit and an
            # answer budget.
            bob = Account(a, "bob@example.com", devices=(7,))
            assert put_root(bob, R).status == 200
            vault = bytes([0x51] * 16)
            assert bind(bob, vault, R).status == 200
            push = {"vault": list(vault), "mode": "push", "registry_at": 0,
                    "pages": [item(page_id(1), envelopes(page_id(1), 7, 1, 4, vault=vault))]}
            self.assertEqual(self.sync(bob, b, push).status, 200)
            a.hook("/_test/limits", {"login": {"count": 1, "window_s": 3600},
                                     "devices": {"count": 1},
                                     "sync": {"answer_frames": 2}})
            tries = [login(r, "carol@example.com", h("c")).status for r in (b, b)]
            self.assertEqual(tries[1], 429, tries)
            two = on(bob, b).call("POST", "/devices", {"actor_id": 8, "label": "second"})
            self.assertEqual(two.status, 403, two.body)
            poll = self.sync(bob, b, {"vault": list(vault), "mode": "poll", "after": 0,
                                      "pages": []}).json()
            frames = sum(len(p.get("download") or []) for p in poll.get("pages", []))
            self.assertLessEqual(frames, 2, poll)

    def sync(self, acc, r, body):
        headers = {"authorization": "Bearer " + acc.devices[7], "nolvi-vault-root": R.hex(),
                   "nolvi-vault-write": wcap(1)}
        return r.request("POST", "/sync", body, headers)

    def test_a_bucket_keyed_by_an_e_mail_is_one_bucket_on_every_node(self):
        # Ten tries a minute for an e-mail from one address: spread over
        # the two nodes they are still ten.
        with Nodes(2) as n:
            spread = n.alternating()
            got = [login(spread, "dan@example.com", h("d")).status for _ in range(11)]
            self.assertNotIn(429, got[:10], got)
            self.assertEqual(got[10], 429, got)

    def test_mail_of_both_nodes_lands_in_one_spool_whole(self):
        with Nodes(2) as n:
            spread = n.alternating()
            emails = ["m%d@example.com" % i for i in range(8)]

            def register(email):
                a = post(spread, "/auth/register", {"email": email, "auth_hash": h("f"),
                                                    "invitation": None})
                assert a.status == 200, a.body

            ts = [threading.Thread(target=register, args=(e,)) for e in emails]
            for t in ts:
                t.start()
            for t in ts:
                t.join()
            mails = spool_mails(n.nodes[0])
            self.assertEqual(sorted(m[1]["To"] for m in mails),
                             sorted("<%s>" % e for e in emails))
            self.assertTrue(all(m[2].endswith("\r\n") and m[1].get("X-Nolvi-Code")
                                for m in mails))
            self.assertEqual([f for f in os.listdir(n.spool) if f.startswith(".")], [])


def masked(answer, members=()):
    """(status, body) with the members that differ at every run masked."""
    if not members or answer.status != 200:
        return answer.status, answer.body
    body = answer.json()
    return answer.status, {k: ("*" if k in members else v) for k, v in body.items()}


class Case:
    """One contested write: `setup(r, n)` makes what it contests on relay
    `r` (case number n keeps emails and ids apart) and gives the context;
    `racers` are the two requests, each `fn(ctx, r)`."""

    def __init__(self, name, setup, racers, members=()):
        self.name, self.setup, self.racers, self.members = name, setup, racers, members


def refresh_setup(r, n):
    return post(r, "/_test/accounts", {"email": "r%d@example.com" % n,
                                       "auth_hash": h("e")}).json()["refresh_token"]


def refresh(ctx, r):
    return post(r, "/auth/refresh", {"refresh_token": ctx})


def kit_setup(r, n):
    acc = Account(r, "k%d@example.com" % n)
    assert acc.kit([1], 0).status == 200
    return acc


def ids(n):
    """Case n's own root and vault (a root and a vault belong to one account)."""
    return (0x7000 + n).to_bytes(16, "big"), (0x6000 + n).to_bytes(16, "big")


def handover_setup(r, n):
    acc = Account(r, "h%d@example.com" % n, devices=(1, 2))
    root, vault = ids(n)
    assert put_root(acc, root).status == 200
    assert bind(acc, vault, root).status == 200
    return acc, root, (0x8000 + n).to_bytes(16, "big"), (0x9000 + n).to_bytes(16, "big")


def blob_path(vault):
    return "/vaults/%s/history-blobs/%s" % (vault.hex(), BLOB.hex())


def blob_headers(root, binary=False):
    hd = {"nolvi-vault-root": root.hex(), "nolvi-vault-write": wcap(1)}
    if binary:
        hd["content-type"] = "application/octet-stream"
    return hd


def commit_setup(r, n):
    acc = Account(r, "c%d@example.com" % n)
    root, vault = ids(n)
    assert put_root(acc, root).status == 200
    assert bind(acc, vault, root).status == 200
    data = sealed(1000, seed=n)
    a = acc.call("POST", blob_path(vault) + "/part-session",
                 {"total_len": len(data), "sha256": list(hashlib.sha256(data).digest()),
                  "nonce": list(NONCE)}, capability=False, headers=blob_headers(root))
    assert a.status == 200, a.body
    token = a.json()["token"]
    a = acc.call("PUT", blob_path(vault) + "/part?token=%s&offset=0" % quote(token), data,
                 capability=False, headers=blob_headers(root, True))
    assert a.status == 200, a.body
    return acc, root, vault, token


def commit_once(ctx, r):
    acc, root, vault, token = ctx
    return on(acc, r).call("POST", blob_path(vault) + "/commit", {"token": token},
                           capability=False, headers=blob_headers(root))


CASES = [
    Case("a refresh token raced once", refresh_setup, [refresh, refresh], TOKEN_MEMBERS),
    Case("kit-seed writes at K + 1", kit_setup,
         [lambda acc, r: on(acc, r).kit([2], 1), lambda acc, r: on(acc, r).kit([3], 1)]),
    Case("hand-overs on one root", handover_setup,
         [lambda c, r: handover(on(c[0], r), c[1], 1, generation=c[2], token=c[0].devices[1]),
          lambda c, r: handover(on(c[0], r), c[1], 1, generation=c[3], write=6,
                                token=c[0].devices[2])]),
    Case("the commit of one part session", commit_setup, [commit_once, commit_once]),
]


def race(fns):
    """Runs the calls at one moment, each on its own thread; their answers."""
    out = [None] * len(fns)
    gate = threading.Barrier(len(fns))

    def run(i):
        gate.wait()
        out[i] = fns[i]()

    ts = [threading.Thread(target=run, args=(i,)) for i in range(len(fns))]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    return out


class Races(unittest.TestCase):
    ROUNDS = 3

    def test_contested_writes_on_two_nodes_answer_as_one_node_in_some_order(self):
        # One relay for each order the reference runs them in.
        with Nodes(2) as n, relay_with_config(CHEAP_ARGON2) as one, \
                relay_with_config(CHEAP_ARGON2) as other:
            spread = n.alternating()
            for case in CASES:
                for k in range(self.ROUNDS):
                    num = CASES.index(case) * 10 + k
                    ctx = case.setup(spread, num)
                    got = race([lambda fn=fn, node=node: fn(ctx, node)
                                for fn, node in zip(case.racers, n.nodes)])
                    got = [masked(a, case.members) for a in got]
                    # The same two requests on one relay, one after the
                    # other, in either order: the race must be answered as
                    # one of them.
                    orders = []
                    for first, single in ((0, one), (1, other)):
                        ref = case.setup(single, num)
                        answers = [None, None]
                        for i in (first, 1 - first):
                            answers[i] = masked(case.racers[i](ref, single), case.members)
                        orders.append(answers)
                    self.assertIn(got, orders, (case.name, k))
                    winners = [a for a in got if a[0] == 200]
                    if case.name != "the commit of one part session":
                        self.assertEqual(len(winners), 1, (case.name, got))

    def test_pushes_to_one_vault_from_two_devices_through_two_nodes(self):
        with Nodes(2) as n:
            a, b = n.nodes
            acc = Account(a, "p@example.com", devices=(7, 8))
            assert put_root(acc, R).status == 200
            vault = bytes([0x70] * 16)
            assert bind(acc, vault, R).status == 200
            pushes = 20

            def pusher(device, node):
                for i in range(pushes):
                    page = page_id(device * 100 + i)
                    body = {"vault": list(vault), "mode": "push", "registry_at": 0,
                            "pages": [item(page, envelopes(page, device, 1, 3, vault=vault))]}
                    headers = {"authorization": "Bearer " + acc.devices[device],
                               "nolvi-vault-root": R.hex(), "nolvi-vault-write": wcap(1)}
                    r = node.request("POST", "/sync", body, headers)
                    assert r.status == 200 and r.json()["verdict"] == "ok", r.body

            race([lambda: pusher(7, a), lambda: pusher(8, b)])
            numbers = sorted(int(x) for (x,) in sql_rows(
                a, "SELECT f.change_no FROM page_frames f JOIN vaults v ON v.id = f.vault_id "
                   "WHERE v.vault = ?", vault))
            self.assertEqual(numbers, list(range(1, 2 * pushes * 3 + 1)),
                             "one change number a frame, none skipped or repeated")

    def test_a_node_killed_mid_push_leaves_no_partial_batch(self):
        with Nodes(2) as n:
            a, b = n.nodes
            acc = Account(b, "k@example.com", devices=(7,))
            assert put_root(acc, R).status == 200
            vault = bytes([0x71] * 16)
            assert bind(acc, vault, R).status == 200
            headers = {"authorization": "Bearer " + acc.devices[7],
                       "nolvi-vault-root": R.hex(), "nolvi-vault-write": wcap(1),
                       "content-type": "application/json; charset=utf-8"}
            through = 0
            # Kills at moments spread over reading and storing the batch.
            for attempt, delay in enumerate((0.05, 0.2, 0.5)):
                pages = [item(page_id(attempt * 10 + i),
                              envelopes(page_id(attempt * 10 + i), 7, 1, 256, length=1024,
                                        vault=vault)) for i in range(1, 9)]
                body = json.dumps({"vault": list(vault), "mode": "push", "registry_at": 0,
                                   "pages": pages}).encode()
                sent = threading.Thread(target=self.try_request, args=(a, body, headers))
                sent.start()
                time.sleep(delay)
                a.proc.send_signal(signal.SIGKILL)
                a.proc.wait(timeout=30)
                sent.join()
                a.stop()
                held = {bytes(p): int(c) for p, c in sql_rows(
                    b, "SELECT f.page, COUNT(*) FROM page_frames f JOIN vaults v ON "
                       "v.id = f.vault_id WHERE v.vault = ? GROUP BY f.page", vault)}
                mine = sorted(c for p, c in held.items()
                              if p in {bytes(x["page"]) for x in pages})
                self.assertIn(mine, ([], [256] * 8), ("all of the batch or none", delay))
                # Its client goes on through the other node.
                again = b.request("POST", "/sync", body, headers)
                self.assertEqual(again.status, 200, again.body)
                through += 8 * 256
                poll = b.request("POST", "/sync", {"vault": list(vault), "mode": "poll",
                                                   "after": 0, "pages": []}, headers).json()
                self.assertEqual(poll["verdict"], "ok")
                self.assertEqual(poll["through"], through, (poll["through"], delay))
                a.start()

    @staticmethod
    def try_request(r, body, headers):
        try:
            r.request("POST", "/sync", body, headers)
        except Exception:
            pass


if __name__ == "__main__":
    unittest.main()
