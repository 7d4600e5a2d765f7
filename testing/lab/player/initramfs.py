"""The emulated player's first file system: busybox, the kernel's modules,
the machine's own scripts, the programs under test at their own absolute
paths and the C library's loader and libraries where a program needs them."""

import os
import re
import shlex
import shutil
import subprocess

from lab.player.base import PlayerError
from lab.player.cache import MODULES

SYSROOT = "/usr/mipsel-linux-gnu"
READELF = "mipsel-linux-gnu-readelf"

# The control link between the host and the machine's agent: a network of
# its own on both sides (a namespace on the host, a namespace in the machine),
# so that the player's programs never see its address.
CONTROL_HOST = "203.0.113.254"
CONTROL_GUEST = "203.0.113.253"
CONTROL_PORT = 7000
CONTROL_MAC = "52:54:00:be:ac:ff"
CONTROL_HOST_MAC = "52:54:00:be:ac:fe"


# The machine's own scripts, at their paths in its file system: shell files
# beside this module, read when the initramfs is built.
SCRIPTS = {"init": "init.sh", "sbin/agent": "agent.sh", "sbin/debug": "debug.sh",
           "sbin/ip": "ip.sh"}
HERE = os.path.dirname(os.path.abspath(__file__))


def _interpreter_and_needed(path):
    program = subprocess.run([READELF, "-lW", path], capture_output=True, text=True)
    dynamic = subprocess.run([READELF, "-dW", path], capture_output=True, text=True)
    if program.returncode != 0 or dynamic.returncode != 0:
        raise PlayerError("%s cannot read %s: %s" % (READELF, path, program.stderr))
    interpreter = re.search(r"Requesting program interpreter: ([^\]]+)\]", program.stdout)
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic.stdout)
    return (interpreter.group(1) if interpreter else None), needed


def _libraries(binaries, sysroot=SYSROOT):
    """{path in the machine: host path} of the loader and libraries the
    binaries need, taken from the cross toolchain's sysroot."""
    wanted = {}
    queue = list(binaries)
    seen = set()
    while queue:
        path = queue.pop()
        if path in seen:
            continue
        seen.add(path)
        interpreter, needed = _interpreter_and_needed(path)
        if interpreter:
            host = os.path.join(sysroot, "lib", os.path.basename(interpreter))
            wanted[interpreter] = os.path.realpath(host)
        for name in needed:
            host = os.path.join(sysroot, "lib", name)
            if not os.path.exists(host):
                raise PlayerError("%s needs %s, which is not in %s" % (path, name, sysroot))
            wanted["/lib/" + name] = os.path.realpath(host)
            queue.append(os.path.realpath(host))
    return wanted


def build_initramfs(folder, cache, binaries, config, command=None):
    """Writes folder/initramfs.cpio: busybox, the modules, /init and the
    agent, the binaries at their own absolute paths and the libraries they
    need. Returns its path and the {machine path: host path} of the libraries."""
    stage = os.path.join(folder, "root")
    for sub in ("bin", "sbin", "lib/modules", "etc", "proc", "sys", "dev", "tmp", "run"):
        os.makedirs(os.path.join(stage, sub), exist_ok=True)
    shutil.copy(os.path.join(cache, "busybox"), os.path.join(stage, "bin", "busybox"))
    for module in MODULES:
        shutil.copy(os.path.join(cache, "modules", module + ".ko"),
                    os.path.join(stage, "lib", "modules", module + ".ko"))
    for name, script in SCRIPTS.items():
        shutil.copy(os.path.join(HERE, script), os.path.join(stage, name))
        os.chmod(os.path.join(stage, name), 0o755)
    settings = dict(config, MODULES=" ".join(MODULES), CONTROL_MAC=CONTROL_MAC,
                    CONTROL_GUEST=CONTROL_GUEST, CONTROL_PORT=str(CONTROL_PORT),
                    CONTROL_HOST=CONTROL_HOST, CONTROL_HOST_MAC=CONTROL_HOST_MAC)
    with open(os.path.join(stage, "etc", "player.conf"), "w") as f:
        for key, value in sorted(settings.items()):
            f.write("%s=%s\n" % (key, shlex.quote(value)))
    if command is not None:
        with open(os.path.join(stage, "etc", "player.command"), "w") as f:
            f.write(command + "\n")
    binaries = [os.path.abspath(b) for b in binaries]
    libraries = _libraries(binaries)
    for inside, host in list(libraries.items()) + [(b, b) for b in binaries]:
        target = os.path.join(stage, inside.lstrip("/"))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy(host, target)
    archive = os.path.join(folder, "initramfs.cpio")
    listing = subprocess.run(["find", "."], cwd=stage, capture_output=True, check=True).stdout
    with open(archive, "wb") as out:
        subprocess.run(["cpio", "-o", "-H", "newc", "--quiet", "-R", "0:0"], cwd=stage,
                       input=listing, stdout=out, check=True)
    shutil.rmtree(stage)
    return archive, libraries
