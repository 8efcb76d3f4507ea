"""Checks of what `cmake --install` and the Debian package put on a machine.

    check_package.py desktop-entry BUILD    desktop-file-validate on the installed entry
    check_package.py metainfo BUILD VERSION appstreamcli validate --no-net on the metainfo,
                                            whose newest release is VERSION
    check_package.py install-tree BUILD VERSION
                                            the installed files, their places and contents
    check_package.py lintian BUILD          builds the package with cpack and runs lintian on
                                            it: any error or warning fails
    check_package.py deb BUILD VERSION [--sanitized]
        builds the package with cpack, checks its control fields and files,
        resolves its dependencies as on a fresh Debian 12 machine, installs it
        and starts the program from the installed path under the display of
        tests/with-display.sh, then removes it. The real dpkg -i / dpkg -r runs
        only as root with CI=true (or LUMARET_PACKAGE_INSTALL=1) on a machine
        where the package is not installed yet; otherwise the package is
        unpacked with dpkg -x and started from there.

Exit code 77 means skipped; the reason is printed.
"""

import gzip
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))
import harness  # noqa: E402

SKIP = 77
APP_ID = "QuorrelVane.LumaretWeb"
APPSTREAM_ID = "com.quorrelvane.LumaretWeb"
PACKAGE = "lumaret-web"
SOURCE = Path(__file__).resolve().parents[2]
ICON_SIZES = (16, 24, 32, 48, 64, 128, 256, 512)
# The libraries the program must not depend on at run time.
DEV_PACKAGE = re.compile(r"-dev$|-dbg$|^build-essential$")


class Skip(Exception):
    pass


def run(args, check_rc=True, **kw):
    kw.setdefault("capture_output", True)
    kw.setdefault("text", True)
    kw.setdefault("timeout", 300)
    result = subprocess.run([str(a) for a in args], **kw)
    if check_rc and result.returncode != 0:
        raise AssertionError(f"{' '.join(map(str, args))} exited {result.returncode}:\n"
                             f"{result.stdout}{result.stderr}")
    return result


def need(tool, package):
    if shutil.which(tool) is None:
        raise Skip(f"{tool} is missing (Debian package {package}; scripts/install-deps.sh "
                   "installs it)")


def expected_files(prefix):
    """Every file an installation puts under `prefix`, relative to it."""
    files = {"bin/lumaret-web",
             f"share/applications/{APP_ID}.desktop",
             f"share/metainfo/{APPSTREAM_ID}.metainfo.xml",
             f"share/doc/{PACKAGE}/changelog.gz",
             f"share/doc/{PACKAGE}/copyright",
             f"share/man/man1/{PACKAGE}.1.gz"}
    files |= {f"share/icons/hicolor/{n}x{n}/apps/{APP_ID}.png" for n in ICON_SIZES}
    return {f"{prefix}/{f}".lstrip("/") if prefix else f for f in files}


def files_under(root):
    return {str(p.relative_to(root)) for p in root.rglob("*") if not p.is_dir()}


def png_size(path):
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", f"{path} is not a PNG"
    assert data[12:16] == b"IHDR", f"{path} has no IHDR first"
    width, height, depth, colour = struct.unpack(">IIBB", data[16:26])
    return width, height, depth, colour


def desktop_keys(path):
    keys = {}
    group = None
    for line in path.read_text().splitlines():
        if line.startswith("["):
            group = line
        elif group == "[Desktop Entry]" and "=" in line and not line.startswith("#"):
            key, value = line.split("=", 1)
            keys[key] = value
    return keys


def check_icons(share):
    for n in ICON_SIZES:
        icon = share / "icons" / "hicolor" / f"{n}x{n}" / "apps" / f"{APP_ID}.png"
        width, height, depth, colour = png_size(icon)
        assert (width, height) == (n, n), f"{icon} is {width}x{height}"
        assert (depth, colour) == (8, 6), f"{icon} is not 8-bit RGBA ({depth}, {colour})"
    # The renderer draws each size itself: no two sizes are the same picture scaled.
    sizes = {(share / "icons" / "hicolor" / f"{n}x{n}" / "apps" / f"{APP_ID}.png").read_bytes()
             for n in ICON_SIZES}
    assert len(sizes) == len(ICON_SIZES)


def check_entry(entry, program):
    keys = desktop_keys(entry)
    for key, value in (("Type", "Application"), ("Name", "Lumaret Web"), ("Icon", APP_ID),
                       ("StartupWMClass", APP_ID), ("Categories", "Network;InstantMessaging;"),
                       ("X-GNOME-UsesNotifications", "true")):
        assert keys.get(key) == value, f"{entry}: {key}={keys.get(key)!r}, expected {value!r}"
    assert "NoDisplay" not in keys, f"{entry} hides the program from menus"
    # What a launcher runs, read the way GLib reads it.
    code = ("import sys; from gi.repository import GLib; k = GLib.KeyFile(); "
            "k.load_from_file(sys.argv[1], GLib.KeyFileFlags.NONE); "
            "print(GLib.shell_parse_argv(k.get_string('Desktop Entry', 'Exec'))[1][0])")
    exe = run(["/usr/bin/python3", "-c", code, entry]).stdout.strip()
    assert exe == str(program), f"{entry} starts {exe!r}, expected {program}"


def install(build, prefix):
    run(["cmake", "--install", build, "--prefix", prefix])


def cmd_desktop_entry(build):
    need("desktop-file-validate", "desktop-file-utils")
    with tempfile.TemporaryDirectory() as tmp:
        prefix = Path(tmp) / "Lumaret Web"
        install(build, prefix)
        entry = prefix / "share" / "applications" / f"{APP_ID}.desktop"
        result = run(["desktop-file-validate", entry], check_rc=False)
        print(result.stdout + result.stderr)
        assert result.returncode == 0 and not result.stdout.strip(), "the entry is not valid"


def changelog_entries(text):
    """(version, date as YYYY-MM-DD) of each Debian changelog entry, in order."""
    versions = re.findall(rf"^{PACKAGE} \(([^)]+)\) ", text, re.M)
    months = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec".split()
    dates = [f"{y}-{months.index(m) + 1:02d}-{int(d):02d}" for d, m, y in
             re.findall(r"^ -- .+>  \w{3}, (\d{1,2}) (\w{3}) (\d{4}) ", text, re.M)]
    assert versions and len(versions) == len(dates), text
    return list(zip(versions, dates))


def cmd_metainfo(build, version):
    need("appstreamcli", "appstream")
    with tempfile.TemporaryDirectory() as tmp:
        install(build, tmp)
        meta = Path(tmp) / "share" / "metainfo" / f"{APPSTREAM_ID}.metainfo.xml"
        result = run(["appstreamcli", "validate", "--no-net", meta], check_rc=False)
        print(result.stdout + result.stderr)
        assert result.returncode == 0, "the metainfo is not valid"
        text = meta.read_text()
        assert f'<launchable type="desktop-id">{APP_ID}.desktop</launchable>' in text
        # Every release of the changelog, newest first, the program's own on top.
        releases = [(r.get("version"), r.get("date"))
                    for r in ElementTree.parse(meta).getroot().iter("release")]
        entries = changelog_entries((SOURCE / "packaging" / "changelog").read_text())
        assert releases == entries, f"releases {releases}, changelog {entries}"
        assert releases[0][0] == version, f"newest release {releases[0]}, program {version}"


def gunzipped(path):
    """The content of a file compressed as Debian wants: gzip -9n."""
    data = path.read_bytes()
    assert data[:3] == b"\x1f\x8b\x08", f"{path} is not gzip"
    flags, mtime, extra = data[3], data[4:8], data[8]
    assert not flags & 0x08, f"{path} keeps a file name"
    assert mtime == b"\0\0\0\0", f"{path} keeps a time stamp"
    assert extra == 2, f"{path} is not compressed with -9"
    return gzip.decompress(data)


def check_docs(share, version):
    doc = share / "doc" / PACKAGE
    changelog = gunzipped(doc / "changelog.gz").decode()
    assert changelog == (SOURCE / "packaging" / "changelog").read_text()
    assert changelog_entries(changelog)[0][0] == version, changelog[:200]
    copyright_file = (doc / "copyright").read_text()
    assert copyright_file.startswith(
        "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n")
    assert re.search(r"^Files: \*$", copyright_file, re.M), copyright_file
    manual = gunzipped(share / "man" / "man1" / f"{PACKAGE}.1.gz").decode()
    assert re.match(rf'\.TH LUMARET\\-WEB 1 "[0-9-]+" "Lumaret Web {re.escape(version)}"', manual), \
        manual[:200]
    assert f"{PACKAGE} \\- " in manual, "the manual page has no NAME line"


def cmd_install_tree(build, version):
    with tempfile.TemporaryDirectory() as tmp:
        # A prefix with a space: the entry must still start the program.
        prefix = Path(tmp) / "Lumaret Web"
        install(build, prefix)
        assert files_under(prefix) == expected_files(""), sorted(files_under(prefix))
        program = prefix / "bin" / "lumaret-web"
        assert os.access(program, os.X_OK)
        check_icons(prefix / "share")
        check_docs(prefix / "share", version)
        check_entry(prefix / "share" / "applications" / f"{APP_ID}.desktop", program)


# -- the Debian package


def control(deb):
    text = run(["dpkg-deb", "--field", deb]).stdout
    fields = {}
    key = None
    for line in text.splitlines():
        if line.startswith(" ") and key:
            fields[key] += "\n" + line
        elif ":" in line:
            key, value = line.split(":", 1)
            fields[key] = value.strip()
    return fields


def depends_names(depends):
    names = set()
    for alternative in depends.split(","):
        for choice in alternative.split("|"):
            names.add(re.sub(r"\s*\(.*\)", "", choice).strip().split(":")[0])
    return names


def owning_package(path):
    """The installed package a library file comes from (merged /usr aware)."""
    real = os.path.realpath(path)
    candidates = {path, real}
    for p in list(candidates):
        if p.startswith("/usr/lib/"):
            candidates.add(p[len("/usr"):])
        elif p.startswith("/lib/"):
            candidates.add("/usr" + p)
    for p in candidates:
        result = run(["dpkg-query", "-S", p], check_rc=False)
        if result.returncode == 0:
            return result.stdout.split(":")[0].split(",")[0].strip()
    raise AssertionError(f"no installed package holds {path}")


def check_depends(fields, program):
    """Depends names the package of every library the program links, and
    nothing a user does not need."""
    names = depends_names(fields["Depends"])
    needed = [line.split()[-1] for line in run(["objdump", "-p", program]).stdout.splitlines()
              if line.strip().startswith("NEEDED")]
    assert needed, "the program links no library?"
    resolved = {}
    for line in run(["ldd", program]).stdout.splitlines():
        m = re.match(r"\s*(\S+) => (/\S+)", line)
        if m:
            resolved[m.group(1)] = m.group(2)
    for soname in needed:
        assert soname in resolved, f"{soname} is not found on this machine"
        package = owning_package(resolved[soname])
        assert package in names, f"{soname} comes from {package}, which Depends lacks: {names}"
    bad = sorted(n for n in names if DEV_PACKAGE.search(n))
    assert not bad, f"Depends names build-only packages: {bad}"
    assert re.search(r"libc6 \(>= [0-9.]+\)", fields["Depends"]), fields["Depends"]
    # No library names it, yet without it the update check trusts no server.
    assert "ca-certificates" in names, f"Depends lacks ca-certificates: {names}"
    recommends = depends_names(fields.get("Recommends", ""))
    assert {"hunspell-vi", "hunspell-en-us"} <= recommends, f"Recommends: {recommends}"


def check_fresh_machine_resolution(deb, tmp):
    """apt resolves the package against Debian's archive as if nothing were
    installed: every dependency is a Debian 12 package. Needs apt's package
    lists (apt-get update)."""
    lists = Path("/var/lib/apt/lists")
    if not any(lists.glob("*_Packages*")):
        print("SKIPPED fresh-machine resolution: apt has no package lists (run apt-get update)")
        return
    empty = tmp / "empty-status"
    empty.write_text("")
    result = run(["apt-get", "install", "--simulate", "--no-install-recommends",
                  "-o", f"Dir::State::status={empty}", f"./{deb.name}"], cwd=deb.parent,
                 check_rc=False, env=dict(os.environ, LC_ALL="C"))
    assert result.returncode == 0, f"apt cannot install the package on a fresh machine:\n" \
        f"{result.stdout}{result.stderr}"
    lines = [l for l in result.stdout.splitlines() if l.startswith("Inst ")]
    assert any(l.startswith(f"Inst {PACKAGE} ") for l in lines), result.stdout[-2000:]
    foreign = [l for l in lines if not l.startswith(f"Inst {PACKAGE} ") and "Debian" not in l]
    assert not foreign, f"dependencies that come from outside Debian: {foreign}"
    print(f"A fresh machine would install {len(lines) - 1} Debian packages with it")
    # And on this machine, with what is installed.
    result = run(["apt-get", "install", "--simulate", f"./{deb.name}"], cwd=deb.parent,
                 check_rc=False, env=dict(os.environ, LC_ALL="C"))
    assert result.returncode == 0, result.stdout + result.stderr


def window_class(wid):
    out = run(["xprop", "-id", wid, "WM_CLASS"]).stdout
    m = re.search(r'= "(.*)", "(.*)"', out)
    assert m, out
    return m.group(1), m.group(2)


class Started:
    """The installed program, started as a user would, with a home of its own."""

    def __init__(self, program, tmp, data_dirs):
        self.home = tmp / "home"
        self.data_home = self.home / ".local" / "share"
        runtime = tmp / "runtime"
        for folder in (self.data_home, self.home / ".config", self.home / ".cache", runtime):
            folder.mkdir(parents=True, exist_ok=True)
        runtime.chmod(0o700)
        env = {k: v for k, v in os.environ.items()
               if k in ("PATH", "DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "NO_AT_BRIDGE", "LANG",
                        "ASAN_OPTIONS", "UBSAN_OPTIONS", "GDK_BACKEND")}
        env.update(HOME=str(self.home), XDG_DATA_HOME=str(self.data_home),
                   XDG_CONFIG_HOME=str(self.home / ".config"),
                   XDG_CACHE_HOME=str(self.home / ".cache"), XDG_RUNTIME_DIR=str(runtime),
                   GSETTINGS_BACKEND="memory", GIO_USE_VFS="local")
        if data_dirs:
            env["XDG_DATA_DIRS"] = data_dirs
        self.stderr = tmp / "stderr.log"
        with open(self.stderr, "wb") as err:
            self.proc = subprocess.Popen([str(program)], cwd=tmp, env=env,
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=err)

    def wait_window(self):
        def find():
            if self.proc.poll() is not None:
                raise AssertionError(f"the program exited with {self.proc.returncode}:\n"
                                     + self.stderr.read_text(errors="replace")[-4000:])
            for wid in harness.x_windows_named():
                if harness.x_pid(wid) == self.proc.pid and \
                        harness.x_info(wid).get("map_state") == "IsViewable":
                    return wid
            return None
        return harness.wait_until(find, "the installed program's window")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(5)
            raise AssertionError("the program did not end on SIGTERM") from None
        harness.end_leftovers()


def check_running(program, entry, tmp, data_dirs):
    """Starts the program; returns the user's data folder and the program's own folder."""
    started = Started(program, tmp, data_dirs)
    try:
        wid = started.wait_window()
        wm_class = window_class(wid)
        expected = desktop_keys(entry)["StartupWMClass"]
        assert wm_class[1] == expected, f"window class {wm_class}, entry says {expected}"
        user_entry = started.data_home / "applications" / f"{APP_ID}.desktop"
        assert not user_entry.exists(), f"{user_entry} shadows the installed entry"
    finally:
        started.stop()
    return started


def build_deb(build, out):
    for tool, package in (("cpack", "cmake"), ("dpkg-deb", "dpkg"),
                          ("dpkg-shlibdeps", "dpkg-dev"), ("file", "file")):
        need(tool, package)
    run(["cpack", "-G", "DEB", "--config", Path(build) / "CPackConfig.cmake", "-B", out])
    debs = sorted(out.glob("*.deb"))
    assert len(debs) == 1, debs
    return debs[0]


def cmd_lintian(build):
    need("lintian", "lintian")
    with tempfile.TemporaryDirectory() as tmp_name:
        tmp = Path(tmp_name)
        deb = build_deb(build, tmp / "out")
        # Every tag down to the informational ones is printed; only errors and
        # warnings fail (lintian's own exit code covers its failures to run).
        result = run(["lintian", "--info", "--display-info", "--tag-display-limit", "0",
                      "--fail-on", "error,warning", deb], check_rc=False,
                     env=dict(os.environ, LC_ALL="C.UTF-8"))
        print(result.stdout + result.stderr)
        bad = [l for l in result.stdout.splitlines() if re.match(r"[EW]: ", l)]
        assert not bad, "lintian reports:\n" + "\n".join(bad)
        assert result.returncode == 0, f"lintian exited {result.returncode}"


def cmd_deb(build, version, sanitized):
    need("objdump", "binutils")
    harness.become_subreaper()
    with tempfile.TemporaryDirectory() as tmp_name:
        tmp = Path(tmp_name)
        tmp.chmod(0o755)  # dpkg's tools and apt's sandbox user read from here
        deb = build_deb(build, tmp / "out")
        arch = run(["dpkg", "--print-architecture"]).stdout.strip()
        assert deb.name == f"{PACKAGE}_{version}_{arch}.deb", deb.name

        fields = control(deb)
        for key, value in (("Package", PACKAGE), ("Version", version), ("Architecture", arch),
                           ("Section", "net"), ("Priority", "optional")):
            assert fields.get(key) == value, f"{key}: {fields.get(key)!r}, expected {value!r}"
        assert re.fullmatch(r"[^<>]+ <[^<>@\s]+@[^<>@\s]+>", fields.get("Maintainer", "")), \
            fields.get("Maintainer")
        assert int(fields.get("Installed-Size", "0")) > 0
        summary = fields.get("Description", "").split("\n")[0]
        assert summary and len(summary) <= 80, summary

        listing = run(["dpkg-deb", "--contents", deb]).stdout.splitlines()
        packaged = {l.split()[-1].lstrip("./") for l in listing if not l.startswith("d")}
        assert packaged == expected_files("usr"), sorted(packaged)
        assert all(" root/root " in l for l in listing), "files not owned by root"

        root = tmp / "root"
        run(["dpkg-deb", "--extract", deb, root])
        program = root / "usr" / "bin" / "lumaret-web"
        check_depends(fields, program)
        check_icons(root / "usr" / "share")
        check_docs(root / "usr" / "share", version)
        entry = root / "usr" / "share" / "applications" / f"{APP_ID}.desktop"
        assert desktop_keys(entry)["Exec"] == "/usr/bin/lumaret-web"
        check_fresh_machine_resolution(deb, tmp)

        if sanitized:
            print("SKIPPED starting the package: this build has the sanitizers in; "
                  "the dev preset's run installs and starts it")
            return
        real = (os.geteuid() == 0 and (os.environ.get("CI") == "true"
                                       or os.environ.get("LUMARET_PACKAGE_INSTALL") == "1"))
        status = run(["dpkg-query", "-W", "-f=${db:Status-Abbrev}", PACKAGE], check_rc=False)
        if real and status.stdout.startswith("ii"):
            print(f"{PACKAGE} is installed on this machine already: not touching it")
            real = False
        if real:
            install_and_remove(deb, tmp)
        else:
            print("NOTE: dpkg -i / dpkg -r run only as root with CI=true or "
                  "LUMARET_PACKAGE_INSTALL=1; starting the unpacked package instead")
            run_unpacked(root, tmp)


def run_unpacked(root, tmp):
    # Unpacked into a folder of the user's own, the program keeps its data
    # beside itself; its entry in the unpacked system data folder still
    # keeps the per-user one from being written.
    program = root / "usr" / "bin" / "lumaret-web"
    entry = root / "usr" / "share" / "applications" / f"{APP_ID}.desktop"
    data_dirs = f"{root / 'usr' / 'share'}:/usr/local/share:/usr/share"
    started = check_running(program, entry, tmp, data_dirs)
    assert (program.parent / "data" / "config.json").is_file()
    assert not (started.data_home / "LumaretWeb").exists()


def install_and_remove(deb, tmp):
    installed = False
    try:
        run(["dpkg", "--install", deb], env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
        installed = True
        status = run(["dpkg-query", "-W", "-f=${db:Status-Abbrev}", PACKAGE]).stdout
        assert status.startswith("ii"), status
        owner = run(["dpkg-query", "-S", "/usr/bin/lumaret-web"]).stdout
        assert owner.startswith(f"{PACKAGE}:"), owner
        files = [Path(p) for p in run(["dpkg-query", "-L", PACKAGE]).stdout.splitlines()]
        files = [p for p in files if p.is_file()]

        # Root, in /usr/bin which root may write: the user's folder all the same.
        beside = Path("/usr/bin/data")
        was_beside = beside.exists()
        entry = Path("/usr/share/applications") / f"{APP_ID}.desktop"
        started = check_running(Path("/usr/bin/lumaret-web"), entry, tmp, None)
        config = started.data_home / "LumaretWeb" / "data" / "config.json"
        assert config.is_file(), f"{config} was not written"
        assert was_beside or not beside.exists(), "the installed program kept data beside itself"
        kept = config.read_bytes()

        run(["dpkg", "--remove", PACKAGE])
        installed = False
        status = run(["dpkg-query", "-W", "-f=${db:Status-Abbrev}", PACKAGE], check_rc=False)
        assert not status.stdout.startswith("ii"), status.stdout
        left = [str(p) for p in files if p.exists()]
        assert not left, f"files left after removal: {left}"
        assert config.read_bytes() == kept, "removing the package changed the user's data"
        print(f"installed, started and removed {deb.name}; the user's data stayed")
    finally:
        if installed:
            run(["dpkg", "--purge", PACKAGE], check_rc=False)


def main(argv):
    try:
        command, build = argv[1], Path(argv[2])
        if command == "desktop-entry":
            cmd_desktop_entry(build)
        elif command == "metainfo":
            cmd_metainfo(build, argv[3])
        elif command == "install-tree":
            cmd_install_tree(build, argv[3])
        elif command == "lintian":
            cmd_lintian(build)
        elif command == "deb":
            cmd_deb(build, argv[3], "--sanitized" in argv[4:])
        else:
            raise SystemExit(f"unknown command {command}")
    except Skip as skip:
        print(f"SKIPPED: {skip}")
        return SKIP
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
