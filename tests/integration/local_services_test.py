#!/usr/bin/env python3
"""The local services of the real quelt-agent as a standalone daemon, with fake daemons (ipc_client.py) talking to its
local server, Python listeners on their notice sockets, a fake monitor and a statistics web server on loopback.

  local_services_test.py <quelt-agent> <tests/peers dir> [--post]

--post runs only the statistics post, which waits for the five-minute floor of the posting period, and a run without
it every other case.

It is also the harness of the suites that start a standalone agent (imported as services, with the same first two
arguments): AgentRun, the agent that local users may reach, the peers run as other users, the sanitizers' reports.
"""

import http.server
import json
import os
import re
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

AGENT = sys.argv[1]
PEERS = sys.argv[2]
sys.path.insert(0, PEERS)
import ipc_client as ipc  # noqa: E402
from notice_listener import Listener  # noqa: E402
import split_suite  # noqa: E402

WAIT = 20.0
# The server's limit of open connections for one unprivileged user (ipc/qu_limits.h).
CONNECTIONS_PER_USER = 64
# The exit status of a suite that could run none of its cases here; CMake registers it as the suite's
# SKIP_RETURN_CODE, so that CTest shows a skip instead of a pass.
SKIPPED = 77
SANITIZER_MARKS = re.compile(r"ThreadSanitizer|AddressSanitizer|LeakSanitizer|runtime error")
# Of each report, as many lines as a failure shows.
REPORT_LINES = 200
# The agent as on a kernel without SO_PASSRIGHTS (before 6.16): the suites that pass it descriptors are registered a
# second time with this naming tests/peers' lacks_pass_rights module, which the agent's own process alone preloads.
AGENT_PRELOAD = os.environ.get("QUELT_AGENT_PRELOAD")
SO_PASSRIGHTS = 83


def sanitizer_runtimes():
    """The paths of the sanitizer runtimes (AddressSanitizer's or ThreadSanitizer's) that the agent links."""
    linked = subprocess.run(["ldd", AGENT], stdout=subprocess.PIPE, text=True, check=True).stdout
    return re.findall(r"=>\s*(\S*/lib[at]san\.so[.\d]*)\s", linked)


def agent_environment():
    """The agent's environment: this process's, but for AGENT_PRELOAD, preloaded after the sanitizer runtime that the
    agent links (AddressSanitizer refuses to run unless its runtime comes first); None without it."""
    if not AGENT_PRELOAD:
        return None
    environment = dict(os.environ)
    preloaded = [path for path in environment.get("LD_PRELOAD", "").split(":") if path]
    environment["LD_PRELOAD"] = ":".join(sanitizer_runtimes() + [AGENT_PRELOAD] + preloaded)
    return environment


def agent_refuses_passed_descriptors():
    """Whether the agent's unix sockets refuse passed descriptors: the kernel lets a socket refuse them
    (SO_PASSRIGHTS, Linux 6.16) and the agent is not run as on a kernel that does not."""
    if AGENT_PRELOAD:
        return False
    probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        probe.setsockopt(socket.SOL_SOCKET, SO_PASSRIGHTS, 0)
        return True
    except OSError:
        return False
    finally:
        probe.close()


def run_suite(argv):
    """Runs the module's cases as unittest.main does, naming each case as it starts and ends, and exits 1 on a
    failure, SKIPPED when every case was skipped, else 0."""
    result = unittest.main(argv=argv, exit=False, verbosity=2).result
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(SKIPPED if len(result.skipped) == result.testsRun else 0)


def failed(test):
    """Whether the running case has failed so far (its outcome's success flag stays set on Python 3.11)."""
    result = test._outcome.result
    return any(case is test for case, _ in result.failures + result.errors)


def wait_until(predicate, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


class StatServer(http.server.BaseHTTPRequestHandler):
    posts = []

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        StatServer.posts.append((self.path, self.headers.get("User-Agent"), body.decode()))
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *unused):
        pass


class AgentRun:
    """A temporary directory with a configuration pointing every path into it, and the agent started on it (in the
    working directory cwd, when given, with the environment variables given added to this process's)."""

    def __init__(self, extra=None, monitor=False, descriptor_limit=None, cwd=None, environment=None):
        self.dir = tempfile.mkdtemp(prefix="local-services-")
        for sub in ("cache", "run", "ipc", "amc", "etc"):
            os.makedirs(os.path.join(self.dir, sub))
        self.conf = os.path.join(self.dir, "etc/daemon.conf")
        self.write(self.conf, "[Main]\nLevel = 1\nMode = fast\n")
        self.write(os.path.join(self.dir, "amc/suite.amc"),
                   "application daemon id 7 conffile %s components daemon Main endcomponents endapplication\n"
                   % self.conf)
        self.address = os.path.join(self.dir, "ipc/.agent")
        self.monitor = None
        if monitor:
            self.monitor = subprocess.Popen([sys.executable, os.path.join(PEERS, "fake_monitor.py"),
                                             os.path.join(self.dir, "ipc/.monitor")],
                                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            self.monitor_events = []
            self.monitor_events.append(json.loads(self.monitor.stdout.readline()))
            threading.Thread(target=self._read_monitor, daemon=True).start()
        sections = {
            "EnterpriseMode": {"UseEnterpriseMode": "no", "CacheDir": os.path.join(self.dir, "cache")},
            "Agent": {"PidFile": os.path.join(self.dir, "run/quelt-agent.pid"),
                      "MetaConfigDir": os.path.join(self.dir, "amc"),
                      "MonitorAddress": "local:" + os.path.join(self.dir, "ipc/.monitor"),
                      "UseMonitor": "yes" if monitor else "no"},
            "Server": {"Address": "local:" + self.address},
            "Logging": {"FileName": os.path.join(self.dir, "agent.log"), "Level": "debug",
                        "SyslogFacility": "daemon", "IPCLevel": "error"},
        }
        for section, values in (extra or {}).items():
            sections.setdefault(section, {}).update(values)
        config_path = os.path.join(self.dir, "agent.conf")
        self.write(config_path, "".join("[%s]\n%s" % (name, "".join("%s = %s\n" % kv for kv in values.items()))
                                        for name, values in sections.items()))
        limit = None
        if descriptor_limit:
            def limit():
                resource.setrlimit(resource.RLIMIT_NOFILE, (descriptor_limit, descriptor_limit))
        self.process = subprocess.Popen([AGENT, "-c", config_path], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        preexec_fn=limit, cwd=cwd,
                                        env=dict(agent_environment() or os.environ, **(environment or {})))
        started = self.process.stdout.read(1)
        if started != b" ":
            raise AssertionError("agent did not start (%r):\n%s" % (started, self.log()))

    def _read_monitor(self):
        for line in self.monitor.stdout:
            self.monitor_events.append(json.loads(line))

    @staticmethod
    def write(path, content):
        with open(path, "w") as f:
            f.write(content)

    def log(self):
        try:
            with open(os.path.join(self.dir, "agent.log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def logged(self, text):
        return wait_until(lambda: text in self.log())

    def connect(self):
        return ipc.Connection("unix:" + self.address)

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(WAIT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        if self.monitor:
            self.monitor.stdin.close()
            self.monitor.kill()
            self.monitor.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def agent_for_local_users(test, extra=None, log_tail=None, **options):
    """An AgentRun (extra and options as it takes them) whose local server logs at info, stopped after the test, with
    its log printed (its last log_tail characters, when given) if the test failed. Its directory and socket directory
    are open to the other users that the test runs through setpriv."""
    sections = {"Logging": {"IPCLevel": "info"}}
    for section, values in (extra or {}).items():
        sections.setdefault(section, {}).update(values)
    agent = AgentRun(extra=sections, **options)
    test.addCleanup(agent.stop)

    def print_log(agent=agent):
        if failed(test):
            text = agent.log()
            print("agent log%s:\n%s" % (" (tail)" if log_tail else "", text[-log_tail:] if log_tail else text))
    test.addCleanup(print_log)
    for path in (agent.dir, os.path.join(agent.dir, "ipc")):
        os.chmod(path, 0o755)
    return agent


def peer_scripts(add_cleanup, *names):
    """A directory that other users can read, with copies of ipc_client.py and the named peers (of tests/peers, or
    paths); add_cleanup (a test's addCleanup) is given its removal."""
    scripts = tempfile.mkdtemp(prefix="peer-scripts-")
    add_cleanup(shutil.rmtree, scripts, True)
    os.chmod(scripts, 0o755)
    for name in ("ipc_client.py",) + names:
        shutil.copy(os.path.join(PEERS, name), scripts)  # a path stays itself
    return scripts


def as_user(uid, argv, groups=(), stdin=None):
    """argv run as the user (uid and gid alike, with only the given supplementary groups), its output read as text."""
    group_option = "--groups=" + ",".join(map(str, groups)) if groups else "--clear-groups"
    return subprocess.Popen(["/usr/bin/setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, group_option]
                            + [str(arg) for arg in argv],
                            stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def peer_as_user(add_cleanup, uid, scripts, name, *args, **options):
    """The peer script of that name in scripts (a directory of peer_scripts) run with Python as the user, with the
    arguments and as_user's options; add_cleanup (a test's addCleanup) is given its end."""
    process = as_user(uid, [sys.executable, os.path.join(scripts, name)] + list(args), **options)
    add_cleanup(end_process, process)
    return process


def end_process(process):
    process.kill()
    process.wait()
    for stream in (process.stdin, process.stdout, process.stderr):
        if stream is not None:
            stream.close()


def status_ok(address):
    """Whether the agent at the address answers a status request with success."""
    with ipc.connection_with_room(address) as connection:
        return connection.exchange(ipc.agent_status(), 16)[:8] == ipc.header(ipc.SUCCESS)


def sanitizer_reports(pid, *texts):
    """The sanitizers' reports in the texts (the agent's output, its log) and in the files that the sanitizers'
    log_path names for the process, each from its first line on: "" when there are none."""
    texts = list(texts)
    for variable in ("TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS"):
        options = dict(item.partition("=")[::2] for item in os.environ.get(variable, "").split(":") if item)
        prefix = options.get("log_path")
        if not prefix:
            continue
        directory, base = os.path.split(prefix)
        for name in sorted(os.listdir(directory or ".")):
            if name.startswith("%s.%d" % (base, pid)):
                with open(os.path.join(directory, name), encoding="latin-1") as f:
                    texts.append(f.read())
    reports = []
    for text in texts:
        found = SANITIZER_MARKS.search(text)
        if found:
            start = text.rfind("\n", 0, found.start()) + 1
            reports.append("\n".join(text[start:].splitlines()[:REPORT_LINES]))
    return "\n...\n".join(reports)


def config_request(connection, app, component, pid, diff):
    """Sends a config request and reads the whole answer: (code, {name: value})."""
    connection.send(ipc.config(app, component, pid, diff=diff))
    reader = ipc.Reader(connection.read(8))
    reader.int32()
    code = reader.int32()
    values = {}
    if code == ipc.SUCCESS:
        count = ipc.Reader(connection.read(4)).int32()
        for _ in range(count):
            key = read_text(connection)
            values[key] = read_text(connection)
    return code, values


def read_text(connection):
    length = ipc.Reader(connection.read(4)).int32()
    return connection.read(length).decode()


class StandaloneServices(unittest.TestCase):
    def setUp(self):
        self.agent = AgentRun(monitor=True)

    def tearDown(self):
        self.agent.stop()

    def test_agent_status_of_a_standalone_agent(self):
        with self.agent.connect() as c:
            self.assertEqual(bytes.fromhex("00000002000000010000000100000000"),
                             c.exchange(ipc.agent_status(), 16))

    def test_whole_config_then_an_empty_difference_and_undeclared_applications(self):
        with self.agent.connect() as c:
            self.assertEqual((1, {"Main/Level": "1", "Main/Mode": "fast"}), config_request(c, 7, "daemon", 0, False))
            self.assertEqual((1, {}), config_request(c, 7, "daemon", 0, True))
            self.assertEqual(bytes.fromhex("000000020000000200000000"), c.exchange(ipc.config(5, "mf", 31), 12))
            self.assertEqual(bytes.fromhex("000000020000000200000000"), c.exchange(ipc.config(9, "mf", 32), 12))
        self.assertTrue(self.agent.logged('[Server] cannot read config for comp="mf" for  (ID=5), pid=31: '))
        self.assertTrue(self.agent.logged('[Server] cannot read config for comp="mf" for Linux (ID=9), pid=32: '))

    def test_a_changed_file_notifies_the_outdated_daemon_only(self):
        a_listener = Listener(os.path.join(self.agent.dir, "a.sock"))
        b_listener = Listener(os.path.join(self.agent.dir, "b.sock"))
        with self.agent.connect() as a, self.agent.connect() as b:
            for conn, listener in ((a, a_listener), (b, b_listener)):
                self.assertEqual(1, config_request(conn, 7, "daemon", 0, False)[0])
                self.assertEqual(ipc.header(1), conn.exchange(ipc.subscribe(7, "daemon", 0, listener.path), 8))
            self.agent.write(self.agent.conf, "[Main]\nLevel = 2\nMode = fast\n")
            future = time.time() + 5
            os.utime(self.agent.conf, (future, future))
            self.assertEqual((1, {"Main/Level": "2"}), config_request(b, 7, "daemon", 0, True))
            self.assertTrue(wait_until(lambda: a_listener.received() == b"\x00\x00\x00\x01"),
                            "A's listener got %r" % a_listener.received())
            time.sleep(0.5)
            self.assertEqual(b"\x00\x00\x00\x01", a_listener.received())
            self.assertEqual(b"", b_listener.received())
            self.assertEqual(1, config_request(a, 7, "daemon", 0, True)[0])
            time.sleep(0.5)
            self.assertEqual(b"\x00\x00\x00\x01", a_listener.received(), "nothing more after A fetched again")
            self.assertEqual(b"", b_listener.received())
        a_listener.close()
        b_listener.close()

    def test_an_unsubscribed_daemon_is_reloaded_through_the_monitor(self):
        with self.agent.connect() as c:
            self.assertEqual(1, config_request(c, 7, "daemon", 4242, False)[0])
            self.agent.write(self.agent.conf, "[Main]\nLevel = 3\nMode = fast\n")
            future = time.time() + 5
            os.utime(self.agent.conf, (future, future))
            with self.agent.connect() as other:
                self.assertEqual(1, config_request(other, 7, "daemon", 0, False)[0])
            self.assertTrue(wait_until(lambda: any(e.get("event") == "request" and e.get("pids") == [4242]
                                                   for e in self.agent.monitor_events)),
                            "monitor events: %r" % self.agent.monitor_events)

    def test_start_and_stop_requests_act_only_for_a_named_application_with_a_pid(self):
        warning = "[Client keeper] Monitor reported application stop but no previous run was reported"
        status = bytes.fromhex("00000002000000010000000100000000")
        with self.agent.connect() as c:
            for name, pid in (("AGENT", 5), ("daemon", 0), ("daemon", -3)):
                c.send(ipc.stop_app(name, pid))
                self.assertEqual(status, c.exchange(ipc.agent_status(), 16))
            self.assertNotIn(warning, self.agent.log())
            c.send(ipc.stop_app("daemon", 5))
            c.send(ipc.start_app("nosuch", 6, "root", "-d"))
            self.assertEqual(status, c.exchange(ipc.agent_status(), 16))
            self.assertTrue(self.agent.logged(warning))
            self.assertTrue(self.agent.logged("[Server] Failed to server start app: unknown application: nosuch"))
            c.send(ipc.start_app("daemon", 6, "root", "-d"))
            c.send(ipc.stop_app("daemon", 6))
            self.assertEqual(status, c.exchange(ipc.agent_status(), 16))
            self.assertEqual(1, self.agent.log().count(warning), "a started application stops without the warning")

    def test_a_closed_listener_closes_the_subscription_and_the_agent_serves_on(self):
        listener = Listener(os.path.join(self.agent.dir, "gone.sock"))
        with self.agent.connect() as c:
            self.assertEqual(1, config_request(c, 7, "daemon", 0, False)[0])
            self.assertEqual(ipc.header(1), c.exchange(ipc.subscribe(7, "daemon", 0, listener.path), 8))
            self.assertTrue(wait_until(lambda: listener.peer is not None))
            listener.close()
            for level in (4, 5):
                self.agent.write(self.agent.conf, "[Main]\nLevel = %d\nMode = fast\n" % level)
                future = time.time() + 5 + level
                os.utime(self.agent.conf, (future, future))
                with self.agent.connect() as other:
                    self.assertEqual(1, config_request(other, 7, "daemon", 0, False)[0])
                time.sleep(0.3)
            self.assertTrue(self.agent.logged("Socket %s is dead (" % listener.path))
            self.assertTrue(self.agent.logged("). Subscription is closed"), self.agent.log())
            self.assertEqual(bytes.fromhex("00000002000000010000000100000000"), c.exchange(ipc.agent_status(), 16))


def injected(field):
    """A text a hostile daemon sends: a new line that would forge a log line of its own, and a terminal escape."""
    return "x\nFORGED-%s\x1b[31m" % field


def escaped(field):
    return "x\\x0aFORGED-%s\\x1b[31m" % field


class LoggedPeerText(unittest.TestCase):
    def setUp(self):
        self.agent = AgentRun(extra={"Logging": {"IPCLevel": "info"}})

    def tearDown(self):
        self.agent.stop()

    def test_every_logged_field_a_daemon_sends_is_escaped(self):
        status = bytes.fromhex("00000002000000010000000100000000")
        bound = os.path.join(self.agent.dir, injected("path"))

        def from_bound_path(unused):
            with ipc.Connection("unix:" + self.agent.address, bind_path=bound) as c:
                self.assertEqual(status, c.exchange(ipc.agent_status(), 16))

        cases = [
            ("component", ["component"], lambda c: c.exchange(ipc.config(7, injected("component"), 0), 12)),
            ("config store key and value", ["key", "value"],
             lambda c: c.exchange(ipc.config_store(7, "daemon", 0, [(injected("key"), injected("value"))]), 8)),
            ("start app", ["app", "user", "argv"], lambda c: c.send(
                ipc.start_app(injected("app"), 6, injected("user"), injected("argv")))),
            ("stop app", ["stopped"], lambda c: c.send(ipc.stop_app(injected("stopped"), 6))),
            ("subscribe", ["socket"], lambda c: c.exchange(ipc.subscribe(7, "daemon", 0, injected("socket")), 8)),
            ("i am", ["iam-comp", "iam-user", "cmdline"], lambda c: c.exchange(
                ipc.iam(7, injected("iam-comp"), 9, injected("iam-user"), injected("cmdline")), 8)),
            ("extended statistics", ["object", "infection"], lambda c: c.exchange(
                ipc.virstat_ex([(injected("object"), 0, "", injected("infection"), 1, 0)]), 4)),
            ("virus statistics", ["v3-infection"], lambda c: c.exchange(
                ipc.virstat("t", [(injected("v3-infection"), 1)], version=3), 4)),
            ("bound socket path", ["path"], from_bound_path),
        ]
        for name, fields, send in cases:
            with self.subTest(name):
                with self.agent.connect() as c:
                    send(c)
                    self.assertEqual(status, c.exchange(ipc.agent_status(), 16))
                for field in fields:
                    self.assertTrue(self.agent.logged(escaped(field)), "%s not logged escaped" % field)
        log = self.agent.log()
        self.assertNotIn("\nFORGED", log)
        self.assertNotIn("\x1b", log)


class StatisticsPost(unittest.TestCase):
    def test_reports_reach_the_statistics_server_as_one_form(self):
        server = http.server.HTTPServer(("127.0.0.1", 0), StatServer)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        agent = AgentRun(extra={"StandaloneMode": {
            "StatisticsServer": "http://127.0.0.1:%d/stat" % server.server_address[1],
            "StatisticsUpdatePeriod": "5", "UUID": "abc"}})
        try:
            with agent.connect() as c:
                records = [("/a", 0, "", "Test.Virus", 1, 0), ("/b", 0, "", "Other Name", 1, 0),
                           ("/c", 0, "", "Test.Virus", 1, 0)]
                self.assertEqual(ipc.int32(1), c.exchange(ipc.virstat_ex(records), 4))
                self.assertEqual(ipc.int32(1), c.exchange(ipc.globalstat([(0, 57)]), 4))
            self.assertTrue(wait_until(lambda: StatServer.posts, timeout=5 * 60 + 30), agent.log())
            self.assertEqual([("/stat", "quelt-agent/unix",
                               "id=abc&total=3&list=Other%20Name,1,Test.Virus,2&scanned=57")], StatServer.posts)
        finally:
            agent.stop()
            server.shutdown()


load_tests = split_suite.by_option("--post", StatisticsPost)

if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
