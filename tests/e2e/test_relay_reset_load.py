"""Password resets under load at a real nolvi-relay: eight threads each
reset their own account a hundred times, signing in between, with the
mail and sign-in buckets lifted."""

import os
import threading
import unittest

from relay_harness import CHEAP_ARGON2, relay_with_config

THREADS = 8
CYCLES = 100


def hash_of(n, i):
    return f"{n:02x}{i:04x}".ljust(64, "0")


class SpoolReader:
    """Reads each spool file once, for every thread: (name, recipient,
    reset code)."""

    def __init__(self, folder):
        self.folder = folder
        self.lock = threading.Lock()
        self.read = {}

    def codes_for(self, to):
        with self.lock:
            for name in os.listdir(self.folder):
                if name.startswith(".") or name in self.read:
                    continue
                with open(os.path.join(self.folder, name), encoding="utf-8",
                          newline="") as f:
                    head = f.read().partition("\r\n\r\n")[0]
                headers = dict(line.split(": ", 1) for line in head.split("\r\n"))
                self.read[name] = (headers["To"], headers.get("X-Nolvi-Code"))
            return {name: code for name, (who, code) in self.read.items() if who == to}


class Load(unittest.TestCase):
    def test_reset_cycles_with_logins_between(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            r.hook("/_test/limits", {"mail": {"lift": True}, "login": {"lift": True}})
            spool = SpoolReader(r.spool)
            bad = []
            last = {}

            def cycles(n):
                email = f"load{n}@example.com"
                conn = r.connection(timeout=120)
                a = r.request("POST", "/_test/accounts",
                              {"email": email, "auth_hash": hash_of(n, 0)}, conn=conn)
                if a.status != 200:
                    bad.append((n, "account", a.status))
                    return
                used = set()
                for i in range(1, CYCLES + 1):
                    a = r.request("POST", "/auth/reset/request", {"email": email}, conn=conn)
                    if a.status != 200:
                        bad.append((n, i, "request", a.status))
                        return
                    fresh = {k: v for k, v in spool.codes_for(f"<{email}>").items()
                             if k not in used}
                    if len(fresh) != 1:
                        bad.append((n, i, "mails", len(fresh)))
                        return
                    (name, code), = fresh.items()
                    used.add(name)
                    a = r.request("POST", "/auth/reset/complete",
                                  {"email": email, "token": code,
                                   "new_auth_hash": hash_of(n, i),
                                   "account_verifier": [i % 256] * 32}, conn=conn)
                    if a.status != 200:
                        bad.append((n, i, "complete", a.status))
                        return
                    last[n] = i
                    a = r.request("POST", "/auth/login",
                                  {"email": email, "auth_hash": hash_of(n, i)}, conn=conn)
                    if a.status != 200:
                        bad.append((n, i, "login", a.status))
                        return
                conn.close()

            ts = [threading.Thread(target=cycles, args=(n,)) for n in range(THREADS)]
            for t in ts:
                t.start()
            for t in ts:
                t.join(280)
            self.assertEqual(bad, [])
            for n in range(THREADS):
                self.assertEqual(last.get(n), CYCLES)
                email = f"load{n}@example.com"
                a = r.request("POST", "/auth/login",
                              {"email": email, "auth_hash": hash_of(n, CYCLES)})
                self.assertEqual(a.status, 200, email)
                a = r.request("POST", "/auth/login",
                              {"email": email, "auth_hash": hash_of(n, CYCLES - 1)})
                self.assertEqual(a.status, 401, email)
            server_errors = [e for e in r.journal() if e.get("status", 0) >= 500]
            self.assertEqual(server_errors, [])


if __name__ == "__main__":
    unittest.main()
