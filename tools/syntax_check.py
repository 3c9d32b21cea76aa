#!/usr/bin/env python3
"""Compiles every library source on its own, syntax only.

    syntax_check.py BUILD_DIR [-j JOBS]

The libraries compile four files to a unit, so a file that forgets an include can lean on
a neighbour's and build until the units are cut differently. This reads the build's
compile_commands.json, takes each unit apart into the files it includes, and checks each
of them alone with its unit's command (`-fsyntax-only`, nothing written). Files the build
generates are left out: they do not exist before it runs. Exits 1 if any file fails.
"""
import argparse
import json
import os
import re
import shlex
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

UNITY_INCLUDE = re.compile(r'^#include "(.+)"$')


def sources_of(entry):
    """The source files behind one entry: the files of a unit, or the file itself."""
    path = entry["file"]
    if "/Unity/unity_" not in path:
        return [path]
    with open(path, encoding="utf-8") as fh:
        return [m.group(1) for m in map(UNITY_INCLUDE.match, fh.read().splitlines()) if m]


def syntax_command(entry, source):
    """The entry's compile command for SOURCE alone, checking its syntax only."""
    if "arguments" in entry:
        args = list(entry["arguments"])
    else:
        args = shlex.split(entry["command"])
    out = [args[0]]
    skip = False
    for arg in args[1:]:
        if skip:
            skip = False
            continue
        if arg in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if arg in ("-c", "-MD", "-MMD") or arg == entry["file"]:
            continue
        out.append(arg)
    return out + ["-fsyntax-only", source]


def check(job):
    directory, command, source = job
    run = subprocess.run(command, cwd=directory, capture_output=True, text=True)
    return source, run.returncode, run.stdout + run.stderr


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build_dir")
    parser.add_argument("-j", "--jobs", type=int, default=os.cpu_count() or 1)
    opts = parser.parse_args()

    build_dir = os.path.realpath(opts.build_dir)
    with open(os.path.join(build_dir, "compile_commands.json"), encoding="utf-8") as fh:
        entries = json.load(fh)
    # The libraries' sources only: a test binary's or the generated files' are not checked.
    source_dir = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
    skip = (build_dir + os.sep, os.path.join(source_dir, "tests") + os.sep, os.path.join(source_dir, "fuzz") + os.sep)
    jobs, seen = [], set()
    for entry in entries:
        for source in sources_of(entry):
            real = os.path.realpath(source)
            if real in seen or real.startswith(skip) or not real.startswith(source_dir + os.sep):
                continue
            seen.add(real)
            jobs.append((entry["directory"], syntax_command(entry, real), real))
    if not jobs:
        print(f"syntax check: no library source in {build_dir}/compile_commands.json", file=sys.stderr)
        return 1

    failed = 0
    with ThreadPoolExecutor(max_workers=max(1, opts.jobs)) as pool:
        for source, code, output in pool.map(check, jobs):
            if code != 0:
                failed += 1
                print(f"syntax check failed: {os.path.relpath(source, source_dir)}\n{output}", file=sys.stderr)
    print(f"syntax check: {len(jobs) - failed} of {len(jobs)} library sources compile on their own")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
