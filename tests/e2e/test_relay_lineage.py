"""Vault supersession, root retire and root hand-over at a real
nolvi-relay: each a compare-and-set in one transaction, with a repeat of
an applied request answered byte for byte as the first."""

import hashlib
import http.client
import unittest

from relay_harness import CHEAP_ARGON2, relay_with_config
from test_relay_keys import REFUSED, Account, answer, cap, compact
from test_relay_reset import DAY, advance, login, request_reset, complete
from test_relay_vaults import bind, label, put_root, succeed, wcap

V = bytes(range(16))
R = bytes([1] * 16)
N = bytes([2] * 16)
M = bytes([3] * 16)
B = bytes([0x0b] * 16)
G = bytes([4] * 16)
G2 = bytes([5] * 16)
WINDOW = {"kind": "reset_window"}


def retire(acc, root, parent, certificate, token=None, capability=None):
    return acc.call("POST", f"/roots/{root.hex()}/retire",
                    {"parent": list(parent), "certificate": certificate}, token=token,
                    capability=capability)


def handover(acc, root, epoch, generation=G, parent=N, record=(7, 7), write=5,
             key_source="derived", verifier=None, token=None):
    body = {"parent": list(parent), "generation": list(generation), "epoch": epoch,
            "key_source": key_source, "record": list(record),
            "write_verifier": verifier if verifier is not None else cap_verifier(write)}
    return acc.call("POST", f"/roots/{root.hex()}/handover", body, token=token)


def cap_verifier(write):
    """The verifier of the vault-write capability wcap(write)."""
    return list(hashlib.sha256(bytes.fromhex(wcap(write))).digest())


def supersede(acc, vault, successor, certificate):
    return acc.call("POST", f"/vaults/{vault.hex()}/supersede",
                    {"successor": list(successor), "certificate": certificate})


def conflict(epoch, current, successor=None, key_source="derived"):
    return (409, {"epoch": epoch, "successor": successor and list(successor),
                  "current": list(current), "key_source": key_source})


def check_table(test, table):
    for name, a, status, body in table:
        test.assertEqual(a.status, status, (name, a.body))
        if body is not None:
            test.assertEqual(a.json(), body, name)


class Retire(unittest.TestCase):
    def test_a_new_identity_retires_its_root(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            ann = Account(r, "ann@example.com", devices=(1, 2))
            bob = Account(r, "bob@example.com", key=3)
            self.assertEqual(put_root(ann, R).status, 200)
            self.assertEqual(bind(ann, V, R).status, 200)
            self.assertEqual(put_root(bob, B, capability=cap(3)[0]).status, 200)
            cert = [9] * 40
            first = retire(ann, R, N, cert, token=ann.devices[1])
            self.assertEqual(answer(first), (200, {"epoch": 1, "current": list(N)}))
            self.assertEqual(first.body, compact({"epoch": 1, "current": list(N)}))
            again = retire(ann, R, N, cert, token=ann.devices[1])
            self.assertEqual(again.body, first.body, "the repeat moves the epoch no further")
            # The new root is published as the retired one's successor and
            # takes the vault.
            self.assertEqual(answer(succeed(ann, N, R, cert)), (200, {}))
            self.assertEqual(answer(bind(ann, V, N, write=3)), (200, {}))
            old = ann.call("GET", "/roots/" + R.hex()).json()
            new = ann.call("GET", "/roots/" + N.hex()).json()
            self.assertEqual((old["retired"], old["epoch"], old["successor"],
                              old["successor_certificate"]), (True, 1, list(N), cert))
            self.assertEqual((new["predecessor"], new["predecessor_certificate"],
                              new["generation"]), (list(R), cert, list(V)))
            table = [
                ("another device, another identity", retire(ann, R, M, [1], token=ann.devices[2]),
                 *conflict(1, N, N)),
                ("the same parent, another certificate", retire(ann, R, N, [1]), 409,
                 {"kind": "certificate_differs"}),
                ("no certificate", retire(ann, N, M, []), 409, {"kind": "certificate_required"}),
                ("long certificate", retire(ann, N, M, [1] * 4097), 409,
                 {"kind": "certificate_malformed"}),
                ("a parent of another account", retire(ann, N, B, [1]), 404, None),
                ("unknown root", retire(ann, bytes([8] * 16), M, [1]), 404, None),
                ("another account's root", retire(bob, R, M, [1], capability=cap(3)[0]), 403,
                 None),
                ("capability refused", retire(ann, N, M, [1], capability=cap(3)[0]), 403,
                 REFUSED),
                ("not a root", ann.call("POST", "/roots/zz/retire", {}), 400, None),
                ("no such operation", ann.call("POST", f"/roots/{N.hex()}/undo", {}), 404, None),
            ]
            check_table(self, table)
            self.assertEqual(ann.call("GET", "/roots/" + N.hex()).json()["epoch"], 0,
                             "nothing refused moved the new root")

    def test_a_lost_answer_is_answered_again(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            ann = Account(r, "ann@example.com")
            self.assertEqual(put_root(ann, R).status, 200)
            r.faults(front=[{"action": "drop_answer", "method": "POST",
                             "path": f"/roots/{R.hex()}/retire"}])
            conn = r.connection(port=r.front_port, timeout=30)
            body = compact({"parent": list(N), "certificate": [5]})
            conn.request("POST", f"/roots/{R.hex()}/retire", body=body,
                         headers={"authorization": "Bearer " + ann.token,
                                  "nolvi-account-write": ann.cap,
                                  "content-type": "application/json; charset=utf-8"})
            with self.assertRaises((http.client.RemoteDisconnected, ConnectionError)):
                conn.getresponse()
            conn.close()
            again = retire(ann, R, N, [5])
            self.assertEqual(again.body, compact({"epoch": 1, "current": list(N)}))
            retires = [e["status"] for e in r.journal() if e["target"].endswith("/retire")]
            self.assertEqual(retires, [200, 200], "the handler ran for the dropped answer")


class HandOver(unittest.TestCase):
    def test_the_hand_over_table_and_the_old_generation(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            ann = Account(r, "ann@example.com", devices=(1, 2))
            self.assertEqual(put_root(ann, R).status, 200)
            self.assertEqual(bind(ann, V, R).status, 200)
            self.assertEqual(answer(label(ann, V, R, b"old")), (200, {}))
            stale = ann.call("GET", "/roots/" + R.hex()).json()
            refused = [
                ("the stored epoch", handover(ann, R, 0), *conflict(0, R)),
                ("two ahead", handover(ann, R, 2), *conflict(0, R)),
                ("another key source", handover(ann, R, 1, key_source="wrapped"), 400, None),
                ("no key source", handover(ann, R, 1, key_source=None), 400, None),
                ("long record", handover(ann, R, 1, record=[1] * 4097), 400, None),
                ("no record", handover(ann, R, 1, record=[]), 409,
                 {"kind": "certificate_required"}),
                ("short verifier", handover(ann, R, 1, verifier=[1] * 31), 400, None),
                ("unknown root", handover(ann, bytes([8] * 16), 1), 404, None),
            ]
            check_table(self, refused)
            first = handover(ann, R, stale["epoch"] + 1, record=[1] * 4096,
                             token=ann.devices[1])
            self.assertEqual(first.body, compact({"epoch": 1, "current": list(R)}))
            again = handover(ann, R, 1, record=[1] * 4096, token=ann.devices[1])
            self.assertEqual((again.status, again.body), (200, first.body))
            other = handover(ann, R, stale["epoch"] + 1, generation=G2, write=6,
                             token=ann.devices[2])
            self.assertEqual(answer(other), conflict(1, R))
            rec = ann.call("GET", "/roots/" + R.hex()).json()
            self.assertEqual((rec["epoch"], rec["generation"], rec["record"], rec["parent"],
                              rec["key_source"], rec["retired"]),
                             (1, list(G), [1] * 4096, list(N), "derived", False))
            listed = {bytes(v["vault"]): v for v in ann.call("GET", "/vaults").json()["vaults"]}
            self.assertEqual(set(listed), {V, G}, "the loser made no vault")
            self.assertEqual(listed[G]["root"], list(R))
            # The new generation writes under its own capability; the old one
            # is told the root moved on, its reads included.
            moved = (409, {"current": list(R), "epoch": 1, "successor": None})
            self.assertEqual(label(ann, G, R, b"new", write=1).status, 423)
            self.assertEqual(answer(label(ann, G, R, b"new", write=5)), (200, {}))
            self.assertEqual(label(ann, G, R).body, b"new")
            self.assertEqual(answer(label(ann, V, R)), moved)
            self.assertEqual(answer(label(ann, V, R, b"x")), moved)
            # A retired root is handed over no more.
            self.assertEqual(retire(ann, R, M, [3]).status, 200)
            self.assertEqual(answer(handover(ann, R, 3)), conflict(2, M, M))
            self.assertEqual(answer(handover(ann, R, 1, record=[1] * 4096)), conflict(2, M, M))


class Supersede(unittest.TestCase):
    def test_the_supersede_table(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            ann = Account(r, "ann@example.com")
            bob = Account(r, "bob@example.com", key=3)
            old, new, third, theirs = V, bytes([6] * 16), bytes([9] * 16), bytes([7] * 16)
            for root in (R, N, M):
                self.assertEqual(put_root(ann, root).status, 200)
            self.assertEqual(bind(ann, old, R).status, 200)
            self.assertEqual(bind(ann, new, N, write=2).status, 200)
            self.assertEqual(bind(ann, third, M, write=3).status, 200)
            self.assertEqual(put_root(bob, B, capability=cap(3)[0]).status, 200)
            self.assertEqual(bind(bob, theirs, B).status, 200)
            table = [
                ("unknown vault", supersede(ann, bytes([8] * 16), new, [1]), 410, None),
                ("another account's", supersede(ann, theirs, new, [1]), 403, None),
                ("a successor not of the account", supersede(ann, old, theirs, [1]), 404, None),
                ("no certificate", supersede(ann, old, new, []), 409,
                 {"kind": "certificate_required"}),
                ("long certificate", supersede(ann, old, new, [1] * 4097), 409,
                 {"kind": "certificate_malformed"}),
                ("superseded", supersede(ann, old, new, [1] * 4096), 200, {}),
                ("repeat", supersede(ann, old, new, [1] * 4096), 200, {}),
                ("another certificate", supersede(ann, old, new, [2]), 409,
                 {"kind": "certificate_differs"}),
                ("a successor that is no vault", supersede(ann, old, R, [1] * 4096), 404, None),
                ("another successor", supersede(ann, old, third, [1] * 4096), 409,
                 {"kind": "certificate_differs"}),
            ]
            check_table(self, table)
            self.assertEqual(ann.call("POST", f"/vaults/{old.hex()}/supersede",
                                      {"successor": list(new), "certificate": [1]},
                                      capability=cap(3)[0]).status, 403)
            listed = {bytes(v["vault"]): v for v in ann.call("GET", "/vaults").json()["vaults"]}
            self.assertEqual((listed[old]["superseded_by"], listed[old]["superseded_by_certificate"]),
                             (list(new), [1] * 4096))
            self.assertEqual(listed[new]["superseded_by"], None)
            self.assertEqual(label(ann, old, R).status, 410)
            self.assertEqual(label(ann, old, R, b"x").status, 410)
            self.assertEqual(label(ann, new, N, b"x", write=2).status, 200)


class ResetWindow(unittest.TestCase):
    def test_retire_and_hand_over_wait_for_the_window(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            ann = Account(r, "ann@example.com", auth_hash="a" * 64)
            self.assertEqual(put_root(ann, R).status, 200)
            code, _ = request_reset(r, ann.email)
            done = complete(r, ann.email, code, "b" * 64, verifier=cap(1)[1])
            self.assertEqual(done.status, 200, done.body)
            token = done.json()["access_token"]
            self.assertEqual(answer(retire(ann, R, N, [1], token=token)), (409, WINDOW))
            self.assertEqual(answer(handover(ann, R, 1, token=token)), (409, WINDOW))
            self.assertEqual(answer(retire(ann, R, N, [1], token=token, capability=cap(3)[0])),
                             (403, REFUSED), "the capability is checked first")
            advance(r, DAY + 1)
            token = login(r, ann.email, "b" * 64).json()["access_token"]
            self.assertEqual(answer(handover(ann, R, 1, token=token)),
                             (200, {"epoch": 1, "current": list(R)}))
            self.assertEqual(answer(retire(ann, R, N, [1], token=token)),
                             (200, {"epoch": 2, "current": list(N)}))


if __name__ == "__main__":
    unittest.main()
