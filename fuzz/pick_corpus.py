#!/usr/bin/env python3
"""Picks a few of a fuzzing run's queue entries to add to a checked-in corpus.

    fuzz/pick_corpus.py <target-binary> <corpus-dir> <queue-dir>... [--bytes N] [--files N]

The queue is first reduced with afl-cmin. Each input's coverage comes from afl-showmap (edges with hit-count classes).
Starting from what the corpus already covers, the queue entry that adds the
most not-yet-covered edges per byte is taken, then the next, until no entry
adds any, or the byte or file budget is spent. The entries taken are
minimised with afl-tmin (their coverage kept) and written into the corpus
under the first 12 hex digits of their SHA-256, as the corpus names its
files. Prints what it added.
"""

import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile


def coverage(binary, inputs_dir, out_dir, env):
    """Runs afl-showmap over every file of inputs_dir; returns name -> set of edges."""
    os.makedirs(out_dir, exist_ok=True)
    subprocess.run(["afl-showmap", "-q", "-t", "2000", "-m", "none", "-i", inputs_dir,
                    "-o", out_dir, "--", binary], env=env, check=False,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    maps = {}
    for name in os.listdir(out_dir):
        edges = set()
        with open(os.path.join(out_dir, name)) as f:
            for line in f:
                line = line.strip()
                if line:
                    edges.add(line)
        maps[name] = edges
    return maps


def flat_copy(dirs, dest):
    """Copies the regular files of dirs into dest (names made unique); returns name -> path."""
    os.makedirs(dest, exist_ok=True)
    origin = {}
    for i, d in enumerate(dirs):
        for name in sorted(os.listdir(d)):
            p = os.path.join(d, name)
            if not os.path.isfile(p) or name.startswith("."):
                continue
            flat = "%d_%s" % (i, name.replace(",", "_").replace(":", "_"))
            shutil.copyfile(p, os.path.join(dest, flat))
            origin[flat] = p
    return origin


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("corpus")
    ap.add_argument("queues", nargs="+")
    ap.add_argument("--bytes", type=int, default=4096, help="budget of bytes added")
    ap.add_argument("--files", type=int, default=12, help="budget of files added")
    ap.add_argument("--max-size", type=int, default=1024, help="largest entry considered")
    args = ap.parse_args()

    env = dict(os.environ)
    env.setdefault("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1:symbolize=0")
    if "TMPDIR" not in env and os.access("/dev/shm", os.W_OK):
        env["TMPDIR"] = "/dev/shm"
    # afl-showmap cannot write its maps under /dev/shm (where the targets
    # keep their files), so its work directory is under /tmp.
    with tempfile.TemporaryDirectory(dir="/tmp") as tmp:
        base = coverage(args.binary, args.corpus, os.path.join(tmp, "base"), env)
        covered = set().union(*base.values()) if base else set()
        cand_dir = os.path.join(tmp, "cand")
        flat_copy(args.queues, cand_dir)
        for name in os.listdir(cand_dir):
            if os.path.getsize(os.path.join(cand_dir, name)) > args.max_size:
                os.remove(os.path.join(cand_dir, name))
        # afl-cmin keeps the smallest inputs that together cover what the
        # queue covers; the picking below then ranks them against the corpus.
        min_dir = os.path.join(tmp, "cmin")
        subprocess.run(["afl-cmin", "-t", "2000", "-m", "none", "-i", cand_dir, "-o", min_dir,
                        "--", args.binary], env=env, check=False,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if os.path.isdir(min_dir) and os.listdir(min_dir):
            shutil.rmtree(cand_dir)
            cand_dir = min_dir
        cands = coverage(args.binary, cand_dir, os.path.join(tmp, "cmaps"), env)
        print("%d corpus entries cover %d edges; %d candidates" % (len(base), len(covered), len(cands)))
        chosen, spent = [], 0
        while len(chosen) < args.files:
            best, best_score = None, 0.0
            for name, edges in cands.items():
                gain = len(edges - covered)
                if not gain:
                    continue
                size = max(os.path.getsize(os.path.join(cand_dir, name)), 1)
                score = gain / (size + 32)
                if score > best_score:
                    best, best_score = name, score
            if best is None:
                break
            src = os.path.join(cand_dir, best)
            small = os.path.join(tmp, "tmin_" + best)
            r = subprocess.run(["afl-tmin", "-q", "-t", "2000", "-m", "none", "-i", src, "-o",
                                small, "--", args.binary], env=env, check=False,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if r.returncode != 0 or not os.path.exists(small):
                small = src
            data = open(small, "rb").read()
            if spent + len(data) > args.bytes:
                del cands[best]
                continue
            covered |= cands.pop(best)
            name = hashlib.sha256(data).hexdigest()[:12]
            dest = os.path.join(args.corpus, name)
            if not os.path.exists(dest):
                with open(dest, "wb") as f:
                    f.write(data)
                chosen.append((name, len(data)))
                spent += len(data)
        for name, size in chosen:
            print("added %s (%d bytes)" % (name, size))
        print("%d files, %d bytes added to %s" % (len(chosen), spent, args.corpus))
    return 0


if __name__ == "__main__":
    sys.exit(main())
