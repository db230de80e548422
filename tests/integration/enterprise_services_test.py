#!/usr/bin/env python3
"""The local services of the real quelt-agent in enterprise mode: fake daemons (tests/peers/ipc_client.py) on its
local server, Python listeners on their notice sockets, and the fake central server (tests/peers/fake_server.py)
receiving what the daemons' reports become.

  enterprise_services_test.py <quelt-agent> <tests/peers dir> <common ini>

Under root the agent runs as "nobody" (setpriv): the cache refuses to create items as root.
"""

import os
import sys
import unittest

from enterprise_rig import PEERS, WAIT, EnterpriseTestBase, wait_until

sys.path.insert(0, PEERS)
import ipc_client as ipc  # noqa: E402
from notice_listener import Listener  # noqa: E402

# The server answers what the agent asks at every connection, and accepts every report, so that the agent's one
# outstanding command that awaits a reply never blocks the next.
SERVER_RULES = ["GETRIGHTS reply RIGHTS 1 5 1", "GETCONFIG reply CONFIG 0 9 Main/Level 1 Main/Mode fast",
                "GETINSTALL reply INSTALLLIST", "GETMYSCHEDULE reply SCHEDULE", "BEGIN reply ACCEPTED",
                "END reply ACCEPTED", "VIRUS reply ACCEPTED", "STATISTICS reply ACCEPTED",
                "SAVECONFIG reply CONFIGACCEPTED OK"]
AMC = "application daemon id 9 components daemon Main endcomponents endapplication\n"
USER = "ann"
CMDLINE = "/usr/sbin/daemon -d"


def decoded(line):
    """The parameters of a fake server "params C NAME P..." line, as texts."""
    return [bytes.fromhex(p).decode() if p != "-" else "" for p in line.split(" ")[3:]]


def events(*codes):
    return b"".join(ipc.int32(code) for code in codes)


class EnterpriseServices(EnterpriseTestBase):
    def start(self):
        """A known station connected to the server, its first requests answered, and its local server listening."""
        server = self.server(*[arg for rule in SERVER_RULES for arg in ("--rule", rule)])
        agent = self.agent(server.port)
        agent.write_amc(AMC)
        self.known_station(agent)
        agent.start()
        server.wait_for(r"app 1 GETMYSCHEDULE$")
        # Every configuration the server sent is held (and cached) before a test stores one: a later one would undo
        # the store.
        agent.wait_log('[Cache] Store "%s"' % os.path.join(agent.cache, "9.conf"),
                       count=len(server.matching(r"app \d+ GETCONFIG ")))
        address = os.path.join(agent.dir, "ipc/.agent")
        self.assertTrue(wait_until(lambda: os.path.exists(address)), agent.log())
        return server, agent

    def connect(self, agent):
        return ipc.Connection("unix:" + os.path.join(agent.dir, "ipc/.agent"), timeout=WAIT)

    def listener(self, agent, name):
        listener = Listener(os.path.join(agent.dir, name))
        self.addCleanup(listener.close)
        return listener

    def params(self, server, name, count=1, conn=r"\d+"):
        """The parameters of the count-th command of that name, after waiting for it."""
        return decoded(server.wait_for(r"params %s %s( |$)" % (conn, name), count=count)[1])

    def assert_reply(self, daemon, request, reply):
        self.assertEqual(reply, daemon.exchange(request, len(reply)))

    def assert_count(self, server, pattern, count):
        self.assertEqual(count, len(server.matching(pattern)), server.text())

    def test_a_daemons_run_starts_with_code_4_and_ends_when_its_connection_closes(self):
        server, agent = self.start()
        with self.connect(agent) as daemon:
            self.assertEqual(ipc.header(ipc.SUCCESS), daemon.exchange(ipc.iam(9, "daemon", 4321, USER, CMDLINE), 8))
            self.assertEqual(["4321", "4", "9", USER, CMDLINE], self.params(server, "CSTART")[1:])
            begin = self.params(server, "BEGIN")
            run_id = begin[1]
            self.assertEqual(["9", USER], begin[2:4], begin)
            self.assert_count(server, r"params \d+ CEND", 0)
        self.assertEqual(["4321"], self.params(server, "CEND"))
        self.assertEqual([run_id, "9", "0"], self.params(server, "END")[1:])
        self.assert_count(server, r"params \d+ CSTART", 1)

    def test_a_run_the_monitor_starts_is_shared_with_code_8_and_ends_when_neither_holds_it(self):
        server, agent = self.start()
        status = ipc.status_reply(2, 0)
        with self.connect(agent) as monitor, self.connect(agent) as daemon:
            self.assert_reply(daemon, ipc.config(9, "daemon", 555), ipc.config_reply(
                ipc.SUCCESS, {"Main/Level": "1", "Main/Mode": "fast"}))
            monitor.send(ipc.start_app("daemon", 555, USER, "-d"))
            self.assert_reply(monitor, ipc.agent_status(), status)
            self.assertEqual(["555", "8", "9", USER, "-d"], self.params(server, "CSTART")[1:])
            monitor.send(ipc.stop_app("daemon", 555))
            self.assert_reply(monitor, ipc.agent_status(), status)
            self.assertTrue(daemon.quiet_for(0.5))
            self.assert_count(server, r"params \d+ CEND", 0)
        self.assertEqual(["555"], self.params(server, "CEND"))
        self.assert_count(server, r"params \d+ CSTART", 1)
        self.assert_count(server, r"params \d+ CEND", 1)

    def test_statistics_and_an_invalid_infection_type_reach_the_server_under_the_daemons_run(self):
        server, agent = self.start()
        with self.connect(agent) as daemon:
            daemon.exchange(ipc.iam(9, "daemon", 4321, USER, CMDLINE), 8)
            run_id = self.params(server, "BEGIN")[1]
            counters = [(0, 100), (1, 2), (12, 3), (2, 7), (33, 2500), (17, 5), (44, 1), (20, 9)]
            self.assertEqual(ipc.int32(1), daemon.exchange(ipc.globalstat(counters), 4))
            statistics = self.params(server, "STATISTICS")
            self.assertEqual(17, len(statistics), statistics)
            self.assertRegex(statistics[0], r"^\d{17}$")
            # Counter 20 counts for the mail applications only; 17 and 44 are the low and high words of one value.
            self.assertEqual([run_id, "9", "100", "5", "7", "0", "0", "0", "0", "0", "0", "0", "0",
                              str((1 << 32) + 5), "2", USER], statistics[1:])

            records = [("/home/ann/eicar file", 0, "in mail", "Eicar-Test", 3, 0)]
            self.assertEqual(ipc.int32(1), daemon.exchange(ipc.virstat_ex(records), 4))
            virus = self.params(server, "VIRUS")
            self.assertEqual([run_id, "9", "0", "4", "3", "Eicar-Test", "/home/ann/eicar file", "in mail", USER],
                             virus[1:])
        agent.wait_log("Invalid infection type 3")

    def test_a_dropped_link_sends_cstart_again_without_a_begin_and_tells_subscribers_the_status(self):
        server, agent = self.start()
        listener = self.listener(agent, "status.sock")
        with self.connect(agent) as daemon:
            daemon.exchange(ipc.iam(9, "daemon", 4321, USER, CMDLINE), 8)
            self.params(server, "BEGIN")
            # Commands still held behind an awaited reply at the drop would go out on the next connection instead.
            self.params(server, "CSTART", conn=1)
            self.assertEqual(ipc.status_reply(2, 0), daemon.exchange(ipc.agent_status(), 16))
            self.assertEqual(ipc.header(ipc.SUCCESS),
                             daemon.exchange(ipc.subscribe(9, "daemon", 4321, listener.path), 8))
            server.control("drop")
            self.assertEqual(["4321", "4", "9", USER, CMDLINE], self.params(server, "CSTART", conn=2)[1:])
            server.wait_for(r"app 2 GETMYSCHEDULE$")
            self.assert_count(server, r"app \d+ BEGIN", 1)
            self.assert_count(server, r"app 1 CSTART", 1)
            self.assert_count(server, r"app \d+ CEND", 0)
            # Disconnected, then connected again: the status changed at least twice.
            self.assertTrue(wait_until(lambda: listener.received().startswith(events(3, 3))), listener.received())
            self.assertEqual(b"", listener.received().replace(events(3), b""), "only status events")
            self.assertEqual(ipc.status_reply(2, 0), daemon.exchange(ipc.agent_status(), 16))

    def test_a_stored_config_notifies_the_other_daemon_and_goes_to_the_server(self):
        server, agent = self.start()
        a_listener = self.listener(agent, "a.sock")
        b_listener = self.listener(agent, "b.sock")
        with self.connect(agent) as a, self.connect(agent) as b:
            for daemon, listener in ((a, a_listener), (b, b_listener)):
                self.assert_reply(daemon, ipc.config(9, "daemon", 0),
                                  ipc.config_reply(ipc.SUCCESS, {"Main/Level": "1", "Main/Mode": "fast"}))
                self.assert_reply(daemon, ipc.subscribe(9, "daemon", 0, listener.path), ipc.header(ipc.SUCCESS))
            self.assert_reply(b, ipc.config_store(9, "daemon", 0, [("Main/Level", "7")]), ipc.header(ipc.SUCCESS))
            self.assertEqual(["9", "Main/Level", "7", "Main/Mode", "fast"], self.params(server, "SAVECONFIG"))
            self.assertTrue(wait_until(lambda: a_listener.received() == events(1)), a_listener.received())
            self.assert_reply(a, ipc.config(9, "daemon", 0, diff=True), ipc.config_reply(ipc.SUCCESS, {"Main/Level": "7"}))
            self.assert_reply(b, ipc.config(9, "daemon", 0, diff=True), ipc.config_reply(ipc.SUCCESS, {}))
            self.assertEqual(b"", b_listener.received(), "the daemon that stored the configuration is up to date")

    def test_a_store_past_what_one_save_carries_is_refused_and_leaves_nothing_behind(self):
        server, agent = self.start()
        with self.connect(agent) as daemon:
            # A value of 4 MiB: its save would be a SAVECONFIG header past the protocol's 4 MiB.
            self.assert_reply(daemon, ipc.config_store(9, "daemon", 0, [("Main/Big", "x" * (4 << 20))]),
                              ipc.header(ipc.FAILURE))
            agent.wait_log("configuration of application 9 would take 4194354 bytes to save, more than the 4194304")
            self.assert_reply(daemon, ipc.config(9, "daemon", 0),
                              ipc.config_reply(ipc.SUCCESS, {"Main/Level": "1", "Main/Mode": "fast"}))
            # A later store merges into what was held, and its save is the first to reach the server.
            self.assert_reply(daemon, ipc.config_store(9, "daemon", 0, [("Main/Level", "7")]), ipc.header(ipc.SUCCESS))
            self.assertEqual(["9", "Main/Level", "7", "Main/Mode", "fast"], self.params(server, "SAVECONFIG"))

    def test_a_store_whose_cached_copy_cannot_be_written_is_answered_as_stored_and_reaches_the_server(self):
        server, agent = self.start()
        cached = os.path.join(agent.cache, "9.conf")
        os.remove(cached)
        os.makedirs(os.path.join(cached, "in-the-way"))  # no write of the item can take this place
        with self.connect(agent) as daemon:
            self.assert_reply(daemon, ipc.config_store(9, "daemon", 0, [("Main/Level", "7")]), ipc.header(ipc.SUCCESS))
            self.assertEqual(["9", "Main/Level", "7", "Main/Mode", "fast"], self.params(server, "SAVECONFIG"))
            self.assert_reply(daemon, ipc.config(9, "daemon", 0),
                              ipc.config_reply(ipc.SUCCESS, {"Main/Level": "7", "Main/Mode": "fast"}))
        agent.wait_log('Cannot store "9.conf" in cache: ')

    def test_a_claimed_user_and_command_line_reach_the_server_cut_to_their_bounds(self):
        server, agent = self.start()
        user, cmdline = "u" * 1024, "/usr/sbin/daemon " + "c" * (64 << 10)
        with self.connect(agent) as daemon:
            self.assertEqual(ipc.header(ipc.SUCCESS), daemon.exchange(ipc.iam(9, "daemon", 4321, user, cmdline), 8))
            self.assertEqual(["4321", "4", "9", user[:256], cmdline[:4096]], self.params(server, "CSTART")[1:])
            self.assertEqual(["9", user[:256]], self.params(server, "BEGIN")[2:4])
        agent.wait_log("[Client keeper] The command line claimed for app 9 is cut from 65553 to 4096 bytes")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
