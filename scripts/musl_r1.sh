#!/usr/bin/env bash
# Builds the C library of the static target build: musl for MIPS32 release 1,
# from Debian's own source package of the very version that musl-dev:mipsel
# installs (Debian's libc.a is built for release 2, whose ext, seb and wsbh
# die with SIGILL on a release 1 core). Only libc.a, the start files, the
# headers and a compiler driver are made, under build/musl-r1 (or $1); the
# script does nothing when they are there for that version.
#
# The source comes through a source list of its own under that folder: the
# machine's apt lists stay as they are.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build/musl-r1}
flags="-march=mips32"

version=$(dpkg-query -W -f='${Version}' musl-dev:mipsel 2>/dev/null || true)
if [[ -z $version ]]; then
    echo "musl_r1: musl-dev:mipsel is not installed (scripts/bootstrap.sh installs it)" >&2
    exit 1
fi
stamp="musl $version $flags"
if [[ -f $out/ready && $(cat "$out/ready") == "$stamp" ]]; then
    exit 0
fi

mkdir -p "$out"
exec 9>"$out/.lock"
flock 9
if [[ -f $out/ready && $(cat "$out/ready") == "$stamp" ]]; then
    exit 0
fi
echo "musl_r1: building musl $version for MIPS32 release 1 into $out"
rm -rf "${out:?}/apt" "${out:?}/source" "${out:?}/usr" "${out:?}/ready"

# The archive the binary package came from, as deb-src.
origin=$(apt-cache policy musl-dev:mipsel | awk -v v="$version" '
    $1 == "***" && $2 == v { found = 1; next }
    found && $2 ~ /^[a-z]+:\/\// { print $2, $3; exit }')
read -r uri suite_component <<<"$origin"
if [[ -z $uri || $suite_component != */* ]]; then
    echo "musl_r1: cannot tell where musl-dev:mipsel $version came from: '$origin'" >&2
    exit 1
fi
apt="$out/apt"
mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial"
echo "deb-src $uri ${suite_component%%/*} ${suite_component#*/}" >"$apt/sources.list"
apt_options=(-q -o "Dir::Etc::SourceList=$apt/sources.list" -o "Dir::Etc::SourceParts=/dev/null"
             -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache")
if [[ $(id -u) -eq 0 ]]; then
    # apt's sandbox user could not write into this folder.
    apt_options+=(-o "APT::Sandbox::User=root")
fi
apt-get "${apt_options[@]}" update >/dev/null
mkdir -p "$out/source"
(cd "$out/source" && apt-get "${apt_options[@]}" source "musl=$version" >/dev/null)
tree=$(find "$out/source" -mindepth 1 -maxdepth 1 -type d -name 'musl-*' | head -n 1)
if [[ -z $tree ]]; then
    echo "musl_r1: apt-get source musl=$version unpacked nothing" >&2
    exit 1
fi

prefix="$out/usr"
(
    cd "$tree"
    # With Debian's flags for the package (debian/rules: hardening=+all),
    # for release 1.
    debian_flags() {
        DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_HOST_ARCH=mipsel dpkg-buildflags --get "$1"
    }
    CC=mipsel-linux-gnu-gcc CROSS_COMPILE=mipsel-linux-gnu- \
        CFLAGS="$(debian_flags CFLAGS) $flags" CPPFLAGS="$(debian_flags CPPFLAGS)" \
        ./configure --target=mipsel-linux-gnu --prefix="$prefix" --disable-shared \
        --disable-wrapper
    make -j"$(nproc)" lib/libc.a lib/crt1.o lib/crti.o lib/crtn.o
    make install-headers install-libs
) >"$out/build.log" 2>&1 || {
    tail -n 30 "$out/build.log" >&2
    echo "musl_r1: the build failed (all of it in $out/build.log)" >&2
    exit 1
}

# The compiler driver: the cross gcc (or REALGCC) with a specs file that puts
# this C library in place of glibc, as Debian's mipsel-linux-musl-gcc does.
cat >"$prefix/lib/musl-gcc.specs" <<EOF
%rename cpp_options old_cpp_options

*cpp_options:
-nostdinc -isystem $prefix/include -isystem include%s %(old_cpp_options)

*cc1:
%(cc1_cpu) -nostdinc -isystem $prefix/include -isystem include%s

*link_libgcc:
-L$prefix/lib -L .%s

*libgcc:
libgcc.a%s %:if-exists(libgcc_eh.a%s)

*startfile:
%{!shared: $prefix/lib/crt1.o} $prefix/lib/crti.o crtbegin.o%s

*endfile:
crtend.o%s $prefix/lib/crtn.o

*link:
-nostdlib %{static:-static}

EOF
mkdir -p "$prefix/bin"
cat >"$prefix/bin/mipsel-linux-musl-gcc" <<EOF
#!/bin/sh
exec "\${REALGCC:-mipsel-linux-gnu-gcc}" "\$@" -specs "$prefix/lib/musl-gcc.specs"
EOF
chmod 755 "$prefix/bin/mipsel-linux-musl-gcc"
rm -rf "$out/source" "$apt"
echo "$stamp" >"$out/ready"
