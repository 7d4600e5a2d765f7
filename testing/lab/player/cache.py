"""The emulated player's kernel, its modules and busybox: Debian's mipsel
packages, downloaded (never installed) and unpacked into the cache once."""

import fcntl
import os
import re
import shutil
import subprocess
import tempfile

from lab.player.base import CACHE, PlayerError, log

KERNEL_PACKAGE = "linux-image-4kc-malta:mipsel"
BUSYBOX_PACKAGE = "busybox-static:mipsel"
# Loaded in this order: the board's network card (pcnet32 needs mii), veth
# and bridge for tests that make interfaces inside the machine, then 9p over
# virtio-pci for the directory shared with the host.
MODULES = ["mii", "pcnet32", "veth", "llc", "stp", "bridge", "virtio", "virtio_ring",
           "virtio_pci_modern_dev", "virtio_pci_legacy_dev", "virtio_pci", "failover",
           "net_failover", "virtio_net", "9pnet", "9pnet_virtio", "netfs", "fscache", "9p"]


def _apt_download(package, directory):
    # Downloads as root into a folder apt's sandbox user cannot write: say so
    # instead of letting apt warn about it.
    result = subprocess.run(["apt-get", "-q", "-o", "APT::Sandbox::User=root", "download",
                             package], cwd=directory, capture_output=True, text=True)
    if result.returncode != 0:
        raise PlayerError("apt-get download %s failed (is the mipsel architecture added? "
                          "scripts/bootstrap.sh does it):\n%s" % (package, result.stderr))
    names = [n for n in os.listdir(directory) if n.endswith(".deb")
             and n.startswith(package.split(":")[0] + "_")]
    if len(names) != 1:
        raise PlayerError("apt-get download %s: no single package file in %s"
                          % (package, directory))
    return os.path.join(directory, names[0])


def fetch(cache=CACHE):
    """The kernel, busybox and the kernel modules, downloaded and unpacked
    into the cache once (shared by concurrent runs through a lock); returns
    the cache folder."""
    os.makedirs(cache, exist_ok=True)
    ready = os.path.join(cache, "ready")
    wanted = "modules: %s\n" % " ".join(MODULES)
    with open(os.path.join(cache, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.exists(ready):
            with open(ready) as f:
                if wanted in f.read():
                    return cache
        log("fetching %s and %s into %s" % (KERNEL_PACKAGE, BUSYBOX_PACKAGE, cache))
        work = tempfile.mkdtemp(prefix="fetch-", dir=cache)
        try:
            meta = _apt_download(KERNEL_PACKAGE, work)
            # The package of that name only depends on the current kernel's package.
            depends = subprocess.run(["dpkg-deb", "-f", meta, "Depends"], capture_output=True,
                                     text=True, check=True).stdout
            match = re.match(r"\s*(linux-image-[^\s,(]+)\s*\(=\s*([^)\s]+)\)", depends)
            if not match:
                raise PlayerError("unexpected dependency of %s: %r" % (KERNEL_PACKAGE, depends))
            image = _apt_download("%s:mipsel=%s" % (match.group(1), match.group(2)), work)
            busybox = _apt_download(BUSYBOX_PACKAGE, work)
            for deb, folder in ((image, "kernel"), (busybox, "busybox")):
                subprocess.run(["dpkg-deb", "-x", deb, os.path.join(work, folder)], check=True)
            boot = os.path.join(work, "kernel", "boot")
            kernels = [n for n in os.listdir(boot) if n.startswith("vmlinuz-")]
            if len(kernels) != 1:
                raise PlayerError("no single kernel in %s: %r" % (image, kernels))
            shutil.copy(os.path.join(boot, kernels[0]), os.path.join(cache, "vmlinuz"))
            shutil.copy(os.path.join(work, "busybox", "bin", "busybox"),
                        os.path.join(cache, "busybox"))
            modules = os.path.join(cache, "modules")
            os.makedirs(modules, exist_ok=True)
            found = {}
            for folder, _dirs, files in os.walk(os.path.join(work, "kernel", "lib", "modules")):
                for name in files:
                    if name.endswith(".ko") and name[:-3] in MODULES:
                        found[name[:-3]] = os.path.join(folder, name)
            missing = [m for m in MODULES if m not in found]
            if missing:
                raise PlayerError("kernel modules missing from %s: %s" % (image, missing))
            for name, path in found.items():
                shutil.copy(path, os.path.join(modules, name + ".ko"))
            with open(ready, "w") as f:
                f.write("%s\n%s\n%s" % (os.path.basename(image), os.path.basename(busybox),
                                        wanted))
        finally:
            shutil.rmtree(work, ignore_errors=True)
        return cache
