"""Accounts and sign-in at a real nolvi-relay: registration through the mail
spool, verification, login, rotating sessions, suspension and invitations
through `nolvi-relay accounts`, and what the store keeps."""

import os
import stat
import threading
import unittest

from relay_harness import (CHEAP_ARGON2, accounts_cli, relay_with_config, spool_mails, sql_rows,
                           store_dump)

TOKEN_MEMBERS = ["access_token", "refresh_token", "access_expires_at", "refresh_expires_at",
                 "account_instance", "key_epoch", "kit_required"]


def h(c):
    return c * 64


def post(r, path, body, token=None):
    headers = {"authorization": "Bearer " + token} if token else {}
    return r.request("POST", path, body, headers)


def login(r, email, auth_hash, verifier=None):
    body = {"email": email, "auth_hash": auth_hash}
    if verifier is not None:
        body["account_verifier"] = verifier
    return post(r, "/auth/login", body)


def session(r, email, auth_hash="e" * 64):
    a = post(r, "/_test/accounts", {"email": email, "auth_hash": auth_hash})
    assert a.status == 200, a.body
    return a.json()


class RegisterVerifyLogin(unittest.TestCase):
    def test_through_the_spool(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            a = post(r, "/auth/register",
                     {"email": " Ann@Example.COM ", "auth_hash": h("a"), "invitation": None})
            self.assertEqual((a.status, a.json()), (200, {"pending_verification": True}))
            mails = spool_mails(r)
            self.assertEqual(len(mails), 1)
            path, headers, body = mails[0]
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
            self.assertEqual(headers["To"], "<ann@example.com>")
            code = headers["X-Nolvi-Code"]
            self.assertRegex(code, r"^\d{8}$")
            self.assertIn(code, body)

            a = login(r, "ann@example.com", h("a"))
            self.assertEqual((a.status, a.json()), (403, {"kind": "address_unverified"}))
            wrong = "00000000" if code != "00000000" else "11111111"
            a = post(r, "/auth/verify", {"email": "ann@example.com", "token": wrong,
                                         "auth_hash": h("a")})
            self.assertEqual(a.status, 401)
            a = post(r, "/auth/verify", {"email": "ann@example.com", "token": code,
                                         "auth_hash": h("b")})
            self.assertEqual(a.status, 401)
            a = post(r, "/auth/verify", {"email": "ann@example.com", "token": code,
                                         "auth_hash": h("a")})
            self.assertEqual((a.status, a.json()), (200, {}))

            verifier = list(range(32))
            first = login(r, "ann@example.com", h("a"), verifier)
            self.assertEqual(first.status, 200, first.body)
            t = first.json()
            self.assertEqual(list(t), TOKEN_MEMBERS)
            self.assertEqual(t["key_epoch"], 0)
            self.assertIs(t["kit_required"], True)
            self.assertEqual(len(t["account_instance"]), 16)
            self.assertEqual(t["access_expires_at"] + 60 * 24 * 3600 - 900,
                             t["refresh_expires_at"])
            again = login(r, "ann@example.com", h("a")).json()
            self.assertEqual(again["account_instance"], t["account_instance"])
            self.assertNotEqual(again["access_token"], t["access_token"])
            # A login without the verifier keeps the stored one.
            kept = sql_rows(r, "SELECT account_verifier FROM accounts")[0][0]
            self.assertEqual(list(kept), verifier)


class SignInTable(unittest.TestCase):
    def test_refusals(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            session(r, "bo@example.com", h("b"))
            wrong = login(r, "bo@example.com", h("c"))
            unknown = login(r, "nobody@example.com", h("b"))
            self.assertEqual(wrong.status, 401)
            self.assertEqual((unknown.status, unknown.body), (401, wrong.body))
            self.assertNotIn("kind", wrong.json())
            rows = [
                ({"email": "bo@example.com", "auth_hash": "B" * 64}, 400),
                ({"email": "bo@example.com", "auth_hash": "b" * 63}, 400),
                ({"email": "bo@example.com", "auth_hash": "b" * 64, "account_verifier": [1] * 31},
                 400),
                ({"email": "x" * 243 + "@example.com", "auth_hash": h("b")}, 400),
                ({"email": 7, "auth_hash": h("b")}, 400),
            ]
            for body, status in rows:
                a = post(r, "/auth/login", body)
                self.assertEqual(a.status, status, body)
                self.assertIn("error", a.json())
            dup = r.request("POST", "/auth/login",
                            b'{"email":"bo@example.com","email":"x@y.z","auth_hash":"' +
                            h("b").encode() + b'"}')
            self.assertEqual(dup.status, 400)

    def test_suspension_by_the_cli(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            t = session(r, "cy@example.com", h("c"))
            code, _, err = accounts_cli(r, "suspend", "cy@example.com", "--sentence",
                                        "Unpaid since May.")
            self.assertEqual(code, 0, err)
            want = {"kind": "suspended", "sentence": "Unpaid since May."}
            a = login(r, "cy@example.com", h("c"))
            self.assertEqual((a.status, a.json()), (403, want))
            a = post(r, "/auth/refresh", {"refresh_token": t["refresh_token"]})
            self.assertEqual((a.status, a.json()), (403, want))
            a = post(r, "/auth/logout", {}, token=t["access_token"])
            self.assertEqual((a.status, a.json()), (403, want))
            code, out, _ = accounts_cli(r, "show", "cy@example.com")
            self.assertIn("suspended: yes", out)
            self.assertNotIn("argon2", out)
            code, _, err = accounts_cli(r, "suspend", "cy@example.com", "--sentence", "x" * 257)
            self.assertEqual(code, 2)

            self.assertEqual(accounts_cli(r, "unsuspend", "cy@example.com")[0], 0)
            a = post(r, "/auth/refresh", {"refresh_token": t["refresh_token"]})
            self.assertEqual(a.status, 200, a.body)
            a = post(r, "/auth/logout", {}, token=a.json()["access_token"])
            self.assertEqual(a.status, 200)
            self.assertEqual(login(r, "cy@example.com", h("c")).status, 200)
            code, out, _ = accounts_cli(r, "list")
            self.assertRegex(out, r"^\d+\tcy@example\.com\tverified\tactive\n$")
            self.assertEqual(accounts_cli(r, "verify", "nobody@example.com")[0], 1)

    def test_invitations(self):
        with relay_with_config(CHEAP_ARGON2 + "require_invitation = true\n") as r:
            code, out, _ = accounts_cli(r, "invite")
            self.assertEqual(code, 0)
            invitation = out.strip()
            refused = {"kind": "invitation_refused"}
            for email, inv in [("d1@example.com", None), ("d2@example.com", "NOPE")]:
                a = post(r, "/auth/register", {"email": email, "auth_hash": h("d"),
                                               "invitation": inv})
                self.assertEqual((a.status, a.json()), (403, refused), inv)
            a = post(r, "/auth/register", {"email": "d3@example.com", "auth_hash": h("d"),
                                           "invitation": invitation})
            self.assertEqual(a.status, 200)
            a = post(r, "/auth/register", {"email": "d4@example.com", "auth_hash": h("d"),
                                           "invitation": invitation})
            self.assertEqual((a.status, a.json()), (403, refused))
            self.assertEqual(len(spool_mails(r)), 1)

    def test_a_verified_address_registered_again_keeps_its_password(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            session(r, "ed@example.com", h("e"))
            a = post(r, "/auth/register", {"email": "ed@example.com", "auth_hash": h("f"),
                                           "invitation": None})
            self.assertEqual((a.status, a.json()), (200, {"pending_verification": True}))
            (_, headers, body), = spool_mails(r)
            self.assertNotIn("X-Nolvi-Code", headers)
            self.assertIn("already registered", body)
            self.assertEqual(login(r, "ed@example.com", h("e")).status, 200)
            self.assertEqual(login(r, "ed@example.com", h("f")).status, 401)


class Rotation(unittest.TestCase):
    def test_spent_tokens_end_the_family(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            t = session(r, "fa@example.com")
            a = post(r, "/auth/refresh", {"refresh_token": t["refresh_token"]})
            self.assertEqual(a.status, 200)
            newest = a.json()
            self.assertEqual(list(newest), TOKEN_MEMBERS)
            self.assertEqual(newest["account_instance"], t["account_instance"])
            a = post(r, "/auth/refresh", {"refresh_token": t["refresh_token"]})
            self.assertEqual(a.status, 401)
            self.assertEqual(post(r, "/auth/logout", {}, newest["access_token"]).status, 401)
            self.assertEqual(post(r, "/auth/refresh",
                                  {"refresh_token": newest["refresh_token"]}).status, 401)

    def test_eight_threads_race_one_refresh_token(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            t = session(r, "ga@example.com")
            statuses = []
            lock = threading.Lock()
            gate = threading.Barrier(8)

            def racer():
                conn = r.connection()
                gate.wait()
                a = r.request("POST", "/auth/refresh", {"refresh_token": t["refresh_token"]},
                              conn=conn)
                conn.close()
                with lock:
                    statuses.append(a.status)

            ts = [threading.Thread(target=racer) for _ in range(8)]
            for x in ts:
                x.start()
            for x in ts:
                x.join(60)
            self.assertEqual(sorted(statuses), [200] + [401] * 7)

    def test_logout_and_access_expiry(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            t = session(r, "ha@example.com")
            self.assertEqual(post(r, "/auth/logout", {}, t["access_token"]).status, 200)
            self.assertEqual(post(r, "/auth/logout", {}, t["access_token"]).status, 401)
            self.assertEqual(post(r, "/auth/refresh",
                                  {"refresh_token": t["refresh_token"]}).status, 401)
            self.assertEqual(post(r, "/auth/logout", {}).status, 401)
            self.assertEqual(post(r, "/auth/logout", {}, "not-a-token").status, 401)

            t = session(r, "ha@example.com")
            r.hook("/_test/clock", {"advance_s": 899})
            u = session(r, "ha@example.com")
            r.hook("/_test/clock", {"advance_s": 2})
            self.assertEqual(post(r, "/auth/logout", {}, t["access_token"]).status, 401)
            self.assertEqual(post(r, "/auth/logout", {}, u["access_token"]).status, 200)


class LimitsAndSecrets(unittest.TestCase):
    def test_eleventh_login_in_a_minute(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            session(r, "ia@example.com", h("a"))
            statuses = [login(r, "ia@example.com", h("a")).status for _ in range(10)]
            self.assertEqual(statuses, [200] * 10)
            a = login(r, "ia@example.com", h("a"))
            self.assertEqual(a.status, 429)
            self.assertLessEqual(int(a.header("retry-after")), 10)
            self.assertGreaterEqual(int(a.header("retry-after")), 1)
            # Another address has its own bucket; the test clock refills.
            self.assertEqual(login(r, "other@example.com", h("a")).status, 401)
            r.hook("/_test/clock", {"advance_s": 60})
            self.assertEqual(login(r, "ia@example.com", h("a")).status, 200)

    def test_fourth_mail_in_an_hour(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            body = {"email": "ka@example.com", "auth_hash": h("a"), "invitation": None}
            self.assertEqual(post(r, "/auth/register", body).status, 200)
            for _ in range(2):
                a = post(r, "/auth/request-verification", {"email": "ka@example.com"})
                self.assertEqual((a.status, a.json()), (200, {}))
            a = post(r, "/auth/request-verification", {"email": "ka@example.com"})
            self.assertEqual(a.status, 429)
            self.assertLessEqual(int(a.header("retry-after")), 10)
            self.assertEqual(len(spool_mails(r)), 3)
            # Each new code replaces the one before.
            codes = [m[1]["X-Nolvi-Code"] for m in spool_mails(r)]
            a = post(r, "/auth/verify", {"email": "ka@example.com", "token": codes[0],
                                         "auth_hash": h("a")})
            self.assertEqual(a.status, 401 if codes[0] != codes[2] else 200)
            a = post(r, "/auth/verify", {"email": "ka@example.com", "token": codes[2],
                                         "auth_hash": h("a")})
            self.assertEqual(a.status, 200)
            # An unknown address is answered alike and mailed nothing.
            a = post(r, "/auth/request-verification", {"email": "nobody@example.com"})
            self.assertEqual((a.status, a.json()), (200, {}))
            self.assertEqual(len(spool_mails(r)), 3)

    def test_the_store_keeps_no_secret_in_the_clear(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            secrets = []
            post(r, "/auth/register", {"email": "ja@example.com", "auth_hash": h("7"),
                                       "invitation": None})
            code = spool_mails(r)[0][1]["X-Nolvi-Code"]
            post(r, "/auth/verify", {"email": "ja@example.com", "token": code,
                                     "auth_hash": h("7")})
            t = login(r, "ja@example.com", h("7")).json()
            u = post(r, "/auth/refresh", {"refresh_token": t["refresh_token"]}).json()
            secrets += [h("7"), code, t["access_token"], t["refresh_token"], u["access_token"],
                        u["refresh_token"]]
            dump = store_dump(r)
            self.assertIn("ja@example.com", dump)
            for s in secrets:
                self.assertNotIn(s, dump)
            self.assertNotIn(bytes.fromhex(h("7")).hex().upper(), dump)
            self.assertNotIn(bytes.fromhex(h("7")).hex(), dump)
            for path, _, _ in spool_mails(r):
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
            self.assertNotIn(t["access_token"], r.log())
            self.assertNotIn(code, r.log())


class Load(unittest.TestCase):
    def test_rotations_with_replays(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            bad = []

            def clean(n):
                t = session(r, f"load{n}@example.com")
                conn = r.connection(timeout=120)
                for _ in range(50):
                    a = r.request("POST", "/auth/refresh",
                                  {"refresh_token": t["refresh_token"]}, conn=conn)
                    if a.status != 200:
                        bad.append((n, a.status))
                        break
                    t = a.json()
                conn.close()

            def replayer(n):
                conn = r.connection(timeout=120)
                for i in range(50):
                    t = session(r, f"replay{n}@example.com")
                    a = r.request("POST", "/auth/refresh", {"refresh_token": t["refresh_token"]},
                                  conn=conn)
                    b = r.request("POST", "/auth/refresh", {"refresh_token": t["refresh_token"]},
                                  conn=conn)
                    if a.status >= 500 or b.status != 401:
                        bad.append(("replay", n, a.status, b.status))
                conn.close()

            ts = [threading.Thread(target=clean, args=(n,)) for n in range(12)]
            ts += [threading.Thread(target=replayer, args=(n,)) for n in range(4)]
            for x in ts:
                x.start()
            for x in ts:
                x.join(600)
            self.assertEqual(bad, [])


if __name__ == "__main__":
    unittest.main()
