#!/usr/bin/env bash
# Installs, from Debian packages only, everything the build, the tests, the
# benchmarks and the demo need. Does nothing when all of it is present.
set -euo pipefail

packages=(
    # host and cross toolchains, build system, formatter, and the linters of
    # the Python and shell files (make lint)
    g++ make cmake clang clang-format libclang-rt-14-dev flake8 shellcheck
    g++-mipsel-linux-gnu binutils-mipsel-linux-gnu
    clang-tidy
    # test frameworks (GoogleTest sources for the cross build) and benchmarks
    googletest libgtest-dev libbenchmark-dev
    # running target binaries on the host, and the emulated player (a whole
    # MIPS machine) with its initramfs
    qemu-user qemu-system-mips cpio
    # the C library of the static target build (needs the mipsel architecture),
    # and dpkg-source, which unpacks its source package for the release 1 build
    musl-dev:mipsel dpkg-dev
    # network namespaces, mount namespaces, real peers and tools the tests use
    iproute2 util-linux procps python3 curl wget libxml2-utils gupnp-tools
    apache2-utils strace
    # the benchmarks: instruction counts, untraced system call counts, and the
    # one library the SSDP peer they download (never install) links
    valgrind linux-perf libnfnetlink0
)

if [[ $(id -u) -ne 0 ]]; then
    sudo=sudo
else
    sudo=
fi

# The static target build's C library and the emulated player's kernel and
# busybox are Debian's mipsel packages.
update=
if ! dpkg --print-foreign-architectures | grep -qx mipsel; then
    echo "bootstrap: adding the mipsel architecture to apt"
    $sudo dpkg --add-architecture mipsel
    update=yes
fi

missing=()
for p in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    if [[ "$status" != "install ok installed" ]]; then
        missing+=("$p")
    fi
done

export DEBIAN_FRONTEND=noninteractive
if ((${#missing[@]} != 0)); then
    echo "bootstrap: installing ${missing[*]}"
    $sudo apt-get update -qq
    update=
    $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
if [[ -n $update ]]; then
    $sudo apt-get update -qq
fi

# The emulated player's kernel and busybox, downloaded (never installed) into
# build/emulated-cache; the script does nothing when they are there.
$sudo python3 "$(dirname "$0")/emulated_player.py" --fetch
# musl for MIPS32 release 1 in build/musl-r1, from the source package of the
# installed musl-dev:mipsel; nothing to do when it is there.
"$(dirname "$0")/musl_r1.sh"
