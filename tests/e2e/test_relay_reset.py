"""Password reset, its undo and cancel, rebind, account deletion and
`nolvi-relay gc` at a real nolvi-relay, with codes read from the mail
spool and time moved with the test clock."""

import re
import subprocess
import unittest

from relay_harness import (CHEAP_ARGON2, RELAY_BIN, accounts_cli, relay_with_config,
                           spool_mails, sql_rows)

TOKEN_MEMBERS = ["access_token", "refresh_token", "access_expires_at", "refresh_expires_at",
                 "account_instance", "key_epoch", "kit_required"]
DAY = 24 * 3600
WINDOW = {"kind": "reset_window"}


def h(c):
    return c * 64


def post(r, path, body, token=None):
    headers = {"authorization": "Bearer " + token} if token else {}
    return r.request("POST", path, body, headers)


def delete(r, auth_hash, token):
    return r.request("DELETE", "/account", {"auth_hash": auth_hash},
                     {"authorization": "Bearer " + token})


def rebind(r, current, new, token):
    return post(r, "/auth/rebind", {"current_auth_hash": current, "new_auth_hash": new}, token)


def login(r, email, auth_hash, verifier=None):
    body = {"email": email, "auth_hash": auth_hash}
    if verifier is not None:
        body["account_verifier"] = verifier
    return post(r, "/auth/login", body)


def session(r, email, auth_hash, verifier=None):
    body = {"email": email, "auth_hash": auth_hash}
    if verifier is not None:
        body["account_verifier"] = verifier
    a = post(r, "/_test/accounts", body)
    assert a.status == 200, a.body
    return a.json()


def refresh(r, t):
    return post(r, "/auth/refresh", {"refresh_token": t["refresh_token"]})


def request_reset(r, email):
    """Asks for a reset; the (reset code, cancel code) of the mail it sent."""
    before = len(spool_mails(r))
    a = post(r, "/auth/reset/request", {"email": email})
    assert (a.status, a.json()) == (200, {}), a.body
    mails = spool_mails(r)
    assert len(mails) == before + 1, mails
    headers = mails[-1][1]
    return headers["X-Nolvi-Code"], headers["X-Nolvi-Cancel-Code"]


def complete(r, email, code, new_hash, verifier=None):
    return post(r, "/auth/reset/complete",
                {"email": email, "token": code, "new_auth_hash": new_hash,
                 "account_verifier": verifier if verifier is not None else [9] * 32})


def reset(r, email, new_hash):
    """A completed reset: (its token answer, its cancel code)."""
    code, cancel = request_reset(r, email)
    a = complete(r, email, code, new_hash)
    assert a.status == 200, a.body
    return a.json(), cancel


def advance(r, seconds):
    return r.hook("/_test/clock", {"advance_s": seconds})["now"]


def query(r, sql, *args):
    return sql_rows(r, sql, *args)


def other(code):
    return "00000000" if code != "00000000" else "11111111"


class Reset(unittest.TestCase):
    def test_one_mail_burned_code_and_completion(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            old = session(r, "ann@example.com", h("a"), [1] * 32)
            a = post(r, "/auth/reset/request", {"email": "nobody@example.com"})
            self.assertEqual((a.status, a.json()), (200, {}))
            self.assertEqual(spool_mails(r), [])

            code, cancel = request_reset(r, " Ann@Example.com ")
            (_, headers, body), = spool_mails(r)
            self.assertEqual(headers["To"], "<ann@example.com>")
            self.assertRegex(code, r"^\d{8}$")
            self.assertRegex(cancel, r"^[A-Z2-7]{26}$")
            self.assertIn(code, body)
            self.assertIn(cancel, body)
            for _ in range(5):
                self.assertEqual(complete(r, "ann@example.com", other(code), h("b")).status, 401)
            self.assertEqual(complete(r, "ann@example.com", code, h("b")).status, 401,
                             "five misses burn the code")
            self.assertEqual(login(r, "ann@example.com", h("a")).status, 200)

            code, _ = request_reset(r, "ann@example.com")
            a = complete(r, "ann@example.com", code, h("b"), list(range(32)))
            self.assertEqual(a.status, 200, a.body)
            t = a.json()
            self.assertEqual(list(t), TOKEN_MEMBERS)
            self.assertEqual(t["account_instance"], old["account_instance"])
            self.assertEqual(query(r, "SELECT account_verifier FROM accounts"),
                             [(bytes(range(32)),)])
            self.assertEqual(refresh(r, old).status, 401)
            advance(r, 60)  # completions and logins share one bucket per address
            self.assertEqual(complete(r, "ann@example.com", code, h("c")).status, 401, "spent")
            self.assertEqual(login(r, "ann@example.com", h("a")).status, 401)
            self.assertEqual(login(r, "ann@example.com", h("b")).status, 200)
            self.assertEqual(refresh(r, t).status, 200)
            # Neither code is in the store or the log.
            dump = "\n".join(str(row) for row in query(r, "SELECT * FROM resets"))
            for secret in (code, cancel):
                self.assertNotIn(secret, dump)
                self.assertNotIn(secret, r.log())

    def test_refused_requests(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            session(r, "bea@example.com", h("a"))
            code, _ = request_reset(r, "bea@example.com")
            rows = [
                {"email": "bea@example.com", "token": code, "new_auth_hash": h("b")},
                {"email": "bea@example.com", "token": code, "new_auth_hash": "B" * 64,
                 "account_verifier": [1] * 32},
                {"email": "bea@example.com", "token": 5, "new_auth_hash": h("b"),
                 "account_verifier": [1] * 32},
            ]
            for body in rows:
                self.assertEqual(post(r, "/auth/reset/complete", body).status, 400, body)
            self.assertEqual(complete(r, "nobody@example.com", code, h("b")).status, 401)
            self.assertEqual(complete(r, "bea@example.com", code, h("b")).status, 200,
                             "refused requests spent no try")
            # The fourth mail in an hour waits.
            for _ in range(2):
                request_reset(r, "bea@example.com")
            a = post(r, "/auth/reset/request", {"email": "bea@example.com"})
            self.assertEqual(a.status, 429)

    def test_code_expires_after_thirty_minutes(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            session(r, "cal@example.com", h("a"))
            code, _ = request_reset(r, "cal@example.com")
            advance(r, 30 * 60 + 1)
            self.assertEqual(complete(r, "cal@example.com", code, h("b")).status, 401)
            # A newer request replaces the code before it.
            first, _ = request_reset(r, "cal@example.com")
            second, _ = request_reset(r, "cal@example.com")
            if first != second:
                self.assertEqual(complete(r, "cal@example.com", first, h("b")).status, 401)
            self.assertEqual(complete(r, "cal@example.com", second, h("b")).status, 200)


class Window(unittest.TestCase):
    def test_deletion_and_rebind_wait_a_day(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            session(r, "dan@example.com", h("a"))
            reset(r, "dan@example.com", h("b"))
            advance(r, DAY - 60)
            t = login(r, "dan@example.com", h("b")).json()
            a = delete(r, h("b"), t["access_token"])
            self.assertEqual((a.status, a.json()), (409, WINDOW))
            a = rebind(r, h("b"), h("c"), t["access_token"])
            self.assertEqual((a.status, a.json()), (409, WINDOW))
            self.assertEqual(login(r, "dan@example.com", h("b")).status, 200, "nothing moved")
            advance(r, 61)
            self.assertEqual(rebind(r, h("b"), h("c"), t["access_token"]).status, 200)
            self.assertEqual(login(r, "dan@example.com", h("c")).status, 200)
            self.assertEqual(delete(r, h("c"), t["access_token"]).status, 200)
            self.assertEqual(login(r, "dan@example.com", h("c")).status, 401)


class UndoAndCancel(unittest.TestCase):
    def test_undo(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            before = session(r, "eve@example.com", h("a"), [1] * 32)
            after, _ = reset(r, "eve@example.com", h("b"))
            undo = {"email": "eve@example.com", "previous_auth_hash": h("b")}
            self.assertEqual(post(r, "/auth/reset/undo", undo).status, 401, "not the previous")
            undo["previous_auth_hash"] = h("a")
            a = post(r, "/auth/reset/undo", undo)
            self.assertEqual((a.status, a.json()), (200, {}))
            self.assertEqual(query(r, "SELECT account_verifier FROM accounts"),
                             [(bytes([1] * 32),)])
            self.assertEqual(login(r, "eve@example.com", h("b")).status, 401)
            t = login(r, "eve@example.com", h("a")).json()
            for s in (before, after):
                self.assertEqual(refresh(r, s).status, 401)
            self.assertEqual(post(r, "/auth/logout", {}, after["access_token"]).status, 401)
            self.assertEqual(post(r, "/auth/reset/undo", undo).status, 401, "done already")
            # The window closed with the undo.
            self.assertEqual(rebind(r, h("a"), h("a"), t["access_token"]).status, 200)

            # A second reset within seven days cannot be taken back, by
            # either means.
            advance(r, 3600)
            _, cancel = reset(r, "eve@example.com", h("c"))
            self.assertEqual(post(r, "/auth/reset/undo", undo).status, 401)
            self.assertEqual(post(r, "/auth/reset/cancel", {"token": cancel}).status, 401)
            self.assertEqual(login(r, "eve@example.com", h("c")).status, 200)

    def test_undo_after_a_day(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            session(r, "fay@example.com", h("a"))
            _, cancel = reset(r, "fay@example.com", h("b"))
            advance(r, DAY + 1)
            undo = {"email": "fay@example.com", "previous_auth_hash": h("a")}
            self.assertEqual(post(r, "/auth/reset/undo", undo).status, 401)
            self.assertEqual(post(r, "/auth/reset/cancel", {"token": cancel}).status, 401)
            self.assertEqual(post(r, "/auth/reset/undo",
                                  {"email": "nobody@example.com",
                                   "previous_auth_hash": h("a")}).status, 401)
            self.assertEqual(login(r, "fay@example.com", h("b")).status, 200)

    def test_cancel(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            before = session(r, "gus@example.com", h("a"))
            after, cancel = reset(r, "gus@example.com", h("b"))
            wrong = "A" * 26 if cancel != "A" * 26 else "B" * 26
            self.assertEqual(post(r, "/auth/reset/cancel", {"token": wrong}).status, 401)
            a = post(r, "/auth/reset/cancel", {"token": " " + cancel.lower() + "\n"})
            self.assertEqual((a.status, a.json()), (200, {}))
            self.assertEqual(login(r, "gus@example.com", h("b")).status, 401)
            self.assertEqual(login(r, "gus@example.com", h("a")).status, 200)
            for s in (before, after):
                self.assertEqual(refresh(r, s).status, 401)
            self.assertEqual(post(r, "/auth/reset/cancel", {"token": cancel}).status, 401,
                             "spent")

    def test_cancel_before_completion_kills_the_code(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            session(r, "hal@example.com", h("a"))
            code, cancel = request_reset(r, "hal@example.com")
            self.assertEqual(post(r, "/auth/reset/cancel", {"token": cancel}).status, 200)
            self.assertEqual(complete(r, "hal@example.com", code, h("b")).status, 401)
            self.assertEqual(login(r, "hal@example.com", h("a")).status, 200)
            # Withdrawing a reset is no undo: a later one may still be.
            advance(r, 3600)
            _, cancel = reset(r, "hal@example.com", h("b"))
            self.assertEqual(post(r, "/auth/reset/cancel", {"token": cancel}).status, 200)
            self.assertEqual(login(r, "hal@example.com", h("a")).status, 200)


class Rebind(unittest.TestCase):
    def test_rebind(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            t = session(r, "ida@example.com", h("a"), [3] * 32)
            self.assertEqual(rebind(r, h("c"), h("b"), t["access_token"]).status, 401)
            self.assertEqual(rebind(r, h("a"), h("b"), None).status, 401)
            self.assertEqual(rebind(r, h("a"), "b" * 63, t["access_token"]).status, 400)
            a = rebind(r, h("a"), h("b"), t["access_token"])
            self.assertEqual((a.status, a.json()), (200, {}))
            self.assertEqual(login(r, "ida@example.com", h("a")).status, 401)
            self.assertEqual(query(r, "SELECT account_verifier FROM accounts"),
                             [(bytes([3] * 32),)], "the verifier stays")
            self.assertEqual(login(r, "ida@example.com", h("b"), [4] * 32).status, 200)
            self.assertEqual(query(r, "SELECT account_verifier FROM accounts"),
                             [(bytes([4] * 32),)])
            self.assertEqual(refresh(r, t).status, 200, "sessions stay")


ACCOUNT_TABLES = [
    ("accounts", "id = ?"),
    ("auth_codes", "account_id = ?"),
    ("sessions", "account_id = ?"),
    ("tokens", "session_id IN (SELECT id FROM sessions WHERE account_id = ?)"),
    ("resets", "account_id = ?"),
    ("invitations", "spent_by = ?"),
]


def rows_of(r, account_id):
    return {t: query(r, f"SELECT * FROM {t} WHERE {where}", account_id)
            for t, where in ACCOUNT_TABLES}


class Deletion(unittest.TestCase):
    def test_two_accounts(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            t = session(r, "jo@example.com", h("a"))
            session(r, "kim@example.com", h("b"))
            for email in ("jo@example.com", "kim@example.com"):
                post(r, "/auth/reset/request", {"email": email})
                login(r, email, h("a") if email.startswith("jo") else h("b"))
            (jo,), = query(r, "SELECT id FROM accounts WHERE email = 'jo@example.com'")
            (kim,), = query(r, "SELECT id FROM accounts WHERE email = 'kim@example.com'")
            kept = rows_of(r, kim)
            self.assertTrue(all(kept[t] for t in ("accounts", "sessions", "tokens", "resets")))

            self.assertEqual(delete(r, h("b"), t["access_token"]).status, 401)
            self.assertEqual(delete(r, h("a"), "nope").status, 401)
            advance(r, 901)
            self.assertEqual(delete(r, h("a"), t["access_token"]).status, 401, "expired")
            t = refresh(r, t).json()
            a = delete(r, h("a"), t["access_token"])
            self.assertEqual((a.status, a.json()), (200, {}))
            self.assertEqual(rows_of(r, jo), {t: [] for t, _ in ACCOUNT_TABLES})
            self.assertEqual(rows_of(r, kim), kept)
            self.assertEqual(refresh(r, t).status, 401)
            self.assertEqual(login(r, "jo@example.com", h("a")).status, 401)

            again = session(r, "jo@example.com", h("a"))
            self.assertNotEqual(again["account_instance"], t["account_instance"])

    def test_by_the_operator_and_the_invitation_stays_spent(self):
        with relay_with_config(CHEAP_ARGON2 + "require_invitation = true\n") as r:
            invitation = accounts_cli(r, "invite")[1].strip()
            a = post(r, "/auth/register", {"email": "lu@example.com", "auth_hash": h("a"),
                                           "invitation": invitation})
            self.assertEqual(a.status, 200)
            code = spool_mails(r)[0][1]["X-Nolvi-Code"]
            post(r, "/auth/verify", {"email": "lu@example.com", "token": code,
                                     "auth_hash": h("a")})
            t = login(r, "lu@example.com", h("a")).json()
            # Deleted in its reset window: the operator is not held back.
            reset(r, "lu@example.com", h("b"))
            status, out, err = accounts_cli(r, "delete", "LU@example.com")
            self.assertEqual((status, out), (0, "deleted lu@example.com\n"), err)
            self.assertEqual(accounts_cli(r, "delete", "lu@example.com")[0], 1)
            self.assertEqual(refresh(r, t).status, 401)
            self.assertEqual(query(r, "SELECT COUNT(*) FROM accounts"), [(0,)])
            a = post(r, "/auth/register", {"email": "mo@example.com", "auth_hash": h("a"),
                                           "invitation": invitation})
            self.assertEqual((a.status, a.json()), (403, {"kind": "invitation_refused"}))


def gc(r, *args):
    p = subprocess.run([RELAY_BIN, "gc", "--db", r.db, *args], capture_output=True, text=True,
                       timeout=60)
    return p.returncode, p.stdout, p.stderr


def table_counts(r):
    return {t: query(r, f"SELECT COUNT(*) FROM {t}")[0][0]
            for t in ("tokens", "sessions", "auth_codes", "resets")}


class Gc(unittest.TestCase):
    def test_after_sixty_one_days(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            s1 = session(r, "na@example.com", h("a"))
            s1 = refresh(r, s1).json()
            self.assertEqual(post(r, "/auth/logout", {}, s1["access_token"]).status, 200)
            session(r, "nb@example.com", h("b"))
            post(r, "/auth/register", {"email": "nc@example.com", "auth_hash": h("c"),
                                       "invitation": None})
            request_reset(r, "nb@example.com")
            now = advance(r, 61 * DAY)
            live = login(r, "nb@example.com", h("b")).json()
            stale = live
            live = refresh(r, live).json()

            before = table_counts(r)
            status, out, err = gc(r, "--dry-run", "--now", str(now))
            self.assertEqual(status, 0, err)
            # nc@ never verified its address: it goes after a week.
            self.assertEqual(out, "gc: tokens 6, codes 1, sessions 2, resets 1, uploads 0, "
                                  "accounts 1 (dry run: nothing removed)\n")
            self.assertEqual(table_counts(r), before)

            status, out, err = gc(r, "--now", str(now))
            self.assertEqual((status, out), (0, "gc: tokens 6, codes 1, sessions 2, resets 1, "
                                            "uploads 0, accounts 1\n"),
                             err)
            self.assertEqual(table_counts(r),
                             {"tokens": 4, "sessions": 1, "auth_codes": 0, "resets": 0})
            self.assertEqual(gc(r, "--now", str(now))[1],
                             "gc: tokens 0, codes 0, sessions 0, resets 0, uploads 0, "
                             "accounts 0\n")
            live = refresh(r, live)
            self.assertEqual(live.status, 200, "the live session is kept")
            # The spent token is kept, so its replay still ends the session.
            self.assertEqual(refresh(r, stale).status, 401)
            self.assertEqual(refresh(r, live.json()).status, 401)

    def test_refusals(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            p = subprocess.run([RELAY_BIN, "gc"], capture_output=True, text=True, timeout=60)
            self.assertEqual(p.returncode, 2)
            self.assertIn("--db", p.stderr)
            self.assertEqual(gc(r, "--now", "soon")[0], 2)
            self.assertRegex(gc(r)[1], re.compile(r"^gc: tokens 0, codes 0, sessions 0, "
                                                  r"resets 0, uploads 0, accounts 0\n$"))


if __name__ == "__main__":
    unittest.main()
