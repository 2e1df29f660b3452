#!/usr/bin/env python3
"""The first index of a real-like vault and the index store it leaves,
through the running program, for this build beside another one (the
previous build) measured in the same run.

The vault is 700 pages of about 28 KB each (20 MB, as a notes vault of
clipped articles and long notes is): prose paragraphs of a large Zipf
vocabulary, headings, nested lists, tasks, code blocks, tables, wikilinks,
tags and web links, in nested folders. Each build gets a fresh copy of it
and a fresh data root; its first `search` waits for the whole index to be
built and every page recorded in page history. The builds take turns,
`rounds` times each, so a load that changes during the run weighs on both.

Reports each build's median first index, its cache.db size (with its
write-ahead log), and the ratios this/previous.

    python3 bench/real_vault_program.py THIS_NOLVI PREVIOUS_NOLVI [pages] [rounds]
"""

import itertools
import os
import random
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, HERE)

ONSETS = ["b", "c", "d", "f", "g", "h", "k", "l", "m", "n", "p", "r", "s", "t", "v", "w",
          "st", "tr", "pl", "gr", "ch", "sh", "th", "br", "cl"]
VOWELS = ["a", "e", "i", "o", "u", "ai", "ea", "ou", "io"]
CODAS = ["", "", "n", "r", "s", "t", "l", "nd", "st", "ng", "ck"]
COMMON = ("the of and to a in is that for it as with was on be by this are or from at "
          "an which have not but we they you can all their has one more will if about "
          "there when so what some out into also than them only other time new these "
          "may like then could any would such after first two how our over most use").split()


def vocabulary(size):
    rng = random.Random(12345)
    seen, words = set(COMMON), list(COMMON)
    while len(words) < size:
        w = "".join(rng.choice(ONSETS) + rng.choice(VOWELS)
                    for _ in range(1 + rng.randrange(3))) + rng.choice(CODAS)
        if w not in seen:
            seen.add(w)
            words.append(w)
    return words


# 40,000 words drawn by Zipf's law (word k weighs 1/(k+1)), as prose is.
WORDS = vocabulary(40000)
CUMULATIVE = list(itertools.accumulate(1.0 / (k + 1) for k in range(len(WORDS))))


def words(rng, n):
    return rng.choices(WORDS, cum_weights=CUMULATIVE, k=n)


def sentence(rng, n):
    ws = words(rng, n)
    ws[0] = ws[0].capitalize()
    return " ".join(ws) + "."


def paragraph(rng, pages, links):
    parts = []
    for _ in range(2 + rng.randrange(8)):
        s = sentence(rng, 6 + rng.randrange(22))
        roll = rng.randrange(40)
        if roll == 0 and links[0] < 12:
            s = s[:-1] + " [[Page %d]]." % rng.randrange(pages + pages // 10)
            links[0] += 1
        elif roll == 1:
            s = s[:-1] + " #%s." % words(rng, 1)[0]
        elif roll == 2:
            s = s[:-1] + " (https://example.org/%s/%d)." % (words(rng, 1)[0], rng.randrange(9999))
        elif roll == 3:
            s = "**" + s + "**"
        parts.append(s)
    return " ".join(parts)


def page_text(i, pages):
    """Page i: about 28 KB of a real notes vault's mix."""
    rng = random.Random(i * 104729 + 7)
    out = []
    if rng.randrange(3) == 0:
        out.append("---\ntags: [%s, %s]\ncreated: 2025-0%d-1%d\n---\n\n"
                   % (*words(rng, 2), 1 + rng.randrange(9), rng.randrange(10)))
    out.append("# %s\n\n" % sentence(rng, 2 + rng.randrange(5))[:-1])
    links = [0]
    target = 8000 + rng.randrange(40000)
    size = 0
    while size < target:
        roll = rng.randrange(20)
        if roll < 2:
            chunk = "%s %s\n\n" % ("#" * (2 + rng.randrange(2)),
                                    sentence(rng, 2 + rng.randrange(5))[:-1])
        elif roll < 5:
            lines = []
            depth = 0
            for _ in range(3 + rng.randrange(10)):
                depth = rng.randrange(min(depth + 2, 3))
                mark = "- [ ] " if rng.randrange(8) == 0 else "- "
                lines.append("  " * depth + mark + sentence(rng, 4 + rng.randrange(14)))
            chunk = "\n".join(lines) + "\n\n"
        elif roll == 5:
            body = "\n".join("    %s(%s, %d)" % (*words(rng, 2), rng.randrange(100))
                             for _ in range(3 + rng.randrange(12)))
            chunk = "```python\n%s\n```\n\n" % body
        elif roll == 6:
            rows = ["| %s | %s | %d |" % (*words(rng, 2), rng.randrange(1000))
                    for _ in range(2 + rng.randrange(6))]
            chunk = "| a | b | n |\n|---|---|---|\n" + "\n".join(rows) + "\n\n"
        elif roll == 7:
            chunk = "> %s\n\n" % paragraph(rng, pages, links)
        else:
            chunk = paragraph(rng, pages, links) + "\n\n"
        out.append(chunk)
        size += len(chunk)
    return "".join(out).encode()


def write_vault(root, pages):
    for i in range(pages):
        folder = os.path.join(root, "area%d" % (i % 7), "topic%d" % (i % 23))
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "Page %d.md" % i), "wb") as f:
            f.write(page_text(i, pages))


def store_bytes(data, vault_id):
    folder = os.path.join(data, vault_id)
    return sum(os.path.getsize(os.path.join(folder, name))
               for name in ("cache.db", "cache.db-wal") if os.path.exists(os.path.join(folder, name)))


def first_index(binary, source):
    """One fresh run: seconds to the first query's answer, store bytes."""
    import nolvi_harness
    from first_query_program import Channel
    from nolvi_harness import Locations, Nolvi

    nolvi_harness.BIN = binary
    loc = Locations()
    try:
        vault_id, vault = loc.register_vault()
        os.rmdir(vault)
        shutil.copytree(source, vault)
        app = Nolvi(loc).start()
        try:
            query = Channel(app.socket_path())
            start = time.perf_counter()
            query.call("search", {"vaultId": vault_id, "query": "the"})
            took = time.perf_counter() - start
        finally:
            app.stop()
        return took, store_bytes(loc.data, vault_id)
    finally:
        loc.cleanup()


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    builds = {"this": os.path.abspath(sys.argv[1]), "previous": os.path.abspath(sys.argv[2])}
    pages = int(sys.argv[3]) if len(sys.argv) > 3 else 700
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 3
    source = tempfile.mkdtemp(prefix="nolvi-real-vault-")
    try:
        write_vault(source, pages)
        total = sum(os.path.getsize(os.path.join(d, f))
                    for d, _, fs in os.walk(source) for f in fs)
        times = {name: [] for name in builds}
        sizes = {}
        for _ in range(rounds):
            for name, binary in builds.items():
                took, size = first_index(binary, source)
                times[name].append(took)
                sizes[name] = size
        print("%d pages, %.1f MB of pages, %d rounds (load %.1f)"
              % (pages, total / 1e6, rounds, os.getloadavg()[0]))
        for name in builds:
            print("  %-8s first index %7.0f ms (runs %s)  cache.db %6.1f MB"
                  % (name, statistics.median(times[name]) * 1000,
                     " ".join("%.0f" % (t * 1000) for t in times[name]), sizes[name] / 1e6))
        print("  ratio this/previous: first index %.2f, cache.db %.2f"
              % (statistics.median(times["this"]) / statistics.median(times["previous"]),
                 sizes["this"] / sizes["previous"]))
    finally:
        shutil.rmtree(source, ignore_errors=True)


if __name__ == "__main__":
    main()
