"""Processes of the end-to-end tests: waiting for events, the processes a
test started (and whatever they left behind), their memory, and the private
display and session bus a script runs on.

Waits are for events; their deadlines only stop a run that would hang.
"""

import ctypes
import os
import signal
import struct
import subprocess
import time
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parents[2]

DEADLINE = float(os.environ.get("LUMARET_E2E_DEADLINE", "60"))


class Timeout(AssertionError):
    pass


def wait_until(check, what, timeout=DEADLINE, interval=0.05):
    """Returns the first true value of check(); fails after timeout seconds."""
    end = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() >= end:
            raise Timeout("timed out waiting for " + what)
        time.sleep(interval)


def become_subreaper():
    """Orphaned grandchildren (WebKit's helpers) become our children, so a
    test can see and end everything it started, however it was spawned."""
    libc = ctypes.CDLL(None, use_errno=True)
    PR_SET_CHILD_SUBREAPER = 36
    libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def _stat(pid):
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            raw = f.read().decode("utf-8", "replace")
    except OSError:
        return None
    # The command name is in parentheses and may hold spaces.
    close = raw.rfind(")")
    comm = raw[raw.find("(") + 1 : close]
    fields = raw[close + 2 :].split()
    return comm, fields[0], int(fields[1])  # name, state, parent


def descendants(root):
    """Live processes below root (zombies excluded), as {pid: name}."""
    children = {}
    names = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        info = _stat(int(entry))
        if info is None or info[1] == "Z":
            continue
        names[int(entry)] = info[0]
        children.setdefault(info[2], []).append(int(entry))
    out = {}
    todo = list(children.get(root, []))
    while todo:
        pid = todo.pop()
        out[pid] = names.get(pid, "?")
        todo.extend(children.get(pid, []))
    return out


def reap_children():
    """Collects exited children the subreaper inherited."""
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def end_leftovers(grace=10.0, keep=()):
    """Waits for our descendants to end by themselves, then kills the rest.
    Returns what had to be killed, as {pid: name}."""
    me = os.getpid()
    end = time.monotonic() + grace
    while True:
        reap_children()
        left = {p: n for p, n in descendants(me).items() if p not in keep}
        if not left or time.monotonic() >= end:
            break
        time.sleep(0.1)
    for pid in left:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    time.sleep(0.1)
    reap_children()
    return left


def _socket_inodes(pid):
    """Inodes of the sockets a process has open."""
    inodes = set()
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return inodes
    for fd in fds:
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(int(target[8:-1]))
    return inodes


def _holds_file_under(pid, folder):
    prefix = str(Path(folder).resolve()) + "/"
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return False
    for fd in fds:
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}").startswith(prefix):
                return True
        except OSError:
            continue
    return False


def unix_socket_peers():
    """{inode: peer inode} of the connected Unix sockets, as ss(8) reads them."""
    out = subprocess.run(["ss", "-x", "-n"], capture_output=True, text=True, timeout=30).stdout
    peers = {}
    for line in out.splitlines()[1:]:
        fields = line.split()
        # Netid State Recv-Q Send-Q Local-Address Inode Peer-Address Inode
        if len(fields) >= 8 and fields[5].isdigit() and fields[7].isdigit():
            peers[int(fields[5])] = int(fields[7])
    return peers


def web_processes_of(root, folder):
    """Web processes below root that belong to the browser view whose data
    lies in folder. WebKit names no view in its processes; but each view of
    the program has a network process of its own, which holds the view's
    files open, and a web process talks to its view's network process over a
    socket pair."""
    return view_processes_of(root, folder)[1]


def view_processes_of(root, folder):
    """(network processes, web processes) below root of the browser view
    whose data lies in folder (see web_processes_of)."""
    procs = descendants(root)
    network = [p for p, name in procs.items()
               if name.startswith("WebKitNetwork") and _holds_file_under(p, folder)]
    ends = set()
    for pid in network:
        ends |= _socket_inodes(pid)
    peers = unix_socket_peers()
    return network, [p for p, name in procs.items() if name.startswith("WebKitWebProc")
                     and any(peers.get(i) in ends for i in _socket_inodes(p))]


def memory_kib(pid):
    """(PSS, USS) of one process in KiB, (0, 0) when it is gone. PSS shares
    each page among the processes mapping it, so it also moves with what
    else runs on the machine; USS (private pages only) does not."""
    pss = uss = 0
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    pss = int(line.split()[1])
                elif line.startswith(("Private_Clean:", "Private_Dirty:")):
                    uss += int(line.split()[1])
    except OSError:
        pass
    return pss, uss


def pss_kib(pid):
    """Proportional set size of one process in KiB, or 0 when it is gone."""
    return memory_kib(pid)[0]


def tree_memory_kib(pid):
    """PSS and USS of a process and all its descendants (KiB), and how many
    processes that is."""
    pids = [pid] + list(descendants(pid))
    sizes = [memory_kib(p) for p in pids]
    return sum(s[0] for s in sizes), sum(s[1] for s in sizes), len(pids)


class FolderWatch:
    """Names renamed into a folder, as inotify reports them: each save of the
    configuration is one rename of its temporary file onto "config.json"."""

    IN_MOVED_FROM = 0x40
    IN_MOVED_TO = 0x80
    _HEADER = struct.Struct("iIII")  # wd, mask, cookie, len

    def __init__(self, folder):
        libc = ctypes.CDLL(None, use_errno=True)
        self._fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self._fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        # The kernel merges an event with an identical one queued just before
        # it: the move from the temporary name in between keeps every
        # rename onto the same name apart.
        mask = self.IN_MOVED_FROM | self.IN_MOVED_TO
        if libc.inotify_add_watch(self._fd, os.fsencode(folder), mask) < 0:
            err = ctypes.get_errno()
            os.close(self._fd)
            raise OSError(err, f"inotify_add_watch {folder}")
        self._names = []

    def moved_in(self):
        """Every name renamed into the folder so far, in order."""
        while True:
            try:
                data = os.read(self._fd, 65536)
            except BlockingIOError:
                break
            offset = 0
            while offset + self._HEADER.size <= len(data):
                _, event, _, length = self._HEADER.unpack_from(data, offset)
                start = offset + self._HEADER.size
                if event & self.IN_MOVED_TO:
                    name = data[start:start + length].split(b"\0", 1)[0]
                    self._names.append(os.fsdecode(name))
                offset = start + length
        return list(self._names)

    def count(self, name):
        return self.moved_in().count(name)

    def close(self):
        os.close(self._fd)


_mount_namespace = []


def read_only_folder(test, folder):
    """Makes folder, which must exist, read-only for the program: by its mode,
    or for root, who writes through any mode, by a read-only mount over it
    in a mount namespace of this process (which the program inherits),
    undone at the end of the test. Skips the test where root may not mount."""
    folder = Path(folder)
    if os.geteuid() != 0:
        folder.chmod(0o555)
        test.addCleanup(folder.chmod, 0o755)
        return
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong,
                           ctypes.c_char_p]
    libc.umount2.argtypes = [ctypes.c_char_p, ctypes.c_int]
    CLONE_NEWNS, MS_RDONLY, MS_REC, MS_PRIVATE, MNT_DETACH = 0x00020000, 1, 1 << 14, 1 << 18, 2
    if not _mount_namespace:
        # Only this thread moves; the program is started from it.
        if libc.unshare(CLONE_NEWNS) != 0 or libc.mount(None, b"/", None, MS_REC | MS_PRIVATE,
                                                        None) != 0:
            test.skipTest("root may not make a mount namespace here: "
                          + os.strerror(ctypes.get_errno()))
        _mount_namespace.append(True)
    if libc.mount(b"tmpfs", os.fsencode(folder), b"tmpfs", MS_RDONLY, b"size=64k") != 0:
        test.skipTest("cannot mount a read-only tmpfs: " + os.strerror(ctypes.get_errno()))
    test.addCleanup(libc.umount2, os.fsencode(folder), MNT_DETACH)


def run_on_private_display(script, argv):
    """Runs this script again under tests/with-display.sh (its own Xvfb and
    session bus) unless it already runs there."""
    if os.environ.get("LUMARET_E2E_WRAPPED") == "1":
        return
    os.environ["LUMARET_E2E_WRAPPED"] = "1"
    wrapper = str(SOURCE_DIR / "tests" / "with-display.sh")
    os.execv(wrapper, [wrapper, "/usr/bin/python3", str(Path(script).resolve()), *argv])
