"""Shared parts of the end-to-end tests and benchmarks, under one name.

Everything here runs the real program (the build with a test deployment)
against local stand-ins: a fixture web server for the chat pages, an HTTP
proxy with basic authentication, a SOCKS5 proxy with user name and password,
and a fake default browser that only records the addresses it is asked to
open. The caller is expected to run under tests/with-display.sh, which gives
it a private X display and session bus.

The parts live by concern in processes.py (waits, processes, memory, the
private display), fake_servers.py (chat site and proxies), x11.py (windows,
pointer, pixels), sidebar.py (the sidebar page's elements, found through
its accessibility tree) and program.py (the program and a test's
environment); tests and benchmarks import them all from here.
"""

from fake_servers import *  # noqa: F401,F403
from processes import *  # noqa: F401,F403
from program import *  # noqa: F401,F403
from sidebar import *  # noqa: F401,F403
from x11 import *  # noqa: F401,F403
from x11 import _run  # noqa: F401
