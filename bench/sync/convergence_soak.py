#!/usr/bin/env python3
"""The convergence test's long soak: many seeds of random concurrent edits
on several devices through a real relay, then ordinary rounds until they
agree. Runs the client test binary's convergence test with its soak
settings and sums up what each run reports.

  python3 bench/sync/convergence_soak.py --binary build/rel-tests/tests/client/nolvi_client_tests \
      --seeds 200 --steps 200 --devices 3

Prints one line a run as it ends, then the totals: runs, runs that
converged (against the runs as their baseline), steps, and the passes and
rounds the converged runs took (mean and largest).
"""

import argparse
import os
import re
import subprocess
import sys
import time

LINE = re.compile(
    r"convergence: devices (\d+) seed (\d+) steps (\d+) converged (\d) passes (\d+) rounds (\d+)"
)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", required=True, help="the client test binary")
    parser.add_argument("--seeds", type=int, default=200)
    parser.add_argument("--steps", type=int, default=200)
    parser.add_argument("--devices", type=int, default=3)
    args = parser.parse_args()

    env = dict(os.environ)
    env["NOLVI_CONVERGENCE_SEEDS"] = str(args.seeds)
    env["NOLVI_CONVERGENCE_STEPS"] = str(args.steps)
    env["NOLVI_CONVERGENCE_DEVICES"] = str(args.devices)
    started = time.monotonic()
    proc = subprocess.Popen(
        [args.binary, "--gtest_filter=Seeds/Convergence.*", "--gtest_brief=1"],
        env=env,
        stdout=subprocess.PIPE,
        text=True,
    )
    runs = []
    assert proc.stdout is not None
    for line in proc.stdout:
        m = LINE.search(line)
        if not m:
            continue
        devices, seed, steps, converged, passes, rounds = map(int, m.groups())
        runs.append((seed, converged, passes, rounds))
        print(f"seed {seed}: {'converged' if converged else 'DIVERGED'} "
              f"after {passes} passes, {rounds} rounds", flush=True)
    proc.wait()
    elapsed = time.monotonic() - started

    done = [r for r in runs if r[1]]
    print(f"devices {args.devices}, steps {args.steps}, seeds {len(runs)} of {args.seeds}")
    print(f"converged {len(done)} of {len(runs)} "
          f"(ratio {len(done) / len(runs) if runs else 0:.3f})")
    if done:
        passes = [r[2] for r in done]
        rounds = [r[3] for r in done]
        print(f"passes to converge: mean {sum(passes) / len(passes):.2f}, most {max(passes)}")
        print(f"rounds a run: mean {sum(rounds) / len(rounds):.1f}, most {max(rounds)}")
    print(f"time {elapsed:.0f} s, {elapsed / max(len(runs), 1):.1f} s a run")
    return 0 if runs and len(done) == len(runs) == args.seeds else 1


if __name__ == "__main__":
    sys.exit(main())
