#!/usr/bin/env python3
"""The local protocol from outside: ipc_client.py against tests/peers/ipc_probe_server, whose handlers answer
deterministically and print one JSON line per call.

  ipc_client_test.py <path of ipc_probe_server> [--memory]

--memory runs only the resident-size check under hostile lists, which takes minutes, and a run without it every
other case."""

import json
import os
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ipc_client as ipc  # noqa: E402
from ipc_client import EOF  # noqa: E402
import split_suite  # noqa: E402

PROBE = None  # set from the command line


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def wait_until(condition, seconds=10.0):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.01)
    return condition()


class Probe:
    """One ipc_probe_server process in a directory of its own; its JSON lines are collected as they come."""

    def __init__(self, directory, spec=None, threads=2, timeout_ms=0, expect_ready=True, record_calls=True,
                 environment=None):
        self.directory = directory
        self.record_calls = record_calls
        self.path = os.path.join(directory, "probe.sock")
        self.spec = spec or "local:" + self.path
        self.log = os.path.join(directory, "ipc.log")
        self.process = subprocess.Popen([PROBE, self.spec, str(threads), str(timeout_ms), self.log],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        env=dict(os.environ, **(environment or {})))
        self.lines = []
        self.changed = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        if expect_ready and not wait_until(lambda: self.has_line({"msg": "ready"}), 15):
            self.process.kill()
            raise AssertionError("the probe did not start: %s" % self.process.stderr.read().decode(errors="replace"))

    def _read(self):
        for raw in self.process.stdout:
            if not self.record_calls and not raw.startswith((b'{"msg": "ready"', b'{"msg": "stopped"')):
                continue  # a load's calls, skipped unparsed so that the reader keeps up
            with self.changed:
                self.lines.append(json.loads(raw))

    def calls(self):
        with self.changed:
            return [line for line in self.lines if line["msg"] not in ("ready", "stopped")]

    def has_line(self, fields):
        with self.changed:
            return any(all(line.get(k) == v for k, v in fields.items()) for line in self.lines)

    def log_lines(self, level=None):
        try:
            with open(self.log, encoding="utf-8", errors="replace") as file:
                lines = file.read().splitlines()
        except FileNotFoundError:
            return []
        return [line for line in lines if level is None or " ipc %s " % level in line]

    def rss_kb(self):
        with open("/proc/%d/status" % self.process.pid) as file:
            for line in file:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def connect(self, timeout=5.0):
        return ipc.Connection(self.spec, timeout)

    def stop(self):
        """SIGTERM and the exit status; the process is killed after 20 s."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            return None
        finally:
            self.reader.join(5)
            self.process.stdout.close()
            self.process.stderr.close()


APP_VALUES = {"app": "5", "comp": "comp", "diff": "0", "pid": "77"}

# (name, request, reply or EOF, the probe's JSON line for the call or None, then stop writing)
REPLY_CASES = [
    ("status", ipc.agent_status(), ipc.status_reply(3, 6), {"msg": "status"}, False),
    ("config whole, odd app", ipc.config(5, "comp", 77), ipc.config_reply(1, APP_VALUES),
     {"msg": "config", "app": 5, "comp": "comp", "pid": 77, "diff": False}, False),
    ("config diff, odd app", ipc.config(5, "comp", 77, diff=True), ipc.config_reply(1, dict(APP_VALUES, diff="1")),
     {"msg": "config", "app": 5, "diff": True}, False),
    ("config whole, even app: code 2 and still the values", ipc.config(4, "comp", 77),
     ipc.config_reply(2, dict(APP_VALUES, app="4")), {"msg": "config", "app": 4, "diff": False}, False),
    ("config diff, even app", ipc.config(4, "comp", 77, diff=True),
     ipc.config_reply(2, dict(APP_VALUES, app="4", diff="1")), {"msg": "config", "app": 4, "diff": True}, False),
    ("config type 2", ipc.config(5, "comp", 77, request_type=2), EOF, None, False),
    ("store with no pair", ipc.config_store(8, "c", 2, []), ipc.header(2), {"msg": "store", "values": {}}, False),
    ("store with a repeated key keeps the later value", ipc.config_store(8, "c", 2, [("k", "1"), ("j", ""), ("k", "2")]),
     ipc.header(1), {"msg": "store", "app": 8, "values": {"j": "", "k": "2"}}, False),
    ("subscribe", ipc.subscribe(3, "comp", 44, "local:/tmp/n.sock"), ipc.header(1),
     {"msg": "subscribe", "app": 3, "pid": 44, "socket": "local:/tmp/n.sock"}, False),
    ("subscribe without an address", ipc.subscribe(3, "comp", 44, ""), ipc.header(2),
     {"msg": "subscribe", "socket": ""}, False),
    ("i am", ipc.iam(3, "comp", 44, "root", "esd -d"), ipc.header(1),
     {"msg": "iam", "app": 3, "user": "root", "cmdline": "esd -d"}, False),
    ("i am without a user", ipc.iam(3, "comp", 44, "", ""), ipc.header(2), {"msg": "iam", "user": ""}, False),
    ("rights answered in unsigned order without repeats", ipc.rights(3, "comp", 44, [7, 2, 7, 0xFFFFFFFF, 4]),
     ipc.header(1) + ipc.int32(4) + ipc.int32(2) + ipc.int32(0) + ipc.int32(4) + ipc.int32(0) + ipc.int32(7) +
     ipc.int32(1) + ipc.int32(0xFFFFFFFF) + ipc.int32(1),
     {"msg": "rights", "rights": [7, 2, 7, 4294967295, 4]}, False),
    ("virus statistics v3", ipc.virstat("tag", [("Eicar", 1), ("Worm", 2)], version=3), ipc.result(1),
     {"msg": "virstat", "tag": "tag", "objects": [["Eicar", 1], ["Worm", 2]], "urls": []}, False),
    ("virus statistics v4 with URLs", ipc.virstat("t", [("Eicar", 1)], [("http://a/", []), ("http://b/", ["x", "y"])]),
     ipc.result(1), {"msg": "virstat", "urls": [["http://a/", []], ["http://b/", ["x", "y"]]]}, False),
    ("virus statistics v5", ipc.virstat("t", [], version=5), EOF, None, False),
    ("virus statistics with a negative count", ipc.message(ipc.VIRSTAT, ipc.int32(4), ipc.text("t"), ipc.int32(-1)),
     EOF, None, False),
    ("extended statistics", ipc.virstat_ex([("/f", 2, "d", "Eicar", 1, 3)]), ipc.result(1),
     {"msg": "virstat_ex", "objects": [["/f", 2, "d", "Eicar", 1, 3]]}, False),
    ("global statistics", ipc.globalstat([(1, 10), (2, -1)]), ipc.result(1),
     {"msg": "global", "counters": [[1, 10], [2, -1]]}, False),
    ("global statistics without counters", ipc.globalstat([]), ipc.result(0), {"msg": "global", "counters": []}, False),
    ("store count 7FFFFFFF", ipc.message(ipc.CONFIG_STORE, ipc.int32(8), ipc.text("c"), ipc.int32(2),
                                         ipc.int32(0x7FFFFFFF), ipc.text("k")), EOF, None, True),
    ("store count FFFFFFFF", ipc.message(ipc.CONFIG_STORE, ipc.int32(8), ipc.text("c"), ipc.int32(2),
                                         ipc.int32(0xFFFFFFFF)), EOF, None, True),
    ("rights count 7FFFFFFF", ipc.message(ipc.RIGHTS, ipc.int32(1), ipc.text("c"), ipc.int32(2),
                                          ipc.int32(0x7FFFFFFF), ipc.int32(1)), EOF, None, True),
    ("config component length 7FFFFFFF", ipc.message(ipc.CONFIG, ipc.int32(1), ipc.int32(1), ipc.int32(0x7FFFFFFF)),
     EOF, None, False),
    ("i am user length FFFFFFFF", ipc.message(ipc.IAM, ipc.int32(1), ipc.text("c"), ipc.int32(1),
                                              ipc.int32(0xFFFFFFFF)), EOF, None, False),
    ("reload count 7FFFFFFF", ipc.message(ipc.RELOAD_COMP, ipc.int32(0x7FFFFFFF), ipc.int32(1)), EOF, None, True),
]

# Requests that succeed, with their replies, for the loads below.
MIXED = [(request, reply) for _, request, reply, _, _ in REPLY_CASES if reply is not EOF]


def matches(line, fields):
    return all(line.get(k) == v for k, v in fields.items())


class ProbeCase(unittest.TestCase):
    def setUp(self):
        self.temp = tempfile.TemporaryDirectory()
        self.probes = []

    def tearDown(self):
        for probe in self.probes:
            probe.stop()
        self.temp.cleanup()

    def start(self, **options):
        probe = Probe(self.temp.name, **options)
        self.probes.append(probe)
        return probe

    def run_reply_table(self, probe):
        for name, request, reply, call, stop_writing in REPLY_CASES:
            with self.subTest(name):
                before = len(probe.calls())
                with probe.connect() as connection:
                    connection.send(request)
                    if stop_writing:
                        connection.stop_writing()
                    got = connection.read_to_eof() if reply is EOF else connection.read(len(reply))
                    self.assertEqual(b"" if reply is EOF else reply, got)
                if call is not None:
                    self.assertTrue(wait_until(lambda: len(probe.calls()) > before), "no call line")
                    self.assertTrue(matches(probe.calls()[before], call), probe.calls()[before])
                else:
                    time.sleep(0.05)
                    self.assertEqual(before, len(probe.calls()), "the handler was called")


class RepliesTest(ProbeCase):
    def test_every_message_byte_exact_over_unix(self):
        probe = self.start()
        self.run_reply_table(probe)
        self.assertTrue(any("WARN StatServer: got unsupported version(5) of stat-proto, supported version -> 4" in line
                            for line in probe.log_lines()))
        self.assertEqual(0, probe.stop())

    def test_every_message_byte_exact_over_inet(self):
        probe = self.start(spec="inet:%d@127.0.0.1" % free_port())
        self.run_reply_table(probe)
        self.assertEqual(0, probe.stop())

    def test_status_gives_exactly_16_bytes(self):
        probe = self.start()
        with probe.connect() as connection:
            self.assertEqual(ipc.status_reply(3, 6), connection.exchange(ipc.agent_status(), 16))
            self.assertTrue(connection.quiet_for(0.3), "more than 16 bytes, or the connection closed")

    def test_start_stop_and_reload_answer_nothing_and_the_connection_goes_on(self):
        probe = self.start()
        with probe.connect() as connection:
            connection.send(ipc.start_app("esd", 77, "root", "-d x"))
            connection.send(ipc.stop_app("esd", 77))
            connection.send(ipc.reload_comp([300, 100, 200]))
            self.assertEqual(ipc.status_reply(3, 6), connection.exchange(ipc.agent_status(), 16))
        # The probe's lines reach us through a pipe and a reader thread, possibly after the reply did.
        self.assertTrue(wait_until(lambda: len(probe.calls()) >= 4), probe.calls())
        calls = probe.calls()
        self.assertTrue(matches(calls[0], {"msg": "start", "app": "esd", "pid": 77, "user": "root", "args": "-d x"}))
        self.assertTrue(matches(calls[1], {"msg": "stop", "app": "esd", "pid": 77}))
        self.assertTrue(matches(calls[2], {"msg": "reload", "pids": [300, 100, 200]}))
        with probe.connect() as connection:
            self.assertEqual(b"", ipc.check(connection, ipc.reload_comp([]), EOF), "a refused reload")

    def test_unknown_ids_close_the_connection_and_the_next_client_is_served(self):
        probe = self.start()
        for protocol_id in (0x2000, 0x2014, 0, 0xFFFFFFFF):
            with self.subTest(hex(protocol_id)):
                with probe.connect() as connection:
                    self.assertEqual(b"", ipc.check(connection, ipc.int32(protocol_id), EOF))
                text = "server: unsupported protocol ID ->%d" % protocol_id
                self.assertTrue(wait_until(lambda: any(line.endswith("ERROR " + text) for line in probe.log_lines())))
                self.assertTrue(any(" ipc ERROR error for address(es) [" in line and
                                    line.endswith("]: server: unsupported protocol ID -> %d" % protocol_id)
                                    for line in probe.log_lines()))
                with probe.connect() as connection:
                    self.assertEqual(ipc.status_reply(3, 6), connection.exchange(ipc.agent_status(), 16))

    def test_pipelined_repeated_and_dribbled_requests(self):
        probe = self.start()
        with probe.connect() as connection:
            two = ipc.agent_status() + ipc.config(5, "comp", 77)
            self.assertEqual(ipc.status_reply(3, 6) + ipc.config_reply(1, APP_VALUES),
                             connection.exchange(two, 16 + len(ipc.config_reply(1, APP_VALUES))))
            for index in range(200):
                request, reply = MIXED[index % len(MIXED)]
                self.assertEqual(reply, connection.exchange(request, len(reply)), "request %d" % index)
            request = ipc.rights(3, "comp", 44, [1, 2])
            connection.dribble(request)
            self.assertEqual(ipc.rights_reply(1, {1: True, 2: False}), connection.read(len(ipc.rights_reply(1, {1: True, 2: False}))))

    def test_64_clients_with_500_mixed_requests_each(self):
        probe = self.start(threads=2)
        failures = []

        def client(number):
            try:
                with probe.connect(timeout=30) as connection:
                    for index in range(500):
                        request, reply = MIXED[(number + index) % len(MIXED)]
                        got = connection.exchange(request, len(reply))
                        if got != reply:
                            failures.append((number, index, got, reply))
                            return
            except Exception as error:  # noqa: BLE001 - any failure of a client is a finding
                failures.append((number, repr(error)))

        threads = [threading.Thread(target=client, args=(n,)) for n in range(64)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(300)
        self.assertEqual([], failures[:3])
        self.assertFalse(any(thread.is_alive() for thread in threads))

    def test_a_peer_closing_mid_request_costs_one_error_line(self):
        probe = self.start()
        with probe.connect() as connection:
            self.assertEqual(ipc.status_reply(3, 6), connection.exchange(ipc.agent_status(), 16))
        errors = len(probe.log_lines("ERROR"))
        with probe.connect() as connection:
            connection.send(ipc.virstat("tag", [("Eicar", 1)])[:14])
            time.sleep(0.1)
        self.assertTrue(wait_until(lambda: len(probe.log_lines("ERROR")) > errors))
        time.sleep(0.3)
        self.assertEqual(errors + 1, len(probe.log_lines("ERROR")), probe.log_lines("ERROR")[errors:])
        with probe.connect() as connection:
            self.assertEqual(ipc.status_reply(3, 6), connection.exchange(ipc.agent_status(), 16))

    def test_hostile_counts_leave_memory_flat_and_the_next_client_served(self):
        probe = self.start()
        hostile = [case for case in REPLY_CASES if case[4]]
        for _, request, _, _, _ in hostile:
            with probe.connect() as connection:
                connection.send(request)
                connection.stop_writing()
                connection.read_to_eof()
        before = probe.rss_kb()
        for round_number in range(10):
            for _, request, _, _, _ in hostile:
                with probe.connect() as connection:
                    connection.send(request)
                    connection.stop_writing()
                    self.assertEqual(b"", connection.read_to_eof())
        self.assertLess(probe.rss_kb() - before, 32 * 1024, "memory grew with hostile counts")
        with probe.connect() as connection:
            self.assertEqual(ipc.status_reply(3, 6), connection.exchange(ipc.agent_status(), 16))


LIST_CAP = 65536


def list_requests(count):
    """One request of every message kind with a list, each list holding count entries (distinct keys and ids, empty
    texts), with the reply a server gives when it takes the request."""
    keys = [("%06d" % index, "") for index in range(count)]
    return [
        ("store", ipc.config_store(8, "c", 2, keys), ipc.header(1)),
        ("rights", ipc.rights(3, "c", 44, range(count)), None),
        ("virstat objects", ipc.virstat("t", [("", 1)] * count), ipc.result(1)),
        ("virstat urls", ipc.virstat("t", [], [("", [])] * count), ipc.result(1)),
        ("virstat url items", ipc.virstat("t", [], [("u", [""] * count)]), ipc.result(1)),
        ("extended", ipc.virstat_ex([("", 0, "", "", 1, 0)] * count), ipc.result(1)),
        ("global", ipc.globalstat([(index, 1) for index in range(count)]), ipc.result(1)),
        # no reply of its own: the status request behind it shows that it was taken
        ("reload", ipc.reload_comp(range(1, count + 1)) + ipc.agent_status(), ipc.status_reply(3, 6)),
    ]


class MemoryTest(ProbeCase):
    # Eight clients at once with lists at the caps: on a loaded machine one reply can take minutes.
    PATIENCE = 300

    def send_taken(self, probe, request, reply):
        with probe.connect(timeout=self.PATIENCE) as connection:
            connection.send(request)
            if reply is None:  # rights: the header, the count and one pair per distinct id
                head = connection.read(12)
                self.assertEqual(ipc.header(1) + ipc.int32(LIST_CAP), head)
                connection.read(8 * LIST_CAP)
            else:
                self.assertEqual(reply, connection.read(len(reply)))

    def send_refused(self, probe, request):
        with probe.connect(timeout=self.PATIENCE) as connection:
            try:
                connection.send(request)
            except (BrokenPipeError, ConnectionResetError):
                pass  # refused at the count while the entries were still on their way
            self.assertEqual(b"", connection.read_to_eof())

    def test_hostile_lists_at_the_caps_keep_resident_size_within_64_mib_of_idle(self):
        # A sanitizer build keeps freed memory in its quarantine and its own free lists; what is measured here is
        # what the readers keep, so the sanitizer gives memory back as the allocator of a plain build would.
        probe = self.start(threads=8, record_calls=False, environment={
            "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") +
            ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0:allocator_release_to_os_interval_ms=0"})
        taken = list_requests(LIST_CAP)
        refused = list_requests(LIST_CAP + 1)
        for _, request, reply in list_requests(2):
            with probe.connect() as connection:
                connection.send(request)
                connection.read(len(reply) if reply else 12 + 16)
        idle = probe.rss_kb()
        jobs = [(kind, True) for kind in range(len(taken)) for _ in range(25)] + \
               [(kind, False) for kind in range(len(refused)) for _ in range(25)]
        failures = []
        lock = threading.Lock()

        def client():
            while True:
                with lock:
                    if not jobs:
                        return
                    kind, within = jobs.pop()
                try:
                    if within:
                        self.send_taken(probe, taken[kind][1], taken[kind][2])
                    else:
                        self.send_refused(probe, refused[kind][1])
                except Exception as error:  # noqa: BLE001 - any failure of a client is a finding
                    failures.append((taken[kind][0], within, repr(error)))

        threads = [threading.Thread(target=client) for _ in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(600)
        self.assertEqual([], failures[:3])
        grown = probe.rss_kb() - idle
        sys.stderr.write("probe resident size: idle %d KiB, grown by %d KiB after the hostile lists\n" % (idle, grown))
        self.assertLess(grown, 64 * 1024, "resident size grew past 64 MiB")
        refusals = [line for line in probe.log_lines("ERROR") if " in one message, at most 65536" in line]
        for name in ("ConfigStoreServer: 65537 values", "RightsServer: 65537 rights",
                     "VirstatServer: 65537 blocked objects", "VirstatServer: 65537 blocked urls",
                     "VirstatServer: 65537 url items", "VirstatExServer: 65537 infected objects",
                     "GlobalstatServer: 65537 counters", "ReloadCompServer: 65537 process ids"):
            self.assertTrue(any(name in line for line in refusals), name)
        with probe.connect() as connection:
            self.assertEqual(ipc.status_reply(3, 6), connection.exchange(ipc.agent_status(), 16))


class StalledPeersTest(ProbeCase):
    def test_stalled_peers_time_out_and_a_fresh_client_is_answered(self):
        # The workers reach the fresh client once two stalled peers have timed out, and its own time-out runs from
        # a moment later: that moment is all a loaded machine has to read its request, so it is a second.
        probe = self.start(threads=2, timeout_ms=5000)
        stalled = [probe.connect(timeout=10) for _ in range(3)]
        try:
            for connection in stalled:
                connection.send(ipc.agent_status()[:2])
            time.sleep(1.0)
            started = time.monotonic()
            with probe.connect(timeout=10) as fresh:
                self.assertEqual(ipc.status_reply(3, 6), fresh.exchange(ipc.agent_status(), 16))
            self.assertLess(time.monotonic() - started, 7.5)
            for connection in stalled:
                self.assertEqual(b"", connection.read_to_eof())
        finally:
            for connection in stalled:
                connection.close()


class SocketFileTest(ProbeCase):
    def test_leftover_file_is_replaced_mode_0770_and_removed_at_stop(self):
        path = os.path.join(self.temp.name, "probe.sock")
        leftover = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        leftover.bind(path)
        leftover.close()
        probe = self.start()
        self.assertEqual(0o770, stat.S_IMODE(os.stat(path).st_mode))
        with probe.connect() as connection:
            self.assertEqual(ipc.status_reply(3, 6), connection.exchange(ipc.agent_status(), 16))
        self.assertEqual(0, probe.stop())
        self.assertFalse(os.path.exists(path))
        self.assertTrue(probe.has_line({"msg": "stopped"}))

    def test_a_live_listener_and_a_regular_file_are_kept(self):
        path = os.path.join(self.temp.name, "probe.sock")
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as live:
            live.bind(path)
            live.listen(4)
            probe = self.start(expect_ready=False)
            self.assertEqual(1, probe.process.wait(15))
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as client:
                client.settimeout(5)
                client.connect(path)
                accepted, _ = live.accept()
                accepted.close()
        os.unlink(path)
        with open(path, "w") as file:
            file.write("keep")
        probe = self.start(expect_ready=False)
        self.assertEqual(1, probe.process.wait(15))
        with open(path) as file:
            self.assertEqual("keep", file.read())


class CommandLine:
    """ipc_client.py run as a command; its standard output lines are collected as they come."""

    def __init__(self, *arguments):
        self.process = subprocess.Popen([sys.executable, CLIENT] + list(arguments), stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        self.lines = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def output(self):
        with self.lock:
            return list(self.lines)

    def finish(self):
        """(exit status, standard output lines, standard error); killed after 20 s."""
        try:
            status = self.process.wait(20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            status = self.process.wait()
        self.reader.join(5)
        errors = self.process.stderr.read()
        self.process.stdout.close()
        self.process.stderr.close()
        return status, self.output(), errors


CLIENT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ipc_client.py")


class CommandLineTest(ProbeCase):
    def test_help_lists_every_command(self):
        status, lines, _ = CommandLine("--help").finish()
        self.assertEqual(0, status)
        for usage in ("<address> status", "<address> config <app-id> <component>", "<address> subscribe <app-id>"):
            self.assertTrue(any(usage in line for line in lines), "%r not in %r" % (usage, lines))

    def test_status_and_config_print_the_reply_and_exit_by_its_code(self):
        probe = self.start()
        # (arguments, exit status, output lines before the pid's, standard error)
        cases = [
            (["status"], 0, ["state 3, substate 6"], ""),
            (["config", "5", "comp"], 0, ["app = 5", "comp = comp", "diff = 0"], ""),
            (["config", "4", "comp"], 1, ["app = 4", "comp = comp", "diff = 0"],
             "the configuration was refused (code 2)\n"),
        ]
        for arguments, expected_status, expected_lines, expected_errors in cases:
            with self.subTest(arguments):
                command = CommandLine(probe.spec, *arguments)
                status, lines, errors = command.finish()
                self.assertEqual(expected_status, status, errors)
                pid_lines = ["pid = %d" % command.process.pid] if arguments[0] == "config" else []
                self.assertEqual(expected_lines + pid_lines, lines)
                self.assertEqual(expected_errors, errors)

    def test_a_missing_agent_fails_with_the_address_named(self):
        missing = "local:" + os.path.join(self.temp.name, "none.sock")
        status, lines, errors = CommandLine(missing, "status").finish()
        self.assertEqual(1, status)
        self.assertEqual([], lines)
        self.assertIn(missing, errors)

    def test_subscribe_prints_each_notice_until_ctrl_c(self):
        probe = self.start()
        command = CommandLine(probe.spec, "subscribe", "3")
        try:
            self.assertTrue(wait_until(lambda: command.output()), "no line")
            first = command.output()[0]
            self.assertTrue(first.startswith("subscribed; notices come to "), first)
            path = first[len("subscribed; notices come to "):].split(" ")[0]
            # The probe's line comes through its output pipe and may arrive after the client has shown the reply.
            self.assertTrue(wait_until(lambda: probe.has_line({"msg": "subscribe", "app": 3,
                                                               "pid": command.process.pid, "socket": path})),
                            probe.calls())
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as agent_side:
                agent_side.connect(path)
                agent_side.sendall(ipc.int32(1) + ipc.int32(3) + ipc.int32(2)[:2])
                agent_side.sendall(ipc.int32(2)[2:] + ipc.int32(5) + ipc.int32(9))
                expected = ["config changed", "status changed", "rights changed", "bases updated", "notice 9"]
                self.assertTrue(wait_until(lambda: command.output()[1:] == expected), command.output())
            command.process.send_signal(signal.SIGINT)
        finally:
            status, _, errors = command.finish()
        self.assertEqual(0, status, errors)
        self.assertFalse(os.path.exists(os.path.dirname(path)), "the notices' directory is left behind")


class RefusedSpecsTest(ProbeCase):
    def test_refused_specs_name_session_open(self):
        for spec in ("INET:1@x", " local:/x", "inet:1234", "inet:@127.0.0.1", "*"):
            with self.subTest(spec):
                probe = self.start(spec=spec, expect_ready=False)
                self.assertEqual(1, probe.process.wait(15))
                errors = probe.process.stderr.read().decode(errors="replace")
                self.assertIn("Session::Open", errors)


# The resident-size run is a test of its own (CMakeLists.txt), which runs that case alone.
load_tests = split_suite.by_option("--memory", MemoryTest)

if __name__ == "__main__":
    PROBE = sys.argv.pop(1)
    unittest.main(argv=[arg for arg in sys.argv if arg != "--memory"], verbosity=2)
