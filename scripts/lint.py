#!/usr/bin/env python3
"""flake8 and shellcheck over every Python and shell file that git tracks,
and shellcheck over the shell of the Makefile's recipes (`make lint`).

A file is Python when its name ends in .py or its first line runs python,
shell when its name ends in .sh or its first line runs sh or bash (.ci/run).
flake8 reads its settings from .flake8. The Makefile's recipe lines are
checked as one bash script (its SHELL), with make's own syntax taken out:
`$$` is the shell's `$`, every other reference ($(VAR), $@, $*) becomes a
plain word, and a call of a make function ($(filter-out ...)), which may give
a list, two words; the lines keep their numbers, and a finding names the
Makefile. Runs every linter, then exits 1 when one found anything.
Usage: lint.py [ROOT]
"""

import pathlib
import re
import subprocess
import sys

# A make reference that is not $$: $(...) or ${...} (one level of nesting, as
# in $(filter-out dev,$(PRESETS))), or a one-character automatic variable.
MAKE_REFERENCE = re.compile(r"\$(\((?:[^()]|\([^()]*\))*\)|\{[^{}]*\}|[@*<^?%+|])")


def kind(root, name):
    if name.endswith(".py"):
        return "python"
    if name.endswith(".sh"):
        return "shell"
    path = root / name
    if not path.is_file():
        return None
    with open(path, "rb") as f:
        first = f.readline()
    if not first.startswith(b"#!"):
        return None
    if b"python" in first:
        return "python"
    if re.search(rb"\b(ba)?sh\b", first):
        return "shell"
    return None


def recipe_shell(makefile):
    """The Makefile's recipe lines as a bash script of as many lines, make's
    syntax taken out; every other line is left empty."""
    out = []
    continued = False
    for line in makefile.read_text().split("\n"):
        if line.startswith("\t") or continued:
            text = line[1:] if line.startswith("\t") else line
            if not continued:
                text = text.lstrip("@-+")
            continued = text.endswith("\\")
            text = text.replace("$$", "\0")
            text = MAKE_REFERENCE.sub(
                lambda m: "make_words make_words" if " " in m.group(1) else "make_value", text)
            out.append(text.replace("\0", "$"))
        else:
            out.append("")
    return "\n".join(out)


def main(argv):
    root = pathlib.Path(argv[1]) if len(argv) > 1 else pathlib.Path(__file__).resolve().parents[1]
    tracked = subprocess.run(["git", "ls-files", "-z"], cwd=root, capture_output=True,
                             check=True).stdout.decode().split("\0")
    files = {"python": [], "shell": []}
    for name in tracked:
        found = kind(root, name) if name else None
        if found:
            files[found].append(name)
    failed = False
    flake8 = subprocess.run(["flake8"] + files["python"], cwd=root)
    failed |= flake8.returncode != 0
    shellcheck = subprocess.run(["shellcheck"] + files["shell"], cwd=root)
    failed |= shellcheck.returncode != 0
    recipes = subprocess.run(["shellcheck", "--shell=bash", "-"], cwd=root, text=True,
                             input=recipe_shell(root / "Makefile"), capture_output=True)
    sys.stdout.write(recipes.stdout.replace("In - line ", "In Makefile line "))
    sys.stderr.write(recipes.stderr)
    failed |= recipes.returncode != 0
    print("lint: %d Python files (flake8), %d shell files and the Makefile's recipes "
          "(shellcheck): %s" % (len(files["python"]), len(files["shell"]),
                                "findings above" if failed else "clean"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
