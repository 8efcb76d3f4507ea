"""Checks that executables are hardened as Debian's packages are: full RELRO
(a read-only relocation table, bound at start), stack protection and
fortified libc calls.

    check_hardening.py EXECUTABLE...
"""

import re
import subprocess
import sys


def readelf(*args):
    return subprocess.run(["readelf", "--wide", *args], capture_output=True, text=True,
                          check=True, timeout=120).stdout


def problems(path):
    found = []
    if not re.search(r"^\s*GNU_RELRO\s", readelf("--program-headers", path), re.M):
        found.append("no GNU_RELRO segment (-Wl,-z,relro)")
    dynamic = readelf("--dynamic", path)
    if not re.search(r"\(FLAGS\)\s.*\bBIND_NOW\b|\(FLAGS_1\)\s.*\bNOW\b|\(BIND_NOW\)", dynamic):
        found.append("relocations are bound lazily (-Wl,-z,now)")
    # "UND __snprintf_chk@GLIBC_2.3.4 (2)": the name without its version.
    imported = set(re.findall(r"\bUND\s+([^@\s]+)", readelf("--dyn-syms", path)))
    if "__stack_chk_fail" not in imported:
        found.append("no stack protection (-fstack-protector-strong)")
    checked = sorted(name for name in imported if re.fullmatch(r"__\w+_chk", name)
                     and name != "__stack_chk_fail")
    if not checked:
        found.append("no fortified libc calls (-D_FORTIFY_SOURCE=2)")
    return found


def main(paths):
    failed = False
    for path in paths:
        for problem in problems(path):
            print(f"{path}: {problem}")
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
