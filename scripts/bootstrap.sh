#!/usr/bin/env bash
# Installs, from Debian packages only, everything the build, the tests, the
# benchmarks and the demo need. Does nothing when all of it is present.
set -euo pipefail

packages=(
    # host and cross toolchains, build system, formatter
    g++ make cmake clang clang-format libclang-rt-14-dev
    g++-mipsel-linux-gnu binutils-mipsel-linux-gnu
    # test frameworks (GoogleTest sources for the cross build) and benchmarks
    googletest libgtest-dev libbenchmark-dev
    # running target binaries on the host
    qemu-user
    # network namespaces, mount namespaces, real peers and tools the tests use
    iproute2 util-linux procps python3 curl wget libxml2-utils gupnp-tools
    apache2-utils strace
)

missing=()
for p in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    if [[ "$status" != "install ok installed" ]]; then
        missing+=("$p")
    fi
done

if ((${#missing[@]} == 0)); then
    exit 0
fi

if [[ $(id -u) -ne 0 ]]; then
    sudo=sudo
else
    sudo=
fi
echo "bootstrap: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
