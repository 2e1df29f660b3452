#!/usr/bin/env python3
"""Nothing lost when a device is killed in the middle of a sync round: a
check, not a speed figure. Two devices through the real executables, set
up as bench/sync/idle_round_program.py sets them up
(bench/sync/two_devices.py), hold a vault of 1,000 pages. Each soak round,
from its own seed:

1. one device (the editor, drawn) writes one word of its own into every
   page's file, at a drawn line (as another editor would);
2. the device drawn as the victim is killed with SIGKILL at a drawn point
   of a round: the editor's own round, or, once the editor has pushed, the
   other device's round that pulls the edits; the point is a drawn fraction
   of how long that round took the first time (round 0, nothing killed);
3. the victim starts again on the same folders, is unlocked with the
   master password and opens the vault, as a user does after a restart
   (both keep the vault open throughout, so their watchers see the edits
   as they are written); then both devices run
   rounds, in turns, until both complete and agree;
4. both vaults must then be byte-equal, file for file, with every word
   written so far in its page.

A round whose devices never agree, a round that never completes, a device
or the relay that dies on its own or a sanitizer report ends the soak with
exit status 1 (a failure the relay's end or report explains is told as
such); the seed of every round is printed as it starts, and --seeds replays
chosen ones. A soak that fails keeps what its cause may be read from: the
relay's folder (its log, store and spool), both devices' folders (their
logs, stores and vaults) and the output of every run of theirs that was
killed, copied into a folder of its own under --keep DIR (under the
temporary folder when not given), whose path is printed beside the failing
round and seed; a passing soak keeps nothing. Meant for the sanitizer build
(`bash scripts/build test`):

    python3 bench/sync/kill_soak_program.py --nolvi build/test/client/nolvi \\
        [--relay build/test/relay/nolvi-relay] [--rounds 20] [--seed N] [--seeds 5,17] \\
        [--keep DIR]
"""

import argparse
import os
import random
import shutil
import stat
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from two_devices import (PASSWORD, synced_pair, time_round, use_builds, vault_files, write_files,
                         write_pages)

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
# Turns of both devices' rounds after a kill before their vaults must agree.
PASSES = 4
SANITIZER = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:")


class Lost(Exception):
    pass


def edit(folder, words_of, rng, round_no, seed):
    """One word of this round into every page under `folder`, each at a
    drawn line after the title; the pages written."""
    changed = {}
    for n, rel in enumerate(sorted(words_of)):
        with open(os.path.join(folder, rel), "rb") as f:
            lines = f.read().split(b"\n")
        word = "soak%xr%dp%d" % (seed, round_no, n)
        lines.insert(rng.randrange(1, len(lines) + 1), word.encode())
        changed[rel] = b"\n".join(lines)
        words_of[rel].append(word)
    write_files(folder, changed)
    return changed


def check_alive(*devices):
    for d in devices:
        if d.app.proc.poll() is not None:
            raise Lost("%s ended on its own (status %s):\n%s"
                       % (d.name, d.app.proc.returncode, d.app.output()[-4000:]))
        for text in [d.app.output()] + d.logs:
            for mark in SANITIZER:
                if mark in text:
                    at = text.index(mark)
                    raise Lost("%s's sanitizer reported:\n%s" % (d.name, text[at:at + 4000]))


def relay_trouble(relay):
    """What the relay's own end or its sanitizer's report says, when either
    came; None otherwise. A dead relay reads to the devices as one out of
    reach, so it is looked for before a failure is put down to them."""
    log = relay.log()
    for mark in SANITIZER:
        if mark in log:
            at = log.index(mark)
            return "the relay's sanitizer reported:\n%s" % log[at:at + 4000]
    if relay.proc.poll() is not None:
        return "the relay ended on its own (status %s):\n%s" % (relay.proc.returncode,
                                                                 log[-4000:])
    return None


def disagreement(a, b, words_of):
    """What the two vaults disagree on or lack; empty when they agree."""
    fa, fb = vault_files(a.folder), vault_files(b.folder)
    problems = []
    for rel in sorted(set(fa) | set(fb)):
        if rel not in fa or rel not in fb:
            problems.append("%s only on %s" % (rel, "A" if rel in fa else "B"))
        elif fa[rel] != fb[rel]:
            problems.append("%s differs (%d bytes on A, %d on B)" % (rel, len(fa[rel]),
                                                                     len(fb[rel])))
    for rel, words in sorted(words_of.items()):
        for side, files in (("A", fa), ("B", fb)):
            text = files.get(rel, b"").decode("utf-8", "replace")
            missing = [w for w in words if w not in text]
            if missing:
                problems.append("%s on %s lacks %s" % (rel, side, ", ".join(missing[-3:])))
    return problems


def converge(editor, other, a, b, words_of):
    """Rounds of both devices in turns until their vaults agree; the turns
    taken. Raises Lost when they still disagree after PASSES turns."""
    for turn in range(1, PASSES + 1):
        for d in (editor, other):
            time_round(d)
        check_alive(a, b)
        problems = disagreement(a, b, words_of)
        if not problems:
            return turn
    raise Lost("after %d turns of rounds the vaults still disagree (%d findings):\n  %s"
               % (PASSES, len(problems), "\n  ".join(problems[:40])))


def restart(device):
    device.start()
    device.ok("sync_unlock", {"masterPassword": PASSWORD})
    device.activate()


def soak_round(round_no, seed, a, b, words_of, took):
    rng = random.Random(seed)
    editor, other = (a, b) if rng.random() < 0.5 else (b, a)
    victim = a if rng.random() < 0.5 else b
    point = rng.random()
    edit(editor.folder, words_of, rng, round_no, seed)
    if victim is editor:
        leg, since = "push", time.monotonic()
        editor.ch.send("sync_vault", {"vaultId": editor.vault_id})
    else:
        time_round(editor)
        leg, since = "pull", time.monotonic()
        other.ch.send("sync_vault", {"vaultId": other.vault_id})
    delay = point * took[leg]
    time.sleep(max(0.0, since + delay - time.monotonic()))
    check_alive(a, b)
    victim.kill()
    killed_at = time.monotonic() - since
    restart(victim)
    turns = converge(editor, other, a, b, words_of)
    print("  round %d: %s edited, %s killed %.2f s into its %s round (%.0f%% of round 0's), "
          "agreed after %d turns of rounds" % (round_no, editor.name, victim.name, killed_at, leg,
                                               point * 100, turns), flush=True)


def copy_regular(src, dst):
    """Copies a regular file; the sockets and pipes of a running device's
    folder are passed over."""
    if stat.S_ISREG(os.lstat(src).st_mode):
        shutil.copy2(src, dst)


def keep_evidence(keep, round_no, seed, relay, devices):
    """Copies the relay's and the devices' folders, and the output of each
    device's killed runs, into a new folder under `keep`; its path."""
    os.makedirs(keep, exist_ok=True)
    kept = tempfile.mkdtemp(prefix="soak-round%d-seed%d-" % (round_no, seed), dir=keep)
    shutil.copytree(relay.root, os.path.join(kept, "relay"), symlinks=True,
                    copy_function=copy_regular)
    for d in devices:
        shutil.copytree(d.loc.root, os.path.join(kept, d.name), symlinks=True,
                        copy_function=copy_regular)
        for n, text in enumerate(d.logs, start=1):
            with open(os.path.join(kept, d.name, "killed-run-%d.log" % n), "w") as f:
                f.write(text)
        if d.app is not None:
            with open(os.path.join(kept, d.name, "running.log"), "w") as f:
                f.write(d.app.output())
    return kept


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--nolvi", default=os.path.join(ROOT, "build/test/client/nolvi"))
    parser.add_argument("--relay", help="nolvi-relay (default: the one beside --nolvi's tree)")
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--seed", type=int, help="the first round's seed (default: drawn)")
    parser.add_argument("--seeds", help="a list of round seeds to run instead (5,17)")
    parser.add_argument("--pages", type=int, default=1000)
    parser.add_argument("--keep", help="where a failing soak's folders are copied (default: the "
                        "temporary folder)")
    opts = parser.parse_args()
    relay_bin = opts.relay or os.path.join(os.path.dirname(os.path.abspath(opts.nolvi)), "..",
                                           "relay", "nolvi-relay")
    if opts.seeds:
        seeds = [int(x) for x in opts.seeds.split(",")]
    else:
        first = opts.seed if opts.seed is not None else random.SystemRandom().randrange(1 << 32)
        seeds = [first + k for k in range(opts.rounds)]
    print("kill -9 soak: %s, %d pages, %d rounds, seeds %s" % (
        opts.nolvi, opts.pages, len(seeds), ",".join(map(str, seeds))), flush=True)

    use_builds(opts.nolvi, relay_bin)
    failed = None
    with synced_pair(lambda f: write_pages(f, opts.pages, True)) as (relay, a, b, written, _):
        words_of = {rel: [] for rel in written}
        round_no, seed = 0, 0
        try:
            for d in (a, b):
                d.activate()
            # Round 0: nothing killed; how long a push and a pull take.
            edit(a.folder, words_of, random.Random(0), 0, 0)
            took = {"push": time_round(a).seconds, "pull": time_round(b).seconds}
            if disagreement(a, b, words_of):
                converge(a, b, a, b, words_of)
            print("  round 0: A's push %.1f s, B's pull %.1f s, nothing killed"
                  % (took["push"], took["pull"]), flush=True)
            for round_no, seed in enumerate(seeds, start=1):
                print("round %d seed %d" % (round_no, seed), flush=True)
                soak_round(round_no, seed, a, b, words_of, took)
        except (Lost, RuntimeError) as e:
            trouble = relay_trouble(relay)
            if trouble:
                e = Lost("%s\n(what the devices saw: %s)" % (trouble, e))
            failed = (round_no, seed, e,
                      keep_evidence(opts.keep or tempfile.gettempdir(), round_no, seed, relay,
                                    (a, b)))
    if failed:
        round_no, seed, e, kept = failed
        where = ("round %d, seed %d (replay: --seeds %d)" % (round_no, seed, seed) if round_no
                 else "round 0, before any kill")
        print("LOST in %s; the relay's and devices' folders kept in %s: %s" % (where, kept, e))
        return 1
    print("%d rounds, every edit on both devices, both vaults byte-equal; seeds %s"
          % (len(seeds), ",".join(map(str, seeds))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
