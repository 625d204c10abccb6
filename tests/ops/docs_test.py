"""Runs the examples of the pages named on the command line (the README's
kavoctl walk-through, docs/kavoctl.md) against the real kavod and kavoctl,
and compares what they print with what the page shows, so that a page
cannot drift from the programs it describes.

An example is a code block with lines that start with "$ ". Each such line,
with the lines that continue it after a trailing backslash, is a command:
bash runs it in the page's own scratch directory, the page's commands one
after another, with the programs under test first on PATH. The lines after a
command, up to the next one, are its output as the page shows it (standard
output and standard error together). A shown line is compared whole, except
that "…" stands for any text: a time, a hash, a figure that differs from run
to run. Code blocks without a "$ " line are not run. A command may leave a
process in the background (`kavod 2>>kavod.log &`); everything a page
started is killed when the page is done, and each page starts on an empty
block directory.

Run inside in_netns.sh: docs_test.py KAVOD KAVOCTL PAGE..."""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kavotest  # noqa: E402

COMMAND_TIMEOUT = 60  # seconds; a command waiting for the node gives up after this
BLOCKS = "/tmp/kavo-data"  # the node's default block directory, a private tmpfs here


def code_blocks(text):
    """The page's code blocks, each a list of lines: indented by four
    spaces, or fenced with ```."""
    lines = text.split("\n")
    blocks, i = [], 0
    while i < len(lines):
        if lines[i].startswith("```"):
            j = i + 1
            while j < len(lines) and not lines[j].startswith("```"):
                j += 1
            blocks.append(lines[i + 1:j])
            i = j + 1
        elif lines[i].startswith("    ") and (i == 0 or not lines[i - 1].strip()):
            block = []
            while i < len(lines) and (lines[i].startswith("    ") or not lines[i].strip()):
                block.append(lines[i][4:])
                i += 1
            while block and not block[-1].strip():
                block.pop()
            blocks.append(block)
        else:
            i += 1
    return blocks


def examples(block):
    """(command, shown output lines) pairs of one block."""
    steps, i = [], 0
    while i < len(block):
        if not block[i].startswith("$ "):
            i += 1
            continue
        command = block[i][2:]
        while command.endswith("\\") and i + 1 < len(block):
            i += 1
            command += "\n" + block[i]  # bash reads the backslash and line end as one line
        i += 1
        shown = []
        while i < len(block) and not block[i].startswith("$ "):
            shown.append(block[i])
            i += 1
        while shown and not shown[-1].strip():
            shown.pop()
        steps.append((command, shown))
    return steps


def matches(shown, line):
    pattern = "".join(".*" if part == "…" else re.escape(part) for part in re.split("(…)", shown))
    return re.fullmatch(pattern, line) is not None


def run_page(page, path_dirs):
    with open(page) as f:
        steps = [step for block in code_blocks(f.read()) for step in examples(block)]
    if not steps:
        return [f"{page}: no example to run"]
    failures = []
    scratch = tempfile.mkdtemp(prefix="kavo-docs-")
    for name in os.listdir(BLOCKS):
        os.remove(os.path.join(BLOCKS, name))
    env = {k: v for k, v in os.environ.items() if not k.startswith(("KAVO_", "KAVOCTL_"))}
    env.update(PATH=os.pathsep.join(path_dirs + [env.get("PATH", "/usr/bin:/bin")]), HOME=scratch)
    groups = []
    try:
        for command, shown in steps:
            with tempfile.TemporaryFile(dir=scratch) as out:
                # Output into a file, not a pipe: a process left in the
                # background would hold a pipe open.
                proc = subprocess.Popen(["bash", "-c", command], cwd=scratch, env=env,
                                        stdin=subprocess.DEVNULL, stdout=out,
                                        stderr=subprocess.STDOUT, start_new_session=True)
                groups.append(proc.pid)
                try:
                    proc.wait(timeout=COMMAND_TIMEOUT)
                except subprocess.TimeoutExpired:
                    failures.append(f"{page}: `{command}` did not end within {COMMAND_TIMEOUT} s")
                    continue
                out.seek(0)
                got = out.read().decode(errors="replace").rstrip("\n")
            got_lines = got.split("\n") if got else []
            if len(got_lines) != len(shown) or not all(map(matches, shown, got_lines)):
                failures.append(f"{page}: `{command}` printed\n  " + "\n  ".join(got_lines) +
                                "\nwhere the page shows\n  " + "\n  ".join(shown))
    finally:
        for pgid in groups:
            try:
                os.killpg(pgid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        shutil.rmtree(scratch, ignore_errors=True)
    return failures


def main():
    kavod, kavoctl, pages = sys.argv[1], sys.argv[2], sys.argv[3:]
    if not os.path.isdir(BLOCKS):
        kavotest.skip(f"{BLOCKS} is missing: run inside in_netns.sh")
    path_dirs = [os.path.dirname(os.path.abspath(kavod)), os.path.dirname(os.path.abspath(kavoctl))]
    failures = [f for page in pages for f in run_page(page, path_dirs)]
    for line in failures:
        print("FAIL:", line)
    print(f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
