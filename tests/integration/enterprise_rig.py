"""The harness of the enterprise-mode tests: the fake central server (tests/peers/fake_server.py) as a child and the
real quelt-agent in a temporary directory pointed at it. Tests that use it take the command line

  <test>.py <quelt-agent> <tests/peers dir> <common ini> [options of the test]

Under root the agent runs as "nobody" (setpriv): the cache refuses to create items as root. Where mount namespaces
work, each agent also runs as a host of its own (agent_command).
"""

import atexit
import datetime
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

AGENT = sys.argv[1]
PEERS = sys.argv[2]
COMMON_INI = sys.argv[3]
sys.path.insert(0, PEERS)
import cache_items  # noqa: E402
import known_station  # noqa: E402
from known_station import archive  # noqa: E402
# The suites' ending (SKIPPED when they could run none of their cases here) and their waits are the standalone
# harness's; its WAIT, the default time-out of wait_until, is the same 20 s as this one's. It also knows which
# sanitizer runtime the agent links.
from local_services_test import run_suite, sanitizer_runtimes, wait_until  # noqa: E402,F401

NOBODY = 65534
AS_ROOT = os.geteuid() == 0
WAIT = 20.0
SERVER_KEY = os.path.join(PEERS, "test_server.pri")

# The test build compiles the system paths into one directory (scripts/build's sysroot), the common ini at
# etc/quelt/quelt32.ini in it; the fake update script is installed there at opt/quelt/update.pl.
_INI_TAIL = "/etc/quelt/quelt32.ini"
_INI = os.path.abspath(COMMON_INI)
SYSROOT = _INI[:-len(_INI_TAIL)] if _INI.endswith(_INI_TAIL) else None
UPDATE_SCRIPT = SYSROOT + "/opt/quelt/update.pl" if SYSROOT else None
# Where the updater takes its one lock per host unless the common ini names another file.
HOST_RUN_DIR = SYSROOT + "/var/quelt/run" if SYSROOT else None


def _mount_namespaces_work():
    if not AS_ROOT:
        return False
    return subprocess.call(["unshare", "--mount", "--propagation", "private", "true"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) == 0


PRIVATE_MOUNTS = _mount_namespaces_work()


# The ThreadSanitizer build keeps the shadow of every byte the agent has touched resident, after the byte is freed,
# and its threads run several times slower than those of the other builds. Its run looks for races: what the agent
# holds is measured in the other builds, and a bound on a stop's time gets room there (stop_limit).
THREAD_SANITIZED = any("/libtsan.so" in path for path in sanitizer_runtimes())
NO_MEMORY_MEASURE = "ThreadSanitizer's shadow memory stays resident: memory is measured in the other builds"


def stop_limit(seconds):
    """A bound on a stop's time, set from the ASan+UBSan build, for the build under test (stops of 0.3-0.8 s there
    took 1.2-1.4 s in the ThreadSanitizer build)."""
    return seconds * 3 if THREAD_SANITIZED else seconds


_reachable_binary = None


def reachable_agent():
    """The agent's binary where "nobody" can run it, whatever the build directory's own permissions: a hard link, one
    per test process in a directory of its own that no agent directory's chown reaches, or a copy across file systems.
    The sanitized binary is some 200 MB, and a copy for every agent once filled a CI machine's disk."""
    global _reachable_binary
    if _reachable_binary is None:
        directory = tempfile.mkdtemp(prefix="agent-binary-")
        os.chmod(directory, 0o755)
        atexit.register(shutil.rmtree, directory, True)
        path = os.path.join(directory, "quelt-agent")
        try:
            os.link(AGENT, path)
        except OSError:
            shutil.copy(AGENT, path)
        _reachable_binary = path
    return _reachable_binary


def agent_command(args, hidden=()):
    """The agent's command line. Under root it runs as "nobody" and, where mount namespaces work, in one of its own
    in which the host's run directory and the hidden directories are empty: every agent is then a host of its own,
    so agents side by side never meet at the updater's lock of the host (a test that wants them to names a lock file
    in the common ini), and a test can take away a compiled path such as the update script's directory."""
    command = list(args)
    if not AS_ROOT:
        return command
    command = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"] + command
    mounts = [d for d in (HOST_RUN_DIR,) + tuple(hidden) if d and os.path.isdir(d)] if PRIVATE_MOUNTS else []
    if not mounts:
        return command
    steps = ['mount -t tmpfs -o mode=1777 tmpfs "$%d"' % (i + 1) for i in range(len(mounts))]
    script = " && ".join(steps) + ' && shift %d && exec "$@"' % len(mounts)
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh"] + mounts + command


def memory_kib(pid, field):
    """A size of the process's /proc status (VmRSS, VmHWM), in KiB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s for process %d" % (field, pid))


# A sanitized build keeps freed memory in its quarantine; what a resident-size check measures is what the agent holds.
LEAN_ALLOCATOR = ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0:allocator_release_to_os_interval_ms=0"


def lean_env(env=None):
    env = dict(env if env is not None else os.environ)
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + LEAN_ALLOCATOR
    return env


def status_answers(agent):
    """Whether the local socket answers a status request, through the command-line client."""
    address = agent.sections["Server"]["Address"]
    done = subprocess.run([sys.executable, os.path.join(PEERS, "ipc_client.py"), address, "status"],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=10)
    return done.returncode == 0 and done.stdout.startswith(b"state ")


class FloodMeasure:
    """Floods a logged-in agent through a control line of the fake server (flood, flood-body), which blocks the
    server's control input for as long as it lasts, and measures the agent meanwhile: its resident size above idle at
    the peak (VmHWM, reset before the flood), whether its local status is answered, and how long a SIGTERM sent
    before the flood ends takes to end it."""

    def __init__(self, agent, server):
        self.agent = agent
        self.server = server
        self.idle_kib = 0
        self.grown_kib = 0
        self.status_answered = False
        self.stop_seconds = None

    def run(self, control_line, flood_seconds, stop_after):
        pid = self.agent.process.pid
        self.idle_kib = memory_kib(pid, "VmRSS")
        with open("/proc/%d/clear_refs" % pid, "w") as f:
            f.write("5")
        self.server.proc.stdin.write(control_line + "\n")
        self.server.proc.stdin.flush()
        started = time.monotonic()
        time.sleep(max(0.0, stop_after - (time.monotonic() - started)))
        # Asked once the flood has run its measured span, so that it is answered while the flood goes on.
        self.status_answered = status_answers(self.agent)
        self.grown_kib = memory_kib(pid, "VmHWM") - self.idle_kib
        signalled = time.monotonic()
        self.agent.signal(signal.SIGTERM)
        self.agent.process.wait(30)
        self.stop_seconds = time.monotonic() - signalled
        sys.stderr.write("resident size idle %d KiB, grown by %d KiB within %.1f s of the flood; stopped in %.2f s\n"
                         % (self.idle_kib, self.grown_kib, stop_after, self.stop_seconds))
        self.server.wait_for(r"flooded \d+$", timeout=flood_seconds + 30)
        return self


def ticks(when):
    """A time as the agent's tick count: 10-ns ticks since 0001-01-01."""
    gap = when - datetime.datetime(1, 1, 1)
    return (gap.days * 86400 + gap.seconds) * 10 ** 8 + gap.microseconds * 100


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class FakeServer:
    """The fake central server as a child; every line it prints is kept with the time it arrived."""

    def __init__(self, *args, port=None, listen="127.0.0.1", user=None):
        """listen as fake_server.py takes it (unix:PATH too: the port is then None); user, when given, the uid the
        server runs as (setpriv, under root)."""
        command = [sys.executable, os.path.join(PEERS, "fake_server.py"), "--listen", listen, "--sign-key",
                   SERVER_KEY, "--timeout-ms", "30000", "--control"] + [str(a) for a in args]
        if port is not None:
            command += ["--port", str(port)]
        if user is not None:
            command = ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups"] + command
        self.proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        first = self.proc.stdout.readline().split()
        self.port = int(first[1]) if first and first[0] == "port" else None
        self.lock = threading.Lock()
        self.lines = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.lines.append((time.monotonic(), line.rstrip("\n")))

    def matching(self, pattern):
        """(time, line) of every line matching the regular expression from its start."""
        with self.lock:
            return [(t, line) for t, line in self.lines if re.match(pattern, line)]

    def wait_for(self, pattern, count=1, timeout=WAIT):
        if not wait_until(lambda: len(self.matching(pattern)) >= count, timeout):
            raise AssertionError("the server never printed %d x %r; it printed:\n%s" % (count, pattern, self.text()))
        return self.matching(pattern)[count - 1]

    def connections(self):
        """Arrival times of the agent's PROTOCOL replies: one per connection attempt that reached the server."""
        return [t for t, _ in self.matching(r"recv \d+ PROTOCOL ")]

    def control(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        self.wait_for(re.escape("ok " + line))

    def text(self):
        with self.lock:
            return "\n".join(line for _, line in self.lines)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(10)
        self.reader.join(5)
        self.proc.stdin.close()
        self.proc.stdout.close()


class AgentDir:
    """A temporary directory with the agent's configuration, cache and key file; the agent started on it."""

    def __init__(self, port, extra=None):
        self.dir = tempfile.mkdtemp(prefix="enterprise-")
        os.chmod(self.dir, 0o755)
        for sub in ("cache", "run", "ipc", "amc"):
            os.makedirs(os.path.join(self.dir, sub))
        self.cache = os.path.join(self.dir, "cache")
        self.key = os.path.join(self.dir, "server.pub")
        shutil.copy(os.path.join(PEERS, "test_server.pub"), self.key)
        self.binary = reachable_agent()
        self.log_path = os.path.join(self.dir, "agent.log")
        self.sections = {
            "EnterpriseMode": {"UseEnterpriseMode": "yes", "CacheDir": self.cache, "PublicKeyFile": self.key,
                               "ServerHost": "127.0.0.1", "ServerPort": str(port), "ComputerName": "station",
                               "CryptTraffic": "no", "CompressTraffic": "no"},
            "Agent": {"PidFile": os.path.join(self.dir, "run/quelt-agent.pid"),
                      "MetaConfigDir": os.path.join(self.dir, "amc"),
                      "MonitorAddress": "local:" + os.path.join(self.dir, "ipc/.monitor"), "UseMonitor": "no"},
            "Server": {"Address": "local:" + os.path.join(self.dir, "ipc/.agent")},
            "Logging": {"FileName": self.log_path, "Level": "debug", "SyslogFacility": "daemon",
                        "IPCLevel": "error"},
        }
        for section, values in (extra or {}).items():
            self.sections.setdefault(section, {}).update(values)
        self.write_amc("application mail id 8 components mail Mail endcomponents endapplication\n")
        self.process = None
        self.output = []

    def write_amc(self, text):
        self.write(os.path.join(self.dir, "amc/suite.amc"), text.encode())

    def write(self, path, data):
        with open(path, "wb") as f:
            f.write(data)
        if AS_ROOT:
            os.chown(path, NOBODY, NOBODY)

    def write_config(self):
        text = "".join("[%s]\n%s" % (name, "".join("%s = %s\n" % kv for kv in values.items()))
                       for name, values in self.sections.items())
        self.write(os.path.join(self.dir, "agent.conf"), text.encode())

    def put_item(self, name, payload):
        self.write(os.path.join(self.cache, name), cache_items.protect(cache_items.key_of(self.cache, name), payload))

    def item(self, name):
        return cache_items.read_item(self.cache, name)

    def has_item(self, name):
        return os.path.exists(os.path.join(self.cache, name))

    def command(self, *options, hidden=()):
        """The agent's command line on this directory's configuration, written anew (see agent_command)."""
        self.write_config()
        if AS_ROOT:
            subprocess.check_call(["chown", "-R", "%d:%d" % (NOBODY, NOBODY), self.dir])
        return agent_command([self.binary] + list(options) + ["-c", os.path.join(self.dir, "agent.conf")], hidden)

    def start(self, env=None, hidden=(), descriptor_limit=None):
        """Starts the daemon; env, when given, is its whole environment; hidden as agent_command takes it; a
        descriptor limit, when given, is the daemon's soft and hard RLIMIT_NOFILE."""
        limit = None
        if descriptor_limit:
            def limit():
                resource.setrlimit(resource.RLIMIT_NOFILE, (descriptor_limit, descriptor_limit))
        self.process = subprocess.Popen(self.command(hidden=hidden), stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, env=env, preexec_fn=limit)
        self.drain = threading.Thread(target=self._drain, args=(self.process,), daemon=True)
        self.drain.start()

    def run_once(self, *options, hidden=(), env=None, timeout=60):
        """Runs a one-shot operation (or a daemon expected to end by itself) to its end: (exit status, its output
        on standard output and standard error together)."""
        done = subprocess.run(self.command(*options, hidden=hidden), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, timeout=timeout)
        return done.returncode, done.stdout.decode("latin-1")

    def output_text(self):
        """What the agent printed, whole once it has ended: what ends the process after its log is closed (a
        sanitizer's report, an exception out of the run) shows only there."""
        self.drain.join(5)
        return b"".join(self.output).decode("latin-1")

    def _drain(self, process):
        # read1: what has arrived is kept at once (the start byte is one byte), not only when 4096 bytes have come.
        for chunk in iter(lambda: process.stdout.read1(4096), b""):
            self.output.append(chunk)

    def signal(self, number):
        self.process.send_signal(number)

    def stop(self):
        if self.process is None:
            return
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.drain.join(5)
        self.process.stdout.close()
        self.process = None

    def log(self):
        try:
            with open(self.log_path, encoding="latin-1") as f:
                return f.read()
        except OSError:
            return ""

    def log_lines(self, text):
        return [line for line in self.log().splitlines() if text in line]

    def wait_log(self, text, count=1, timeout=WAIT):
        if not wait_until(lambda: len(self.log_lines(text)) >= count, timeout):
            raise AssertionError("the agent never logged %d x %r; its log:\n%s" % (count, text, self.log()))

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


SERVER_DATA = ("rights", "start-schedule", "end-schedule", "periodic-schedule", "stat-queue", "conf-queue",
               "jobx-queue", "7.conf", "9.conf")
# The archive fields of an empty value of each kind of server data: a map (rights, a configuration), a job set, a
# queue.
EMPTY_FIELDS = {"map": (0, 0, 0, 0, 0, 0), "schedule": (0, 0, 0, 0), "queue": (0, 0, 0, 0)}


def kind_of(name):
    if name.endswith("-queue"):
        return "queue"
    return "schedule" if name.endswith("-schedule") else "map"


class EnterpriseTestBase(unittest.TestCase):
    """Starts fake servers and agents and cleans them up after each case."""

    def setUp(self):
        if not os.path.exists(COMMON_INI):
            os.makedirs(os.path.dirname(COMMON_INI), exist_ok=True)
            open(COMMON_INI, "a").close()
        self.servers = []
        self.agents = []

    def tearDown(self):
        for agent in self.agents:
            agent.cleanup()
        for server in self.servers:
            server.stop()

    def server(self, *args, port=None, listen="127.0.0.1", user=None):
        server = FakeServer(*args, port=port, listen=listen, user=user)
        self.servers.append(server)
        return server

    def agent(self, port, extra=None):
        agent = AgentDir(port, extra)
        self.agents.append(agent)
        return agent

    @staticmethod
    def known_station(agent, station_id="station-1", password="secret-1"):
        """A station with a stored login and the server's current key."""
        known_station.write(agent.cache, agent.key, station_id, password)

    @staticmethod
    def put_server_data(agent):
        # Each item holds an empty value of its own kind: the agent sets aside an item it cannot read as one.
        for name in SERVER_DATA:
            agent.put_item(name, archive(*EMPTY_FIELDS[kind_of(name)]))

    def assert_server_data(self, agent, present):
        # A drop removes the items one by one after the line that announces it, so the whole set is waited for.
        def state():
            return {name: agent.has_item(name) for name in SERVER_DATA}
        expected = {name: present for name in SERVER_DATA}
        wait_until(lambda: state() == expected)
        self.assertEqual(state(), expected)
