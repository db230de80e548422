#!/usr/bin/env python3
"""The real quelt-agent in standalone mode posting its statistics to hostile statistics servers on 127.0.0.1: one
that holds a post (never answers, or dribbles its answer, or never answers while the agent reloads to another server),
and one that answers at great length.

  stat_post_test.py <quelt-agent> <tests/peers dir> <test name>

The agent passes its real durations: the first post comes at the five-minute floor of the posting period, a post
ends at its two-minute time limit, and the next post comes a period after the last one ended. Each case runs an agent
of its own through one post (five minutes) or two (the cut post, and the post held during a reload: twelve minutes each);
CTest runs them side by side, one test name each.
"""

import http.server
import os
import select
import shutil
import signal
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

PERIOD = 5 * 60
TIME_LIMIT = 2 * 60
# Only a hang outlasts these: the agent's own durations plus generous room for a loaded machine.
FIRST_POST_WAIT = PERIOD + 120
STOP_WAIT = 10
LONG_ANSWER = 2 * 1024 * 1024 * 1024
MEMORY_ROOM = 64 * 1024 * 1024
LONG_REASON = b"R" * 89996 + b"\x1b[2J"
# Longest the line quoting the reason phrase may be: 1 KiB of it, and room for the line's time, level and text.
LINE_LIMIT = 1400


def wait_until(predicate, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.2)
    return predicate()


def client_gone(connection):
    readable, _, _ = select.select([connection], [], [], 0)
    return bool(readable) and connection.recv(1, socket.MSG_PEEK) == b""


class PostServer:
    """A statistics server whose answer to the n-th post is the n-th behaviour given (the last one for any later
    post). A behaviour writes the whole answer itself; it ends when the agent closes the connection or the server
    stops."""

    def __init__(self, *behaviours):
        self.behaviours = behaviours
        self.posts = []
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
                with outer.lock:
                    index = len(outer.posts)
                    outer.posts.append(body)
                try:
                    outer.behaviours[min(index, len(outer.behaviours) - 1)](outer, self)
                except OSError:
                    pass  # the agent went away

            def log_message(self, *unused):
                pass

        self.http = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.http.daemon_threads = True
        self.thread = threading.Thread(target=self.http.serve_forever, daemon=True)
        self.thread.start()
        self.url = "http://127.0.0.1:%d/stat" % self.http.server_address[1]

    def received(self):
        with self.lock:
            return list(self.posts)

    def stop(self):
        self.stopping.set()
        self.http.shutdown()
        self.http.server_close()


def never_answer(server, handler):
    while not server.stopping.wait(0.2):
        if client_gone(handler.connection):
            return


def dribble(server, handler):
    """A status line and headers announcing a body that then comes a byte at a time, twice a second: neither the
    connect time-out nor the stall limit of the client ever ends it."""
    handler.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n")
    while not server.stopping.wait(0.5):
        handler.wfile.write(b"x")


def long_answer(server, handler):
    """200 with a body of LONG_ANSWER bytes, streamed from one buffer."""
    handler.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % LONG_ANSWER)
    chunk = b"x" * (1024 * 1024)
    left = LONG_ANSWER
    while left > 0 and not server.stopping.is_set():
        handler.wfile.write(chunk[:min(left, len(chunk))])
        left -= min(left, len(chunk))


class Agent:
    """A standalone agent posting to the server, in a temporary directory."""

    def __init__(self, server_url, environment=None):
        self.dir = tempfile.mkdtemp(prefix="stat-post-")
        for sub in ("cache", "run", "ipc", "amc"):
            os.makedirs(os.path.join(self.dir, sub))
        self.address = os.path.join(self.dir, "ipc/.agent")
        self.log_path = os.path.join(self.dir, "agent.log")
        self.sections = {
            "EnterpriseMode": {"UseEnterpriseMode": "no", "CacheDir": os.path.join(self.dir, "cache")},
            "StandaloneMode": {"StatisticsServer": server_url, "StatisticsUpdatePeriod": "5", "UUID": "abc"},
            "Agent": {"PidFile": os.path.join(self.dir, "run/quelt-agent.pid"),
                      "MetaConfigDir": os.path.join(self.dir, "amc"),
                      "MonitorAddress": "local:" + os.path.join(self.dir, "ipc/.monitor"), "UseMonitor": "no"},
            "Server": {"Address": "local:" + self.address},
            "Logging": {"FileName": self.log_path, "Level": "debug", "SyslogFacility": "daemon", "IPCLevel": "error"},
        }
        self.config_path = os.path.join(self.dir, "agent.conf")
        self.write_config()
        self.process = subprocess.Popen([AGENT, "-c", self.config_path], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        env=dict(os.environ, **(environment or {})))
        if self.process.stdout.read(1) != b" ":
            raise AssertionError("the agent did not start:\n" + self.log())

    def write_config(self):
        with open(self.config_path, "w") as f:
            f.write("".join("[%s]\n%s" % (name, "".join("%s = %s\n" % kv for kv in values.items()))
                            for name, values in self.sections.items()))

    def log(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def report(self, infections, scanned):
        """One virus report naming the infections, one statistics report of the objects scanned."""
        records = [("/obj", 0, "", name, 1, 0) for name in infections]
        with ipc.Connection("unix:" + self.address) as c:
            if c.exchange(ipc.virstat_ex(records), 4) != ipc.int32(1):
                raise AssertionError("virus report refused")
            if c.exchange(ipc.globalstat([(0, scanned)]), 4) != ipc.int32(1):
                raise AssertionError("statistics report refused")

    def memory(self, field):
        """VmRSS or VmHWM of the agent, in bytes."""
        with open("/proc/%d/status" % self.process.pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) * 1024
        raise AssertionError("no %s for the agent" % field)

    def terminate(self):
        """SIGTERM; the seconds the agent took to end, None when it was still running STOP_WAIT seconds later (it is
        then killed)."""
        start = time.monotonic()
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(STOP_WAIT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            return None
        return time.monotonic() - start

    def cleanup(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()
        self.process.stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def long_reason(server, handler):
    """500 with a reason phrase of 90,000 bytes ending in a terminal's erase-screen escape."""
    handler.wfile.write(b"HTTP/1.1 500 " + LONG_REASON + b"\r\nContent-Length: 0\r\n\r\n")


def ok(server, handler):
    handler.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")


class HostileStatisticsServer(unittest.TestCase):
    def start(self, *behaviours, environment=None):
        server = PostServer(*behaviours)
        self.addCleanup(server.stop)
        agent = Agent(server.url, environment)
        self.addCleanup(agent.cleanup)
        agent.report(["Test.Virus", "Test.Virus"], 57)
        return server, agent

    def wait_for_posts(self, server, agent, count, timeout):
        self.assertTrue(wait_until(lambda: len(server.received()) >= count, timeout), agent.log())

    def assert_sigterm_ends_the_post(self, behaviour):
        server, agent = self.start(behaviour)
        self.wait_for_posts(server, agent, 1, FIRST_POST_WAIT)
        took = agent.terminate()
        self.assertIsNotNone(took, "the agent still ran %d s after SIGTERM during a post:\n%s"
                             % (STOP_WAIT, agent.log()))
        sys.stderr.write("ended %.2f s after SIGTERM\n" % took)
        self.assertEqual(agent.process.returncode, 0, agent.log())

    def test_sigterm_ends_a_post_never_answered(self):
        self.assert_sigterm_ends_the_post(never_answer)

    def test_sigterm_ends_a_dribbled_post(self):
        self.assert_sigterm_ends_the_post(dribble)

    def test_a_long_answer_leaves_memory_near_idle(self):
        # A sanitizer build keeps freed memory in its quarantine (256 MiB) and its own free lists; what is measured
        # here is what the agent keeps, so the sanitizer gives memory back as the allocator of a plain build would.
        server, agent = self.start(long_answer, environment={
            "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") +
            ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0:allocator_release_to_os_interval_ms=0"})
        idle = agent.memory("VmRSS")
        answered = "[HTTP stat mgr] http response is OK"
        self.assertTrue(wait_until(lambda: answered in agent.log(), FIRST_POST_WAIT + TIME_LIMIT), agent.log())
        peak = agent.memory("VmHWM")
        sys.stderr.write("idle %d MiB, peak %d MiB\n" % (idle >> 20, peak >> 20))
        self.assertLessEqual(peak, idle + MEMORY_ROOM, "a 2 GiB answer took the agent from %d to %d MiB"
                             % (idle >> 20, peak >> 20))

    def test_a_long_reason_phrase_is_cut_and_escaped_in_its_line(self):
        server, agent = self.start(long_reason)
        failed = "[Agent] Unhandled exception in worker thread: Server responded with code 500: RRR"
        self.assertTrue(wait_until(lambda: failed in agent.log(), FIRST_POST_WAIT), agent.log()[-4000:])
        line = [line for line in agent.log().splitlines() if failed in line][0]
        self.assertTrue(line.endswith("R... (90000 bytes)"), line[-200:])
        self.assertLess(len(line), LINE_LIMIT, line[:200])
        self.assertNotIn("\x1b", agent.log())

    def test_a_post_cut_at_its_time_limit_goes_with_the_next_post(self):
        server, agent = self.start(dribble, ok)
        cut = "ran out of its time limit of %d ms" % (TIME_LIMIT * 1000)
        self.assertTrue(wait_until(lambda: cut in agent.log(), FIRST_POST_WAIT + TIME_LIMIT), agent.log())
        self.assertEqual(server.received(), ["id=abc&total=2&list=Test.Virus,2&scanned=57"])
        agent.report(["Other Name"], 3)
        self.wait_for_posts(server, agent, 2, PERIOD + 120)
        self.assertEqual(server.received()[1], "id=abc&total=3&list=Other%20Name,1,Test.Virus,2&scanned=60")

    def test_a_reload_during_a_post_is_applied_and_the_next_post_goes_to_the_new_server(self):
        # The administrator moves the statistics to a new server while a post to the old one hangs. The old server
        # has the body, and may have counted it: the reload waits for the post's time limit rather than abandon the
        # post and send its counts again, is not lost, and the cut post's data go to the new server.
        old, agent = self.start(never_answer)
        new = PostServer(ok)
        self.addCleanup(new.stop)
        self.wait_for_posts(old, agent, 1, FIRST_POST_WAIT)
        agent.sections["StandaloneMode"]["StatisticsServer"] = new.url
        agent.write_config()
        agent.process.send_signal(signal.SIGHUP)
        sent = time.monotonic()
        reconfigured = "Reconfiguring subsystem: HTTP stat manager"
        self.assertTrue(wait_until(lambda: reconfigured in agent.log(), TIME_LIMIT + 60),
                        "no reconfigure once the post's time limit was over:\n" + agent.log())
        sys.stderr.write("reconfigured %.2f s after SIGHUP\n" % (time.monotonic() - sent))
        self.assertIn("did not return within 3 s of the reload; the reload waits for it", agent.log())
        self.assertNotIn("Post abandoned", agent.log())
        agent.report(["Other Name"], 3)
        self.wait_for_posts(new, agent, 1, PERIOD + 120)
        self.assertEqual(new.received(), ["id=abc&total=3&list=Other%20Name,1,Test.Virus,2&scanned=60"])
        self.assertEqual(len(old.received()), 1, "the old server was posted to again")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "HostileStatisticsServer." + sys.argv[3]], verbosity=2)
