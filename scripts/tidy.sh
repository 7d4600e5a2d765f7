#!/usr/bin/env bash
# clang-tidy over the production and test sources of the host build, two at a
# time, with the checks of .clang-tidy (every finding is an error). Needs the
# compile database of a configured host preset (default: build/dev).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/dev}
tidy=$(command -v clang-tidy-14 || command -v clang-tidy)
if [[ ! -f $build/compile_commands.json ]]; then
    echo "tidy: no $build/compile_commands.json; configure the preset first" >&2
    exit 1
fi
# The packed templates are generated: build them so the upnp sources parse.
cmake --build "$build" --target beacond_upnp >/dev/null
# runtime/ is left out: it stands in for parts of the C library and keeps
# their shape (long formatter switch, C-style arithmetic).
git ls-files 'beacond/*.cpp' 'mkexports/*.cpp' 'addtorrent/*.cpp' 'testing/*.cpp' 'tests/*.cpp' |
    xargs -P 2 -n 4 "$tidy" -p "$build" --quiet 2>/dev/null
# xargs exits non-zero when any run found something.
echo "tidy: clean"
