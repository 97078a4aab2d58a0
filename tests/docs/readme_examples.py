#!/usr/bin/env python3
"""Runs the code blocks of README.md, so that what it shows is what happens.

Every fenced block is one of:
  console  lines "$ command" run by bash, in order, in one scratch directory with the built
           tool (and this Python as python3) first on PATH; the lines after a command are its
           standard output and standard error, compared exactly.
  python   saved as a script and run with this Python (the built package on PYTHONPATH), in
           the same scratch directory; it must exit with status 0.
  cpp      a whole program, compiled against the built library and run; status 0.
  output   the standard output of the python or cpp block before it, compared exactly.
Any other block, or one of these that is not to be run, must carry its reason on the line
just before it: "*Not run by the tests: ...*". A block neither run nor marked fails the
test, and so does an indented (unfenced) code block. Nothing is written outside the scratch
directory.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

SKIP_MARK = "*Not run by the tests:"
RUNNABLE = {"console", "python", "cpp"}


class Block:
    def __init__(self, kind, line, text, reason):
        self.kind, self.line, self.text, self.reason = kind, line, text, reason


def parse(path):
    """The fenced blocks of a Markdown file, and the problems found while reading it."""
    blocks, problems = [], []
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    i = 0
    previous_blank = True
    while i < len(lines):
        line = lines[i]
        fence = re.match(r"^(```+)\s*([\w+-]*)", line)
        if fence:
            start = i + 1
            end = start
            while end < len(lines) and not lines[end].startswith(fence.group(1)):
                end += 1
            if end == len(lines):
                problems.append(f"README.md:{i + 1}: block never closed")
                break
            before = next((lines[j] for j in range(i - 1, -1, -1) if lines[j].strip()), "")
            reason = before.strip() if before.strip().startswith(SKIP_MARK) else None
            blocks.append(Block(fence.group(2), i + 1, "\n".join(lines[start:end]), reason))
            i = end + 1
            previous_blank = False
            continue
        if previous_blank and line.startswith("    ") and line.strip():
            problems.append(f"README.md:{i + 1}: indented code block (fence it, and run it or "
                            f"give the reason it is not run)")
        previous_blank = not line.strip()
        i += 1
    return blocks, problems


def run_console(block, cwd, env, timeout):
    """Runs each "$ command" and compares what it prints with the lines under it."""
    failures = []
    steps = []
    for n, line in enumerate(block.text.split("\n")):
        if line.startswith("$ "):
            steps.append((block.line + 1 + n, line[2:], []))
        elif steps:
            steps[-1][2].append(line)
        else:
            failures.append(f"README.md:{block.line + 1 + n}: output before any command")
    for line_no, command, expected in steps:
        try:
            r = subprocess.run(["bash", "-c", command], cwd=cwd, env=env, timeout=timeout,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            got = r.stdout
        except subprocess.TimeoutExpired:
            failures.append(f"README.md:{line_no}: `{command}` still running after {timeout} s")
            continue
        want = "\n".join(expected)
        if got.rstrip("\n") != want.rstrip("\n"):
            failures.append(f"README.md:{line_no}: `{command}` printed\n{got}\ninstead of\n{want}")
    return failures


def run_program(argv, block, expected, cwd, env, timeout):
    try:
        r = subprocess.run(argv, cwd=cwd, env=env, timeout=timeout, capture_output=True, text=True)
    except subprocess.TimeoutExpired:
        return [f"README.md:{block.line}: {block.kind} block still running after {timeout} s"]
    if r.returncode != 0:
        return [f"README.md:{block.line}: {block.kind} block ended with status {r.returncode}:\n"
                f"{r.stdout}{r.stderr}"]
    if expected is not None and r.stdout.rstrip("\n") != expected.text.rstrip("\n"):
        return [f"README.md:{expected.line}: the {block.kind} block printed\n{r.stdout}\n"
                f"instead of\n{expected.text}"]
    return []


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    p.add_argument("--readme", required=True)
    p.add_argument("--tool", required=True, help="the built svdkit tool")
    p.add_argument("--pythonpath", required=True, help="the folder holding the built package")
    p.add_argument("--include", required=True, help="the library's include folder")
    p.add_argument("--library", required=True, help="the built shared library")
    p.add_argument("--cxx", default="c++")
    p.add_argument("--timeout", type=float, default=60.0, help="seconds per command or block")
    args = p.parse_args()

    blocks, failures = parse(args.readme)
    ran = skipped = 0
    with tempfile.TemporaryDirectory(prefix="svdkit-readme-") as scratch:
        bin_dir = os.path.join(scratch, ".bin")
        work = os.path.join(scratch, "work")
        os.makedirs(bin_dir)
        os.makedirs(work)
        os.symlink(os.path.abspath(args.tool), os.path.join(bin_dir, "svdkit"))
        os.symlink(sys.executable, os.path.join(bin_dir, "python3"))
        env = dict(os.environ)
        env["PATH"] = bin_dir + os.pathsep + env.get("PATH", "")
        env["PYTHONPATH"] = os.path.abspath(args.pythonpath)
        env["PYTHONDONTWRITEBYTECODE"] = "1"
        env["HOME"] = scratch  # Dask and friends may write configuration there
        lib_dir = os.path.dirname(os.path.abspath(args.library))
        for n, block in enumerate(blocks):
            if block.reason is not None:
                skipped += 1
                continue
            if block.kind == "output":
                previous = blocks[n - 1] if n else None
                if previous is None or previous.kind not in ("python", "cpp") or previous.reason:
                    failures.append(f"README.md:{block.line}: an output block follows no block that is run")
                continue
            if block.kind not in RUNNABLE:
                failures.append(f"README.md:{block.line}: a `{block.kind or 'plain'}` block is not run; "
                                f"run it or give the reason on the line before it ({SKIP_MARK} ...*)")
                continue
            expected = blocks[n + 1] if n + 1 < len(blocks) and blocks[n + 1].kind == "output" else None
            ran += 1
            if block.kind == "console":
                failures += run_console(block, work, env, args.timeout)
            elif block.kind == "python":
                script = os.path.join(scratch, f"readme_{block.line}.py")
                with open(script, "w", encoding="utf-8") as f:
                    f.write(block.text + "\n")
                failures += run_program([sys.executable, script], block, expected, work, env, args.timeout)
            else:
                source = os.path.join(scratch, f"readme_{block.line}.cpp")
                exe = os.path.join(scratch, f"readme_{block.line}")
                with open(source, "w", encoding="utf-8") as f:
                    f.write(block.text + "\n")
                build = subprocess.run([args.cxx, "-std=c++20", "-Wall", "-Wextra", "-Werror",
                                        "-ffp-contract=off", "-I", os.path.abspath(args.include),
                                        source, "-o", exe, os.path.abspath(args.library),
                                        "-Wl,-rpath," + lib_dir, "-pthread"],
                                       capture_output=True, text=True)
                if build.returncode != 0:
                    failures.append(f"README.md:{block.line}: the cpp block does not compile:\n{build.stderr}")
                    continue
                failures += run_program([exe], block, expected, work, env, args.timeout)
        shutil.rmtree(work, ignore_errors=True)
    for f in failures:
        print(f, file=sys.stderr)
    print(f"README.md: {ran} blocks run, {skipped} not run with their reasons, {len(failures)} failures")
    return 1 if failures or ran == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
