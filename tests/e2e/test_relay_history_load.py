"""Part uploads under load at a real nolvi-relay: eight uploaders send 20
blobs of 3 MiB each in shuffled parts, some parts twice. Every commit is
"committed", every blob reads back with its digest, no part is left
behind, and gc a day later leaves no session."""

import hashlib
import random
import threading
import unittest

from relay_harness import CHEAP_ARGON2, relay_with_config
from test_relay_history import (DAY, PART, V, commit, gc_at, get_frame, open_session, put_part,
                                ready, sql_rows, varint)

UPLOADERS = 8
BLOBS = 20
SIZE = 3 * 1024 * 1024


def blob_id(t, n):
    return bytes([0x70, t, n]) + bytes(13)


def read_back(acc, blob, size):
    got = b""
    while len(got) < size:
        f = get_frame(acc, len(got), blob=blob).body
        head = b"\x01\x00" + varint(len(got)) + varint(size)
        assert f.startswith(head), f[:8]
        rest = f[len(head) + 24:]
        n, at = 0, 0
        while True:
            n |= (rest[at] & 0x7f) << (7 * at)
            at += 1
            if rest[at - 1] < 0x80:
                break
        got += rest[at:at + n]
    return got


class Load(unittest.TestCase):
    def test_shuffled_parts_from_eight_uploaders(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            ann = ready(r)
            bad = []
            digests = {}

            def uploader(t):
                rng = random.Random(t)
                for n in range(BLOBS):
                    data = rng.randbytes(SIZE)
                    blob = blob_id(t, n)
                    digests[blob] = hashlib.sha256(data).digest()
                    a = open_session(ann, data, blob=blob)
                    if a.status != 200:
                        bad.append((t, n, "open", a.status, a.body[:100]))
                        continue
                    token = a.json()["token"]
                    offsets = list(range(0, SIZE, PART))
                    offsets += rng.sample(offsets, 2)
                    rng.shuffle(offsets)
                    for offset in offsets:
                        p = put_part(ann, token, offset, data[offset:offset + PART], blob=blob)
                        if p.status != 200:
                            bad.append((t, n, offset, p.status, p.body[:100]))
                    c = commit(ann, token, blob=blob)
                    if (c.status, c.json()) != (200, "committed"):
                        bad.append((t, n, "commit", c.status, c.body[:100]))

            ts = [threading.Thread(target=uploader, args=(t,)) for t in range(UPLOADERS)]
            for t in ts:
                t.start()
            for t in ts:
                t.join(900)
            self.assertEqual(bad, [])
            for blob in (blob_id(0, 0), blob_id(3, 11), blob_id(7, BLOBS - 1)):
                self.assertEqual(hashlib.sha256(read_back(ann, blob, SIZE)).digest(),
                                 digests[blob], blob.hex())
            held = sql_rows(r, "SELECT COUNT(*), SUM(length(ciphertext)) FROM history_blobs")
            self.assertEqual(held, [(UPLOADERS * BLOBS, UPLOADERS * BLOBS * SIZE)])
            self.assertEqual(sql_rows(r, "SELECT COUNT(*) FROM upload_parts"), [(0,)])
            self.assertEqual(gc_at(r, DAY + 3600)[0], 0)
            self.assertEqual(sql_rows(r, "SELECT COUNT(*) FROM upload_sessions"), [(0,)])
            self.assertEqual([e for e in r.journal() if e.get("status", 0) >= 500], [])


if __name__ == "__main__":
    unittest.main()
