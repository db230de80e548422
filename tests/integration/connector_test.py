#!/usr/bin/env python3
"""The real quelt-agent in enterprise mode against the fake central server (tests/peers/fake_server.py) on 127.0.0.1:
login and newbie registration, the cache items the connector keeps, reconnect delays, expiry, server change and the
server's configurations and rights.

  connector_test.py <quelt-agent> <tests/peers dir> <common ini> [--slow]

--slow runs only the cases that wait for the connector's 30-second retry or watch for a minute-long silence.
Under root the agent runs as "nobody" (setpriv): the cache refuses to create items as root.
"""

import datetime
import hashlib
import os
import re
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
SLOW_ONLY = "--slow" in sys.argv
sys.path.insert(0, PEERS)
import cache_items  # noqa: E402
import known_station  # noqa: E402
from known_station import archive, string_fields  # noqa: E402

NOBODY = 65534
AS_ROOT = os.geteuid() == 0
WAIT = 20.0
SERVER_KEY = os.path.join(PEERS, "test_server.pri")


def wait_until(predicate, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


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

    def __init__(self, *args, port=None, listen="127.0.0.1"):
        command = [sys.executable, os.path.join(PEERS, "fake_server.py"), "--listen", listen, "--sign-key",
                   SERVER_KEY, "--timeout-ms", "30000", "--control"] + [str(a) for a in args]
        if port is not None:
            command += ["--port", str(port)]
        self.proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline().split()[1])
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
        self.dir = tempfile.mkdtemp(prefix="connector-")
        os.chmod(self.dir, 0o755)
        for sub in ("cache", "run", "ipc", "amc"):
            os.makedirs(os.path.join(self.dir, sub))
        self.cache = os.path.join(self.dir, "cache")
        self.key = os.path.join(self.dir, "server.pub")
        shutil.copy(os.path.join(PEERS, "test_server.pub"), self.key)
        self.binary = os.path.join(self.dir, "quelt-agent")
        shutil.copy(AGENT, self.binary)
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

    def start(self):
        self.write_config()
        if AS_ROOT:
            subprocess.check_call(["chown", "-R", "%d:%d" % (NOBODY, NOBODY), self.dir])
        prefix = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"] if AS_ROOT else []
        self.process = subprocess.Popen(prefix + [self.binary, "-c", os.path.join(self.dir, "agent.conf")],
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.drain = threading.Thread(target=self._drain, args=(self.process,), daemon=True)
        self.drain.start()

    def _drain(self, process):
        for chunk in iter(lambda: process.stdout.read(4096), b""):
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


class ConnectorTestBase(unittest.TestCase):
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

    def server(self, *args, port=None, listen="127.0.0.1"):
        server = FakeServer(*args, port=port, listen=listen)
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
        # The message queue sets aside an item that is no queue, so its three hold empty queues.
        for name in SERVER_DATA:
            agent.put_item(name, archive(0, 0, 0, 0) if name.endswith("-queue") else archive(0))

    def assert_server_data(self, agent, present):
        self.assertEqual({name: agent.has_item(name) for name in SERVER_DATA},
                         {name: present for name in SERVER_DATA})


@unittest.skipIf(SLOW_ONLY, "fast cases")
class ConnectorTest(ConnectorTestBase):
    def test_stored_login_is_sent_in_login_then_the_first_commands_follow(self):
        for crypt in ("no", "yes"):
            with self.subTest(cipher_and_compression=crypt):
                server = self.server("--id", "station-1", "--password", "secret-1")
                agent = self.agent(server.port, {"EnterpriseMode": {"CryptTraffic": crypt, "CompressTraffic": crypt}})
                self.known_station(agent)
                agent.start()
                server.wait_for(r"recv \d+ LOGIN 16842752 station-1 ")
                server.wait_for(r"app 1 GETRIGHTS$")
                protocol = server.matching(r"recv \d+ PROTOCOL ")[0][1]
                self.assertEqual("COMP" in protocol and "CRYPT" in protocol, crypt == "yes", protocol)
                self.assertEqual([line for _, line in server.matching(r"recv \d+ NEWBIE")], [])
                agent.cleanup()
                self.agents.remove(agent)

    def test_an_ipv6_literal_host_is_reached_in_brackets(self):
        server = self.server("--id", "station-1", "--password", "secret-1", listen="::1")
        agent = self.agent(server.port, {"EnterpriseMode": {"ServerHost": "::1"}})
        self.known_station(agent)
        agent.start()
        server.wait_for(r"app 1 GETRIGHTS$")

    def test_newbie_registers_keeps_the_granted_login_and_logs_in_with_it_after_a_restart(self):
        server = self.server("--gotit", "ok", "--grant-id", "granted-7", "--grant-password", "pass-7")
        agent = self.agent(server.port)
        agent.start()
        newbie = server.wait_for(r"recv \d+ NEWBIE ")[1].split(" ")
        newbie_id = newbie[-1]
        self.assertEqual(len(newbie_id), 36, newbie)
        self.assertEqual(agent.item("newbie-id"), archive(*string_fields(newbie_id)))
        server.wait_for(r"recv \d+ LOGIN 16842752 granted-7 ")
        server.wait_for(r"app 1 GETRIGHTS$")
        self.assertTrue(wait_until(lambda: agent.has_item("pwd")))
        self.assertEqual(agent.item("pwd"), archive(0, 0, *string_fields("granted-7"), *string_fields("pass-7")))
        agent.stop()
        agent.start()
        server.wait_for(r"recv \d+ LOGIN 16842752 granted-7 ", count=2)
        server.wait_for(r"app 2 OFFLINEDONE ")
        self.assertEqual(len(server.matching(r"recv \d+ NEWBIE ")), 1)
        self.assertEqual(agent.item("newbie-id"), archive(*string_fields(newbie_id)))

    def test_losing_an_authorised_link_brings_the_next_attempt_after_one_second(self):
        server = self.server("--id", "station-1", "--password", "secret-1")
        agent = self.agent(server.port)
        self.known_station(agent)
        agent.start()
        server.wait_for(r"app 1 GETRIGHTS$")
        server.control("drop")
        dropped = server.wait_for(r"ok drop")[0]
        server.wait_for(r"app 2 OFFLINEDONE ")
        delay = server.connections()[1] - dropped
        self.assertGreaterEqual(delay, 0.9)
        self.assertLess(delay, 3.0)
        agent.wait_log("[Connector] Will reconnect in 1 seconds.")

    def test_sighup_with_a_session_up_disconnects_it_and_reconnects_after_one_second(self):
        server = self.server("--id", "station-1", "--password", "secret-1")
        agent = self.agent(server.port)
        self.known_station(agent)
        agent.start()
        server.wait_for(r"app 1 GETRIGHTS$")
        agent.signal(signal.SIGHUP)
        closed = server.wait_for(r"closed$")[0]
        server.wait_for(r"app 2 OFFLINEDONE ")
        self.assertGreaterEqual(server.connections()[1] - closed, 0.9)

    def test_a_changed_key_drops_the_server_data_and_rewrites_servers(self):
        agent = self.agent(free_port())
        self.known_station(agent)
        agent.put_item("servers", archive(*string_fields("0" * 32)))
        self.put_server_data(agent)
        agent.start()
        with open(agent.key, "rb") as f:
            digest = hashlib.md5(f.read()).hexdigest()
        self.assertTrue(wait_until(lambda: agent.item("servers") == archive(*string_fields(digest))))
        self.assertTrue(wait_until(lambda: not agent.has_item("rights")))
        self.assert_server_data(agent, False)
        self.assertTrue(agent.has_item("pwd"))

    def test_stored_expiry_decides_the_drop_at_start(self):
        now = datetime.datetime.utcnow()
        cases = [("passed", now - datetime.timedelta(days=1), False),
                 ("forty days ahead", now + datetime.timedelta(days=40), True),
                 ("none stored", None, True)]
        for name, expiry, kept in cases:
            with self.subTest(name):
                agent = self.agent(free_port())
                self.known_station(agent)
                self.put_server_data(agent)
                if expiry is not None:
                    agent.put_item("expiration", archive(ticks(expiry)))
                agent.start()
                agent.wait_log("[Connector]: Connect error: ")
                self.assert_server_data(agent, kept)
                self.assertEqual(agent.has_item("pwd"), True)
                agent.cleanup()
                self.agents.remove(agent)

    def test_server_port_out_of_range_or_not_a_number_takes_the_default(self):
        for value, reason in (("0", 'Value "0" out of range'), ("65536", 'Value "65536" out of range'),
                              ("x", 'Value "x" is not a number')):
            with self.subTest(value):
                agent = self.agent(value)
                self.known_station(agent)
                agent.start()
                agent.wait_log("Default value (2193) used.")
                line = agent.log_lines("Default value (2193) used.")[0]
                self.assertIn(reason, line)
                self.assertIn("ServerPort", line)
                agent.cleanup()
                self.agents.remove(agent)


@unittest.skipUnless(SLOW_ONLY, "slow cases")
class ConnectorSlowTest(ConnectorTestBase):
    def test_with_nothing_listening_attempts_come_thirty_seconds_apart(self):
        port = free_port()
        agent = self.agent(port)
        self.known_station(agent)
        agent.start()
        agent.wait_log("[Connector] Will reconnect in 30 seconds.")
        failed = time.monotonic()
        server = self.server("--id", "station-1", "--password", "secret-1", port=port)
        server.wait_for(r"recv \d+ PROTOCOL ", timeout=45)
        delay = server.connections()[0] - failed
        self.assertGreater(delay, 25)
        self.assertLess(delay, 35)

    def test_refusals_drop_the_server_data_and_bring_no_new_attempt_within_a_minute(self):
        cases = [("newbie rejected", ("--gotit", "goaway"), False, "newbie request has been rejected"),
                 ("login refused", ("--authorize", "Authorization failed"), True, "Authorization failed")]
        runs = []
        for name, server_args, known, reason in cases:
            server = self.server(*server_args)
            agent = self.agent(server.port)
            if known:
                self.known_station(agent)
            self.put_server_data(agent)
            agent.start()
            runs.append((name, server, agent, reason))
        for name, server, agent, reason in runs:
            with self.subTest(name):
                agent.wait_log("[Connector]: Connect error: %s." % reason)
                agent.wait_log("[Connector] Will reconnect in 3600 seconds.")
                self.assert_server_data(agent, False)
                self.assertEqual(agent.has_item("pwd"), name == "login refused")
        time.sleep(61)
        for name, server, agent, reason in runs:
            with self.subTest(name):
                self.assertEqual(len(server.connections()), 1, server.text())


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]])
