#!/usr/bin/env python3
"""The real quelt-agent's log against a local user who floods its local server with failing requests: requests of
a protocol id the server does not know, without pause, from another user (uid 12345 through setpriv; the tests must
run as root, as in CI, otherwise they are skipped), at the default log levels. The log grows within its bound, and
the failure lines of other users' daemons are still written. The same for every way a peer can end its exchange and
every failure it can make the agent log: each kind of line within its budget for each user.

  peer_log_flood_test.py <quelt-agent> <tests/peers dir>
"""

import collections
import os
import re
import shutil
import socket
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import local_services_test as services  # noqa: E402  (takes the same arguments)

ipc = services.ipc
FLOODER = 12345
OTHER_USER = 12346
FLOOD_SECONDS = 10
# Connections the flooder keeps busy at once: more than the server's two workers, so that neither ever waits for it.
FLOOD_CONNECTIONS = 4
# What ten seconds of the flood may add to the log, the agent's own lines included.
GROWTH_LIMIT = 1 << 20
# A flood too slow to matter would prove nothing. The bound below is on the growth a request, which holds whatever
# the flood's speed, so the floor sits far below what a loaded machine makes (the sanitized build: 12,000-35,000).
LEAST_REQUESTS = 1000
# The log may grow by at most a quarter of what the flood's requests write where nothing limits their lines: a limit
# that lets a steady share of them through grows the log with the flood, whatever its speed. A request at those
# levels writes more than this (each line has its time and level before it, and a third line comes with them).
UNLIMITED_SHARE = 4
FLOOD_ID = 0x7777
ROOT_ID = 0x6666
OTHER_ID = 0x5555
# Longest a line that quotes a peer's text may be: 1 KiB of the text, and room to spare for the line's time, level,
# prefix and the cut's tail.
LINE_LIMIT = 1400
# The default levels: the agent's lines up to INFO, the IPC library's up to its warnings.
DEFAULT_LEVELS = {"Level": "info", "IPCLevel": "Alert"}


def worker_line(protocol_id):
    return "[Server] Exception in worker thread: server: unsupported protocol ID -> %d\n" % protocol_id


def library_line(protocol_id):
    return " ipc ERROR server: unsupported protocol ID ->%d\n" % protocol_id


# What one request of the flood writes at the least where nothing limits it: the lines that name its id.
UNLIMITED_BYTES = len(worker_line(FLOOD_ID)) + len(library_line(FLOOD_ID))


def one_bad_request(address, protocol_id):
    with ipc.connection_with_room(address) as connection:
        connection.send(ipc.int32(protocol_id))
        connection.read_to_eof()


@unittest.skipUnless(os.geteuid() == 0, "needs root to run peers as other users")
class PeerLogFlood(unittest.TestCase):
    def setUp(self):
        self.agent = services.agent_for_local_users(self, {"Logging": DEFAULT_LEVELS}, log_tail=20000)
        self.scripts = services.peer_scripts(self.addCleanup, "bad_requests.py")
        self.address = "unix:" + self.agent.address
        self.log_path = os.path.join(self.agent.dir, "agent.log")

    def bad_requests_as(self, uid, protocol_id, seconds, connections):
        return services.peer_as_user(self.addCleanup, uid, self.scripts, "bad_requests.py", self.address, protocol_id,
                                     seconds, connections)

    def test_a_flood_of_unknown_ids_grows_the_log_within_its_bound_and_other_users_failures_are_written(self):
        self.assertTrue(services.status_ok(self.address))
        before = os.path.getsize(self.log_path)
        flood = self.bad_requests_as(FLOODER, FLOOD_ID, FLOOD_SECONDS, FLOOD_CONNECTIONS)
        if flood.stdout.readline().strip() != "flooding":
            self.fail("the flood did not begin: " + flood.stderr.read())

        # One failing request of root's daemon and one of another user's, while the flood goes on and has spent
        # whatever burst its user's lines had.
        one_bad_request(self.address, ROOT_ID)
        other = self.bad_requests_as(OTHER_USER, OTHER_ID, 0, 1)
        self.assertEqual("done 1", other.stdout.readline().strip(), other.stderr.read())
        self.assertIsNone(flood.poll(), "the flood ended before the honest requests were made")
        for protocol_id in (ROOT_ID, OTHER_ID):
            with self.subTest(protocol_id=protocol_id):
                self.assertTrue(self.agent.logged(worker_line(protocol_id)))
                self.assertTrue(self.agent.logged(library_line(protocol_id)))

        done = flood.stdout.readline().split()
        self.assertEqual("done", done[0] if done else "", flood.stderr.read())
        requests = int(done[1])
        self.assertTrue(services.status_ok(self.address))
        growth = os.path.getsize(self.log_path) - before
        sys.stderr.write("%d unknown-id requests of user %d in %d s: the log grew by %d bytes\n"
                         % (requests, FLOODER, FLOOD_SECONDS, growth))
        self.assertGreaterEqual(requests, LEAST_REQUESTS)
        self.assertLess(growth * UNLIMITED_SHARE, requests * UNLIMITED_BYTES,
                        "the log grew by %d bytes for %d requests, which would write %d bytes unlimited"
                        % (growth, requests, requests * UNLIMITED_BYTES))
        self.assertLessEqual(growth, GROWTH_LIMIT)
        log = self.agent.log()
        self.assertIn(worker_line(FLOOD_ID), log)
        self.assertIn(library_line(FLOOD_ID), log)

    def test_start_requests_for_an_unknown_application_cost_the_log_a_bounded_part_of_their_names(self):
        # Each request names an application nobody has, in a name of 64 KiB, on one connection; the status request
        # after them is answered once they are all handled.
        code = ("import sys; sys.path.insert(0, sys.argv[1]); import ipc_client as ipc\n"
                "with ipc.connection_with_room(sys.argv[2]) as c:\n"
                "    for i in range(40): c.send(ipc.start_app('x' * 65536, 1000 + i, 'u', ''))\n"
                "    print(c.exchange(ipc.agent_status(), 16)[:8] == ipc.header(ipc.SUCCESS))\n")
        before = os.path.getsize(self.log_path)
        peer = services.as_user(FLOODER, [sys.executable, "-c", code, self.scripts, self.address])
        self.addCleanup(services.end_process, peer)
        self.assertEqual("True", peer.stdout.readline().strip(), peer.stderr.read())
        growth = os.path.getsize(self.log_path) - before
        lines = [line for line in self.agent.log().splitlines() if "[Server] Failed to server start app: " in line]
        self.assertEqual(10, len(lines), "a burst of ten lines, then one a minute")
        for line in lines:
            cut = re.search(r"\.\.\. \((\d+) bytes\)$", line)
            self.assertTrue(cut, "the name is not cut: %s" % line[-80:])
            self.assertGreater(int(cut.group(1)), 65536, line[-80:])
            self.assertLess(len(line), LINE_LIMIT, line[:200])
        self.assertLess(growth, 65536, "the log grew by %d bytes" % growth)


# The lines one user's failing exchanges may add, within the limiter's budget of that user for each kind of line (a
# burst of ten, then one a minute: ipc/qu_peer_log_limit.h); a few seconds see the burst at most.
BURST = 10
ENDING_SECONDS = 3
# Each way ends more exchanges than the budget of its lines could hold, else a line written for every one of them
# would pass for a limited one: a peer that a loaded machine slows goes on past the seconds until it has made them.
LEAST_ENDINGS = 5 * BURST
# A line of either log: its time, thread, logger, level, and the message.
LINE = re.compile(r"\[[0-9a-f]+\] (agent|ipc)\S* (FATAL|ERROR|WARN|INFO|DEBUG) (.*)$")
# The kinds of line that a peer's failing exchange writes at the default levels, each of one call site (the messages'
# heads), with the ways below that may cause it.
KINDS = {
    "build response": r"in build response to client: ",
    "request error": r"error for address\(es\) \[",
    "worker": r"\[Server\] Exception in worker thread: ",
    "statistics source": r"No information about statistics source\.$",
    "stop without a start": r"\[Client keeper\] Monitor reported application stop but no previous run was reported$",
    "statistics version": r"StatServer: got unsupported version\(",
    "stop of an unknown application": r"\[Server\] Failed to server stop app: ",
    "configuration": r"\[Server\] cannot read config for ",
}
# Each way a peer ends its exchanges (tests/peers/ending_peer.py), over the unix socket unless it names "inet", with
# the kinds of line its failures may write and the line that must still be written once: its failure's, each the text
# its cause gives.
RECEIVE_CUT = r"QuSocket::Receive for .* closed by peer"
SEND_FAILED = r"QuSocket::Send: .*Broken pipe|QuSocket::Send: .*Connection reset"
WAYS = [
    # name, way, over inet, kinds of line, the failure's line
    ("cut in the protocol id", "cut:2", False, ("request error", "worker"),
     r"error for address\(es\) \[.*\]: " + RECEIVE_CUT),
    ("cut after the protocol id", "cut:4", False, ("build response", "request error", "worker"),
     r"in build response to client: " + RECEIVE_CUT),
    ("cut in a field", "cut:10", False, ("build response", "request error", "worker"),
     r"in build response to client: " + RECEIVE_CUT),
    ("cut before the last byte", "cut:25", False, ("build response", "request error", "worker"),
     r"in build response to client: " + RECEIVE_CUT),
    ("the writing side shut mid-request", "shut-write", False, ("build response", "request error", "worker"),
     r"in build response to client: " + RECEIVE_CUT),
    ("the reading side shut before the answer", "shut-read", False, ("request error", "worker"),
     r"\[Server\] Exception in worker thread: .*(%s)" % SEND_FAILED),
    ("closed before the answer", "close-early", False, ("request error", "worker"), None),
    ("reset before the answer", "reset", False, ("request error", "worker"), None),
    ("a TCP reset before the answer", "reset", True, ("request error", "worker"), None),
    ("a stop of an application that never started", "stop-unknown-run", False, ("stop without a start",),
     KINDS["stop without a start"]),
    ("a stop of an application nobody has", "stop-unknown-app", False, ("stop of an unknown application",),
     r"\[Server\] Failed to server stop app: unknown application: nosuch"),
    ("the configuration of an unknown component", "config-unknown", False, ("configuration",),
     r'\[Server\] cannot read config for comp="mf"'),
    ("statistics from a daemon that said nothing of itself", "stat-no-source", False, ("statistics source",),
     KINDS["statistics source"]),
    ("statistics of an unknown version", "stat-bad-version", False, ("statistics version", "request error", "worker"),
     r"StatServer: got unsupported version\(99\)"),
]
FIRST_ENDING_USER = 12400


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def messages(text):
    """The messages of the log's lines in the text, without their time, thread and level."""
    found = []
    for line in text.splitlines():
        match = LINE.search(line)
        if match:
            found.append(match.group(3))
    return found


@unittest.skipUnless(os.geteuid() == 0, "needs root to run peers as other users")
class EndedExchanges(unittest.TestCase):
    def setUp(self):
        # The server listens on a unix socket and on TCP at loopback, where a reset is a reset.
        sockets = tempfile.mkdtemp(prefix="ending-peers-")
        self.addCleanup(shutil.rmtree, sockets, True)
        os.chmod(sockets, 0o755)
        self.unix = os.path.join(sockets, "agent")
        self.inet = "inet:%d@127.0.0.1" % free_port()
        server = {"Address": "local:%s, %s" % (self.unix, self.inet)}
        self.agent = services.agent_for_local_users(self, {"Logging": DEFAULT_LEVELS, "Server": server},
                                                    log_tail=20000)
        self.scripts = services.peer_scripts(self.addCleanup, "ending_peer.py")
        self.log_path = os.path.join(self.agent.dir, "agent.log")

    def test_every_way_to_end_an_exchange_grows_the_log_within_each_kinds_budget_and_leaves_its_failure_line(self):
        # Every way at once, each as a user of its own whose budget no other way spends.
        self.assertTrue(services.status_ok("unix:" + self.unix))
        before = os.path.getsize(self.log_path)
        peers = []
        for index, (name, way, inet, kinds, failure) in enumerate(WAYS):
            address = self.inet if inet else "unix:" + self.unix
            peer = services.peer_as_user(self.addCleanup, FIRST_ENDING_USER + index, self.scripts, "ending_peer.py",
                                         address, way, ENDING_SECONDS, LEAST_ENDINGS)
            peers.append(peer)
        for (name, way, inet, kinds, failure), peer in zip(WAYS, peers):
            if peer.stdout.readline().strip() != "ready":
                self.fail("%s: the peer did not begin: %s" % (name, peer.stderr.read()))
        endings = {}
        for (name, way, inet, kinds, failure), peer in zip(WAYS, peers):
            done = peer.stdout.readline().split()
            self.assertEqual("done", done[0] if done else "", "%s: %s" % (name, peer.stderr.read()))
            endings[name] = int(done[1])
        # Every way's peer has ended its exchanges, and root is still served.
        self.assertTrue(services.status_ok("unix:" + self.unix))
        with open(self.log_path, errors="replace") as log:
            log.seek(before)
            written = log.read()
        growth = len(written.encode())
        sys.stderr.write("%s\nthe log grew by %d bytes\n" % (
            ", ".join("%s: %d" % item for item in endings.items()), growth))

        budgets = collections.Counter(kind for _, _, _, kinds, _ in WAYS for kind in kinds)
        counted = collections.Counter()
        unknown = []
        for message in messages(written):
            kind = next((kind for kind, head in KINDS.items() if re.match(head, message)), None)
            if kind is None:
                unknown.append(message)
            else:
                counted[kind] += 1
        sys.stderr.write("lines of each kind: %s; of no kind: %d\n" % (dict(counted), len(unknown)))
        for name, count in endings.items():
            with self.subTest(way=name):
                self.assertGreaterEqual(count, LEAST_ENDINGS)
        for kind in KINDS:
            with self.subTest(kind=kind):
                self.assertLessEqual(counted[kind], BURST * budgets[kind],
                                     "%d lines of the kind by %d users" % (counted[kind], budgets[kind]))
        self.assertEqual([], unknown[:20], "lines of no kind a peer's failure may write (%d)" % len(unknown))
        self.assertLessEqual(growth, LINE_LIMIT * BURST * sum(budgets.values()))
        for name, way, inet, kinds, failure in WAYS:
            if failure:
                with self.subTest(failure_of=name):
                    self.assertTrue(any(re.search(failure, message) for message in messages(written)), failure)


if __name__ == "__main__":
    services.run_suite([sys.argv[0]] + sys.argv[3:])
