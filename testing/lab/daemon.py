"""beacond as a process of a lab: starting it, waiting until it runs, and
what /proc says of it (read in the emulated player for a daemon there)."""

import os
import signal
import subprocess
import time

from lab import guest, programs
from lab.guest import GuestNamespace


def start_beacond(lab, ns, args=(), cwd=None, hostname=None, **kwargs):
    """Starts beacond in namespace ns, in working directory cwd (a fresh temporary
    directory with a "hostname" file holding `hostname` when given). closed=(fds)
    starts it with those descriptors closed."""
    import tempfile
    if cwd is None:
        cwd = tempfile.mkdtemp(prefix="beacond-")
    if hostname is not None:
        with open(os.path.join(cwd, "hostname"), "wb") as f:
            f.write(hostname if isinstance(hostname, bytes) else hostname.encode())
    # The program path through `ip netns exec` must be absolute.
    argv = programs.program(os.path.abspath(programs.BEACOND), *args)
    kwargs.setdefault("stdout", subprocess.PIPE)
    kwargs.setdefault("stderr", subprocess.PIPE)
    return lab.popen(ns, argv, cwd=cwd, **kwargs)


def _catches_sigint(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("SigCgt:"):
                    return int(line.split()[1], 16) & (1 << (signal.SIGINT - 1))
    except OSError:
        pass
    return False


def _udp_port_bound(pid, port):
    try:
        with open("/proc/%d/net/udp" % pid) as f:
            return any(":%04X " % port in line.split(None, 2)[1] + " " for line in list(f)[1:])
    except OSError:
        return False


def wait_until_running(lab, ns, proc, timeout=30):
    """Waits until beacond has installed its SIGINT handler, so that SIGINT
    asks it to stop instead of killing it.

    The host build, and the target build in the emulated player, are watched
    through the caught-signal mask. qemu-user catches every signal itself, so
    there the SSDP socket on port 1900 (bound just before the handler is
    installed) tells, plus a short grace period.
    """
    if isinstance(ns, GuestNamespace):
        def caught():
            if proc.poll() is not None:
                return True
            try:
                text = proc.proc_text("status")
            except OSError:
                return proc.poll() is not None
            fields = dict(line.split(":", 1) for line in text.splitlines() if ":" in line)
            # Until it has become beacond, the pid is the shell that starts
            # it, which catches SIGINT too.
            if fields.get("Name", "").strip() != programs.program_name(proc.args):
                return False
            return int(fields.get("SigCgt", "0").split()[0], 16) & (1 << (signal.SIGINT - 1))
        if not programs.wait_for(caught, timeout):
            raise AssertionError("beacond did not start within %d s" % timeout)
        return
    if not programs.UNDER_EMULATOR:
        if not programs.wait_for(lambda: proc.poll() is not None or _catches_sigint(proc.pid),
                                 timeout):
            raise AssertionError("beacond did not start within %d s" % timeout)
        return
    programs.wait_for(lambda: proc.poll() is not None or _udp_port_bound(proc.pid, 1900), timeout)
    time.sleep(1.0)


def proc_text(proc, name):
    """The text of /proc/<pid>/<name> of a process started by a lab (read in
    the emulated player for processes there)."""
    if hasattr(proc, "proc_text"):
        return proc.proc_text(name)
    with open("/proc/%d/%s" % (proc.pid, name)) as f:
        return f.read()


def cpu_seconds(pid):
    """CPU time a process has used so far: utime + stime from /proc."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def _schedstat(path):
    """(processor time, time waited runnable for a processor) of a thread of
    the host so far, in nanoseconds."""
    with open(path) as f:
        used, waited = f.read().split()[:2]
    return int(used), int(waited)


def processor_wait_seconds(proc):
    """Seconds the program of proc has been kept from running so far by the
    host's other work: it was runnable and waited for a processor. A check on
    the program's own timing may leave this out, as no program can do better
    than its machine lets it. For a program in the emulated player this is
    the wait of the emulator's busiest thread (the machine's processor),
    which the machine's clock does not stop for."""
    if not hasattr(proc, "proc_text"):
        return _schedstat("/proc/%d/schedstat" % proc.pid)[1] / 1e9
    tasks = "/proc/%d/task" % guest.machine().process.pid
    return max(_schedstat(os.path.join(tasks, task, "schedstat"))
               for task in os.listdir(tasks))[1] / 1e9
