#!/usr/bin/env python3
"""Checks the source layout that the README's "Layout" section describes.

- Between beacond's subsystems every include points downwards, in the order
  loop <- text <- http <- upnp <- entry; the programs and runtime/ include
  nothing of one another.
- Inside a subsystem no two modules (x.h with x.cpp) include each other's
  header (from x.h or x.cpp), directly or round a circle: a record that
  several modules use lives in a header below them all.
- Inside a subsystem no two modules call each other, directly or round a
  circle (a function belongs to the module whose source defines it).
- No production file is longer than 450 lines, no function longer than 60.
- A unit test that ends a forked child (EXPECT_EXIT, EXPECT_DEATH and their
  ASSERT_ forms) is in a GoogleTest suite named ...DeathTest, and every test
  of such a suite does: the musl build leaves out these suites by their name
  (cmake/subsystem.cmake says why), so a misnamed test would crash its run
  or be left out for nothing.

Prints the include graph between the subsystems, then every breach; exits 1
when there is one. Usage: check_layout.py [--graph] [ROOT]
"""

import pathlib
import re
import sys

ORDER = ["loop", "text", "http", "upnp", "entry"]
PROGRAMS = ["beacond", "mkexports", "addtorrent", "runtime"]
MAX_FILE_LINES = 450
MAX_FUNCTION_LINES = 60
INCLUDE = re.compile(r'^#include "([^"]+)"', re.MULTILINE)
# A unit test's head at the left margin, as clang-format leaves it.
TEST_HEAD = re.compile(r"^TEST(?:_F|_P)?\((\w+), (\w+)\) \{$")
DEATH = re.compile(r"\b(?:EXPECT|ASSERT)_(?:EXIT|DEATH|DEBUG_DEATH|DEATH_IF_SUPPORTED)\(")
# A definition at namespace level: clang-format leaves it unindented and puts
# its opening brace at the end of the line that ends the signature.
TOP_LEVEL = re.compile(r"^(namespace|struct|class|enum|union|extern|template|using|#)")


def production_sources(root):
    # runtime/ stands in for parts of the C library and follows their shape.
    for folder in ["beacond", "mkexports", "addtorrent"]:
        for path in sorted((root / folder).rglob("*")):
            if path.suffix in (".h", ".cpp") and not path.stem.endswith("_test"):
                yield path


def unit_test_sources(root):
    for folder in ["beacond", "mkexports", "addtorrent", "runtime", "testing"]:
        yield from sorted((root / folder).rglob("*_test.cpp"))


def death_test_names(path):
    """Breaches of the death tests' naming in one test source."""
    breaches = []
    lines = path.read_text().split("\n")
    for number, line in enumerate(lines, 1):
        head = TEST_HEAD.match(line)
        if not head:
            continue
        end = lines.index("}", number)
        forks = any(DEATH.search(body) for body in lines[number:end])
        named = head.group(1).endswith("DeathTest")
        if forks and not named:
            breaches.append(f"{path}:{number}: {head.group(1)}.{head.group(2)} ends a forked "
                            "child: its suite's name must end in DeathTest")
        elif named and not forks:
            breaches.append(f"{path}:{number}: {head.group(1)}.{head.group(2)} ends no forked "
                            "child: a DeathTest suite is left out of the musl build")
    return breaches


def function_spans(lines):
    """(first line, last line) of each function defined at namespace level,
    from the first line of its signature to its closing brace."""
    start = None
    signature = None
    for number, line in enumerate(lines, 1):
        if start is None:
            at_margin = line[:1] not in (" ", "}", "", "/")
            if signature is None and at_margin and not TOP_LEVEL.match(line):
                signature = number
            if signature is not None:
                if line.endswith("{"):
                    start, signature = signature, None
                elif line.endswith(";") or line.endswith("}"):
                    signature = None
        elif line == "}":
            yield start, number
            start = None


DECLARED = re.compile(r"^(?:\[\[[^\]]*\]\] )?(?:inline |constexpr |static )*"
                      r"[\w:<>,*& ]*?\b([a-z_][a-z0-9_]*)\(", re.MULTILINE)


def declared_functions(header):
    """The functions a header declares or defines at namespace level."""
    names = set()
    for match in DECLARED.finditer(header):
        line = header[match.start():header.index("\n", match.start())]
        if not line.startswith(("#", "using", "//", " ")):
            names.add(match.group(1))
    return names


def main(argv):
    args = [a for a in argv[1:] if not a.startswith("--")]
    root = pathlib.Path(args[0] if args else pathlib.Path(__file__).resolve().parent.parent)
    breaches = []
    edges = set()
    modules = {}  # subsystem -> {module: set(module)}

    for path in production_sources(root):
        relative = path.relative_to(root)
        parts = relative.parts
        program = parts[0]
        subsystem = parts[1] if program == "beacond" and len(parts) > 2 else None
        text = path.read_text()
        lines = text.split("\n")
        if lines and lines[-1] == "":
            lines.pop()

        if len(lines) > MAX_FILE_LINES:
            breaches.append(f"{relative}: {len(lines)} lines (at most {MAX_FILE_LINES})")
        for first, last in function_spans(lines):
            # A signature may wrap over several lines above its brace.
            length = last - first + 1
            if length > MAX_FUNCTION_LINES:
                breaches.append(f"{relative}:{first}: a function of {length} lines "
                                f"(at most {MAX_FUNCTION_LINES})")

        for included in INCLUDE.findall(text):
            target = included.split("/")
            if target[0] in PROGRAMS and target[0] != program:
                breaches.append(f"{relative}: includes {included} of another program")
                continue
            if subsystem is None or target[0] != "beacond" or len(target) < 3:
                continue
            other = target[1]
            if other != subsystem:
                edges.add((subsystem, other))
                if ORDER.index(other) > ORDER.index(subsystem):
                    breaches.append(f"{relative}: includes {included}, a layer above {subsystem}")

        if subsystem is not None:
            own = modules.setdefault(subsystem, {})
            entry = own.setdefault(path.stem, {"text": "", "declares": set(), "defines": set(),
                                               "includes": set()})
            entry["text"] += text
            if path.suffix == ".h":
                entry["declares"] |= declared_functions(text)
            else:
                entry["defines"] |= declared_functions(text)
            for included in INCLUDE.findall(text):
                target = included.split("/")
                if (len(target) == 3 and target[:2] == ["beacond", subsystem]
                        and target[2].endswith(".h")):
                    entry["includes"].add(target[2][:-2])

    for subsystem, found in sorted(modules.items()):
        # A module includes another when its header or source includes the
        # other's header.
        graph = {}
        for module, entry in found.items():
            graph[module] = {other for other in entry["includes"]
                             if other in found and other != module}
        cycle = find_cycle(graph)
        if cycle:
            breaches.append(f"beacond/{subsystem}: modules include each other in a circle: "
                            + " -> ".join(cycle))

        # A module depends on another when it calls a function that the other
        # defines; sharing a record type is no call. A function declared in a
        # header that several sources share belongs to the source defining it.
        owners = {}
        for module, entry in found.items():
            for name in entry["declares"]:
                owners[name] = module
        for module, entry in found.items():
            for name in entry["defines"]:
                if name in owners and name not in found[owners[name]]["defines"]:
                    owners[name] = module
        graph = {}
        for module, entry in found.items():
            for name, other in owners.items():
                if other != module and re.search(r"\b" + name + r"\(", entry["text"]):
                    graph.setdefault(module, set()).add(other)
        cycle = find_cycle(graph)
        if cycle:
            breaches.append(f"beacond/{subsystem}: modules call each other in a circle: "
                            + " -> ".join(cycle))

    for path in unit_test_sources(root):
        breaches += [b.replace(str(root) + "/", "") for b in death_test_names(path)]

    print("include graph between beacond's subsystems (each includes the ones named):")
    for subsystem in reversed(ORDER):
        below = sorted({b for a, b in edges if a == subsystem}, key=ORDER.index, reverse=True)
        print(f"  {subsystem:6} -> {', '.join(below) if below else '(nothing)'}")
    for breach in breaches:
        print("layout: " + breach)
    if breaches:
        return 1
    print("layout: no include upwards, no circle of includes or calls, no file over "
          f"{MAX_FILE_LINES} lines, no function over {MAX_FUNCTION_LINES}, every death test "
          "in a DeathTest suite")
    return 0


def find_cycle(graph):
    state = {}
    stack = []

    def visit(node):
        state[node] = "open"
        stack.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == "open":
                return stack[stack.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        stack.pop()
        state[node] = "done"
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


if __name__ == "__main__":
    sys.exit(main(sys.argv))
