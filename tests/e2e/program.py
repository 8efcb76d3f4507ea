"""The program under test: one installation of it in a folder of its own,
the environment one test runs it in (stand-in servers, cleanup of every
process), and the minimal WebKitGTK program the benchmarks compare it with.
"""

import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from fake_servers import CHAT_HOST, CDN_HOST, FixtureServer, HttpProxy, Socks5Proxy
from processes import (DEADLINE, SOURCE_DIR, Timeout, become_subreaper, end_leftovers,
                       wait_until, web_processes_of)
from sidebar import AccessibilityBus, Sidebar
from x11 import _run, send_delete_window, x_info, x_pid, x_title, x_windows_named


def artifact_dir():
    folder = Path(os.environ.get("LUMARET_ARTIFACT_DIR", SOURCE_DIR / "artifacts" / "e2e"))
    folder.mkdir(parents=True, exist_ok=True)
    return folder


def program_path():
    path = os.environ.get("LUMARET_TEST_PROGRAM")
    if not path:
        raise RuntimeError("LUMARET_TEST_PROGRAM must name the lumaret-web-test executable")
    return Path(path)


def account(id, name, folder=None, proxy=None, auto_wake=False):
    return {
        "id": id,
        "name": name,
        "folder_name": folder,
        "color": "#0A84FF",
        "proxy": proxy or {"kind": "none", "host": "", "port": "", "username": None,
                           "password": None},
        "auto_wake": auto_wake,
        "backup_dir": None,
        "last_backup_at": None,
    }


def proxy(kind, port, username=None, password=None, host=CHAT_HOST):
    return {"kind": kind, "host": host, "port": str(port), "username": username,
            "password": password}


def app_config(accounts, active=None, **settings):
    return {
        "active_account_id": active if active is not None else (accounts[0]["id"] if accounts else None),
        "accounts": accounts,
        # The periodic rest would otherwise depend on how long a test runs.
        "settings": dict({"auto_sleep_minutes": 0, "notifications_enabled": False}, **settings),
    }


def deployment(server):
    return {
        "chat_start_url": server.start_url,
        "chat_domains": [CHAT_HOST, "chat.e2e.test"],
        "cdn_domain": CDN_HOST,
        "update_base_url": "",
        "update_hosts": [],
    }


FAKE_BROWSER_DESKTOP = """[Desktop Entry]
Type=Application
Name=E2E Fake Browser
Exec={script} %u
MimeType=x-scheme-handler/http;x-scheme-handler/https;
NoDisplay=true
"""

FAKE_BROWSER_SCRIPT = """#!/bin/sh
# Stands in for the default browser: records what it was asked to open.
printf '%s\\n' "$1" >> '{log}'
"""


class Program:
    """One installation of the program in a folder of its own.

    root/app/<binary> (a copy: the data folder is chosen beside
    /proc/self/exe), root/app/data/config.json, root/deployment.json, and a
    home with its own XDG folders, where a fake default browser is the
    handler of http and https addresses.
    """

    def __init__(self, root, config, deploy, binary=None, extra_env=None, accessible=False):
        self.root = Path(root)
        self.app_dir = self.root / "app"
        self.data_dir = self.app_dir / "data"
        self.data_dir.mkdir(parents=True)
        source = Path(binary) if binary else program_path()
        self.exe = self.app_dir / source.name
        shutil.copy2(source, self.exe)
        (self.data_dir / "config.json").write_text(json.dumps(config, indent=2))
        self.deployment_file = self.root / "deployment.json"
        self.deployment_file.write_text(json.dumps(deploy, indent=2))

        home = self.root / "home"
        self.xdg = {
            "XDG_DATA_HOME": home / ".local" / "share",
            "XDG_CONFIG_HOME": home / ".config",
            "XDG_CACHE_HOME": home / ".cache",
            "XDG_STATE_HOME": home / ".local" / "state",
            "XDG_RUNTIME_DIR": self.root / "runtime",
        }
        for folder in self.xdg.values():
            folder.mkdir(parents=True, exist_ok=True)
        self.xdg["XDG_RUNTIME_DIR"].chmod(0o700)
        self.browser_log_file = self.root / "browser.log"
        self._install_fake_browser()

        self.env = dict(os.environ)
        self.env.update({k: str(v) for k, v in self.xdg.items()})
        self.env.update({
            "HOME": str(home),
            "LUMARET_TEST_DEPLOYMENT": str(self.deployment_file),
            # No desktop proxy settings may leak into the test.
            "GSETTINGS_BACKEND": "memory",
            "GIO_USE_VFS": "local",
        })
        for key in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "no_proxy",
                    "NO_PROXY", "all_proxy", "ALL_PROXY", "XDG_DATA_DIRS_EXTRA"):
            self.env.pop(key, None)
        if accessible:
            # GTK and WebKit join the accessibility bus (see sidebar.py).
            self.env.pop("NO_AT_BRIDGE", None)
        self.env.update(extra_env or {})
        self.procs = []
        self.proc = None
        self.window = None

    def _install_fake_browser(self):
        script = self.root / "fake-browser.sh"
        script.write_text(FAKE_BROWSER_SCRIPT.format(log=self.browser_log_file))
        script.chmod(0o755)
        apps = self.xdg["XDG_DATA_HOME"] / "applications"
        apps.mkdir(parents=True, exist_ok=True)
        (apps / "e2e-fake-browser.desktop").write_text(FAKE_BROWSER_DESKTOP.format(script=script))
        mime = ("[Default Applications]\n"
                "x-scheme-handler/http=e2e-fake-browser.desktop\n"
                "x-scheme-handler/https=e2e-fake-browser.desktop\n")
        (self.xdg["XDG_CONFIG_HOME"] / "mimeapps.list").write_text(mime)

    # -- running

    def start(self, primary=True):
        """Starts a process of the program. A primary start (the default)
        becomes self.proc, which the other methods act on; a second start
        while the first runs passes primary=False."""
        n = len(self.procs)
        out = open(self.root / f"stdout.{n}.log", "wb")
        err = open(self.root / f"stderr.{n}.log", "wb")
        proc = subprocess.Popen([str(self.exe)], cwd=self.root, env=self.env,
                                stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        out.close()
        err.close()
        proc.started_at = time.monotonic()
        self.procs.append(proc)
        if primary:
            self.proc = proc
        return proc

    def stderr(self, n=0):
        try:
            return (self.root / f"stderr.{n}.log").read_text(errors="replace")
        except OSError:
            return ""

    def wait_exit(self, proc=None, timeout=DEADLINE):
        proc = proc or self.proc
        try:
            return proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Timeout(f"program {proc.pid} did not exit within {timeout} s") from None

    def send_signal(self, sig, proc=None):
        (proc or self.proc).send_signal(sig)

    def running(self, proc=None):
        return (proc or self.proc).poll() is None

    def stop(self):
        """Ends every process still running: SIGTERM, then SIGKILL."""
        for proc in self.procs:
            if proc.poll() is None:
                proc.terminate()
        for proc in self.procs:
            try:
                proc.wait(15)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(5)

    # -- the window

    def windows(self):
        """Our program's top-level windows (by name and owning process)."""
        pids = {p.pid for p in self.procs}
        return [w for w in x_windows_named() if x_pid(w) in pids or x_pid(w) is None]

    def wait_window(self, timeout=DEADLINE, mapped=True):
        def find():
            if self.proc.poll() is not None:
                raise AssertionError(f"the program exited with {self.proc.returncode}:\n"
                                     + self.stderr()[-4000:])
            for w in self.windows():
                if not mapped or x_info(w).get("map_state") == "IsViewable":
                    return w
            return None

        self.window = wait_until(find, "the main window", timeout)
        return self.window

    def title(self, wid=None):
        return x_title(wid or self.window)

    def wait_title(self, expected, timeout=DEADLINE):
        return wait_until(lambda: self.title() == expected, f"window title {expected!r} "
                          f"(now {self.title()!r})", timeout)

    def info(self, wid=None):
        return x_info(wid or self.window)

    def close_window(self, wid=None):
        send_delete_window(wid or self.window)

    def screenshot(self, name, wid=None, timeout=DEADLINE):
        """Saves the window (or the whole screen) as artifacts/<name>.png,
        once it shows more than a blank background and has stopped changing
        (views paint some time after their page has loaded)."""
        path = artifact_dir() / f"{name}.png"
        shot = self.root / f"{name}.png"
        target = str(wid or self.window) if (wid or self.window) else "root"
        previous = [None]

        def settled():
            try:
                subprocess.run(["import", "-silent", "-window", target, str(shot)], check=True,
                               timeout=10, capture_output=True)
            except subprocess.TimeoutExpired:
                # Seen once on a loaded machine; the next try went through.
                previous[0] = None
                return False
            fields = _run(["identify", "-format", "%k %#", str(shot)]).stdout.split()
            if len(fields) != 2:
                previous[0] = None
                return False
            same = fields[1] == previous[0]
            previous[0] = fields[1]
            return same and int(fields[0]) > 16

        wait_until(settled, f"a settled picture of {target}", timeout, interval=0.3)
        shutil.copyfile(shot, path)
        return path

    # -- files

    def read_config(self):
        return json.loads((self.data_dir / "config.json").read_text())

    def browser_log(self):
        try:
            return self.browser_log_file.read_text().splitlines()
        except FileNotFoundError:
            return []

    @property
    def sidebar(self):
        """The sidebar page, for a program started with accessible=True."""
        return Sidebar(self)

    def web_processes(self, folder):
        """Web processes of the view whose browser data lies in folder,
        relative to the data folder ("sidebar_cache", "profiles/<name>")."""
        return web_processes_of(self.proc.pid, self.data_dir / folder)

    def wait_browser_opened(self, url, timeout=DEADLINE):
        wait_until(lambda: url in self.browser_log(), f"the browser to be asked for {url} "
                   f"(log: {self.browser_log()})", timeout)


class Environment:
    """What one test needs: a fixture server, optional proxies, programs in
    temporary folders, and the cleanup of every process any of them left."""

    def __init__(self):
        become_subreaper()
        self.tmp = Path(tempfile.mkdtemp(prefix="lumaret-e2e-"))
        self.server = FixtureServer()
        self._closers = [self.server.close]
        self.programs = []
        self.accessibility = None

    def http_proxy(self, name, users):
        ingress = self.server.add_ingress(name)
        p = HttpProxy(name, users, ingress)
        self._closers.append(p.close)
        return p

    def socks5_proxy(self, name, users):
        ingress = self.server.add_ingress(name)
        p = Socks5Proxy(name, users, ingress)
        self._closers.append(p.close)
        return p

    def program(self, config, root_name="p", deploy=None, accessible=False, **kwargs):
        """A program in a folder of its own. An accessible one shows its
        pages to the accessibility bus, which starts with the first one."""
        if accessible and self.accessibility is None:
            self.accessibility = AccessibilityBus.shared()
        kwargs["accessible"] = accessible
        root = Path(tempfile.mkdtemp(prefix=root_name, dir=self.tmp))
        prog = Program(root, config, deploy or deployment(self.server), **kwargs)
        self.programs.append(prog)
        return prog

    def close(self):
        """Stops the programs, ends leftovers; returns what had to be killed."""
        for prog in self.programs:
            prog.stop()
        # The accessibility bus outlives the test (see AccessibilityBus).
        killed = end_leftovers(keep=AccessibilityBus.members())
        for close in reversed(self._closers):
            close()
        if not os.environ.get("LUMARET_E2E_KEEP"):
            shutil.rmtree(self.tmp, ignore_errors=True)
        return killed


class FloorProgram:
    """The minimal WebKitGTK program (bench/floor) on one address, with a
    home of its own."""

    def __init__(self, root, binary, url, views=1):
        self.root = Path(root)
        home = self.root / "home"
        runtime = self.root / "runtime"
        for folder in (home / ".local" / "share", home / ".config", home / ".cache", runtime):
            folder.mkdir(parents=True, exist_ok=True)
        runtime.chmod(0o700)
        self.env = dict(os.environ, HOME=str(home), XDG_DATA_HOME=str(home / ".local" / "share"),
                        XDG_CONFIG_HOME=str(home / ".config"),
                        XDG_CACHE_HOME=str(home / ".cache"), XDG_RUNTIME_DIR=str(runtime),
                        GSETTINGS_BACKEND="memory")
        self.args = [str(Path(binary).resolve()), *(["--views", str(views)] if views > 1 else []),
                     url]
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(self.args, cwd=self.root, env=self.env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        return self.proc

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)


class ProgramTest(unittest.TestCase):
    """A test in an environment of its own (data folder, stand-in chat site,
    private display and bus); nothing it started may still run after it.
    A test that starts services of its own stops them in its tearDown, after
    its programs, before calling this one's."""

    def setUp(self):
        self.env = Environment()
        self.server = self.env.server

    def tearDown(self):
        killed = self.env.close()
        self.assertEqual(killed, {}, "processes were still running after the test and "
                                     "had to be killed")
