#!/usr/bin/env python3
"""The real quelt-agent's log against a local user who floods its local server with failing requests: requests of
a protocol id the server does not know, without pause, from another user (uid 12345 through setpriv; the tests must
run as root, as in CI, otherwise they are skipped), at the default log levels. The log grows within its bound, and
the failure lines of other users' daemons are still written.

  peer_log_flood_test.py <quelt-agent> <tests/peers dir>
"""

import os
import re
import sys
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


if __name__ == "__main__":
    services.run_suite([sys.argv[0]] + sys.argv[3:])
