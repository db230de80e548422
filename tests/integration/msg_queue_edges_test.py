#!/usr/bin/env python3
"""The message queue of the real quelt-agent at the edges of its promise that nothing accepted is lost or sent under
the wrong identity: reports accepted after a drop of the server's data, also through the drop's repetition after a
restart before the next login, commands the client held back when the identity changed, a reload that moves the cache directory, and an export run (-e) beside a running daemon. Reports
come from a fake daemon (ipc_client.py) and go to the fake central server (fake_server.py).

  msg_queue_edges_test.py <quelt-agent> <tests/peers dir> <common ini>
"""

import datetime
import os
import signal
import subprocess
import sys
import unittest

from enterprise_rig import AS_ROOT, NOBODY, PEERS, EnterpriseTestBase, free_port, ticks, wait_until
from msg_queue_test import parameters
import ipc_client as ipc

sys.path.insert(0, PEERS)
import cache_items  # noqa: E402
import known_station  # noqa: E402
from known_station import archive, string_fields  # noqa: E402

DATA_ANSWERS = ("GETRIGHTS reply RIGHTS 0", "GETCONFIG echo CONFIG 0", "GETINSTALL reply INSTALLLIST",
                "GETMYSCHEDULE reply SCHEDULE %Z", "GETTIME time 0")
ACCEPTING = ("BEGIN reply ACCEPTED", "END reply ACCEPTED", "STATISTICS reply ACCEPTED", "VIRUS reply ACCEPTED",
             "SAVECONFIG reply CONFIGACCEPTED OK")
REPORTS = ("BEGIN", "END", "STATISTICS", "VIRUS")
SENT = "[Msg queue] command sent to client-server layer."
DROPPED = "[Cache] Will drop server sensitive data."
CLEARED = "[Msg queue] Clearing all queues"
REFUSED = "[Connector]: Connect error: Authorization failed."
QUEUE_CLEARED = "queue-cleared"
INFECTED = [("/a", 1, "d", "Inf.A", 1, 0), ("/b", 1, "", "Inf.B", 2, 0)]


def reports(server):
    """Every report the server received, in arrival order: (connection, name, parameters)."""
    found = [parameters(line) for _, line in server.matching(r"params \d+ ")]
    return [r for r in found if r[1] in REPORTS]


def scanned(report):
    """The scanned-objects counter of a STATISTICS report's parameters (after stamp, run id and application)."""
    return int(report[2][3])


def stored_queue(cache_dir, item):
    """The bytes of a queue's item and its journal's entries: what a start would read."""
    path = os.path.join(cache_dir, item)
    data = cache_items.read_item(cache_dir, item) if os.path.exists(path) else b""
    return data + b"".join(cache_items.read_journal(cache_dir, item))


class MsgQueueEdges(EnterpriseTestBase):
    def serve(self, *rules, port=None, extra=()):
        args = ["--id", "station-1", "--password", "secret-1", "--caps", "AGENT"] + list(extra)
        for rule in DATA_ANSWERS + rules:
            args += ["--rule", rule]
        return self.server(*args, port=port)

    def known_agent(self, port):
        agent = self.agent(port)
        self.known_station(agent, "station-1", "secret-1")
        return agent

    @staticmethod
    def daemon(agent):
        """The fake daemon's connection, once the agent's local server listens (its socket exists before that)."""
        connections = []

        def connected():
            try:
                connections.append(ipc.Connection("unix:" + os.path.join(agent.dir, "ipc/.agent"), timeout=10.0))
                return True
            except OSError:
                return False
        if not wait_until(connected):
            raise AssertionError("the local server never listened; the agent's log:\n%s" % agent.log())
        return connections[0]

    def report(self, connection, request):
        self.assertEqual(ipc.result(ipc.SUCCESS), connection.exchange(request, 4), "the report was not answered 1")

    def store_key(self, connection, value):
        store = ipc.config_store(8, "mail", 0, [("Mail/Key", value)])
        self.assertEqual(ipc.header(ipc.SUCCESS), connection.exchange(store, 8))

    def statistics(self, agent, *counts):
        """One STATISTICS report per count (its scanned objects), each answered 1."""
        with self.daemon(agent) as daemon:
            for count in counts:
                self.report(daemon, ipc.globalstat([(0, count)]))

    @staticmethod
    def kill(agent):
        agent.process.kill()
        agent.process.wait(10)
        agent.stop()

    def test_every_report_accepted_after_a_drop_arrives_after_the_next_login(self):
        # The start drops the server's data (no stored server; no login), and the queue stays cleared until a login
        # succeeds. Without a login, the reload that brings the attempt drops it again, and so does the registration
        # that waits for approval: three drops before the login.
        registration = ("--gotit", "wait,ok", "--wait-ms", "2000", "--grant-id", "station-1", "--grant-password",
                        "secret-1")
        cases = [("no stored server", "servers", (), 1),
                 ("registration waiting for approval", "pwd", registration, 3)]
        for name, missing_item, server_args, drops in cases:
            with self.subTest(name):
                self.check_reports_kept_until_login(missing_item, server_args, drops)

    def check_reports_kept_until_login(self, missing_item, server_args, drops):
        port = free_port()
        agent = self.known_agent(port)
        os.remove(os.path.join(agent.cache, missing_item))
        agent.start()
        agent.wait_log("[Msg queue] Clearing all queues")
        self.report_every_kind(agent)

        server = self.serve(*ACCEPTING, port=port, extra=server_args)
        agent.signal(signal.SIGHUP)  # an attempt at once instead of the next one in 30 s
        self.assert_every_kind_arrives(server)
        self.assertEqual(drops, len(agent.log_lines("[Msg queue] Clearing all queues")), agent.log())
        agent.cleanup()
        server.stop()

    def test_reports_accepted_before_the_first_login_survive_a_restart(self):
        # A first start: nothing stored, so every start drops the server's data until the registration is granted.
        registration = ("--gotit", "ok", "--grant-id", "station-1", "--grant-password", "secret-1")
        for name, stop in (("SIGTERM", lambda agent: agent.stop()), ("SIGKILL", self.kill)):
            with self.subTest(name):
                port = free_port()
                agent = self.agent(port)
                agent.start()
                agent.wait_log("[Msg queue] Clearing all queues")
                self.report_every_kind(agent)
                stop(agent)

                server = self.serve(*ACCEPTING, port=port, extra=registration)
                agent.start()
                self.assert_every_kind_arrives(server)
                agent.cleanup()
                server.stop()

    def test_a_repeated_drop_discards_nothing_accepted_since_the_first(self):
        # With a login stored, the drop of the server's data repeats at every start until a login succeeds: an
        # account whose stored expiry has passed is dropped at every start, a refused login at every attempt. What
        # was queued before the first drop goes with it; what was accepted after it waits for that login, through
        # a restart and the drop it repeats.
        for cause in ("expired account", "refused login"):
            for restart, stop in (("SIGTERM", lambda agent: agent.stop()), ("SIGKILL", self.kill)):
                with self.subTest(cause=cause, restart=restart):
                    self.check_repeated_drop(cause == "expired account", stop)

    def check_repeated_drop(self, expired, stop):
        port = free_port()
        agent = self.known_agent(port)
        agent.start()
        self.statistics(agent, 1)  # queued under the login that is about to expire or be refused
        agent.stop()

        if expired:
            agent.put_item("expiration", archive(ticks(datetime.datetime.utcnow() - datetime.timedelta(days=1))))
        else:
            server = self.serve(*ACCEPTING, port=port, extra=("--authorize", "Authorization failed"))
        agent.start()
        agent.wait_log(CLEARED)
        self.statistics(agent, 2)
        self.assertTrue(agent.has_item(QUEUE_CLEARED), agent.log())
        stop(agent)

        if not expired:
            agent.start()
            agent.wait_log(REFUSED, count=2)
            agent.wait_log(CLEARED, count=2)
            server.stop()
        server = self.serve(*ACCEPTING, port=port)
        if expired:
            agent.start()
        else:
            agent.signal(signal.SIGHUP)  # an attempt at once instead of the next one in 3600 s
        server.wait_for(r"params \d+ STATISTICS ")
        self.assertEqual([2], [scanned(r) for r in reports(server)], server.text())
        self.assertEqual(2, len(agent.log_lines(CLEARED)), "the drop did not repeat:\n" + agent.log())
        self.assertTrue(wait_until(lambda: not agent.has_item(QUEUE_CLEARED)), "the mark outlived the login")
        agent.cleanup()
        server.stop()

    def report_every_kind(self, agent):
        """A run's begin, statistics, infections, a configuration save and the run's end, each answered as kept."""
        with self.daemon(agent) as daemon:
            self.assertEqual(ipc.header(ipc.SUCCESS), daemon.exchange(ipc.iam(8, "mail", 4321, "ann", "mail -d"), 8))
            self.report(daemon, ipc.globalstat([(0, 3)]))
            self.report(daemon, ipc.virstat_ex(INFECTED))
            self.store_key(daemon, "kept")
        # The run's end is reported when its connection closes; it must be kept before the server is there.
        self.assertTrue(wait_until(lambda: b"end_cmd_t" in stored_queue(agent.cache, "stat-queue")),
                        "the end of the run was not kept; stored: %r" % stored_queue(agent.cache, "stat-queue"))

    def assert_every_kind_arrives(self, server):
        server.wait_for(r"params \d+ END ")
        server.wait_for(r"app \d+ SAVECONFIG 8 Mail/Key kept$")
        received = reports(server)
        self.assertEqual(["BEGIN", "STATISTICS", "VIRUS", "VIRUS", "END"], [name for _, name, _ in received],
                         server.text())
        begin, end = (params for _, name, params in received if name in ("BEGIN", "END"))
        self.assertEqual(begin[1:3], end[1:3], "BEGIN and END of one run")

    def test_commands_held_back_under_the_old_identity_never_go_out_under_the_new_one(self):
        # GETRIGHTS unanswered keeps the client busy: the report and the save wait behind it in the client.
        server = self.serve(*ACCEPTING, "GETRIGHTS none")
        agent = self.known_agent(server.port)
        agent.start()
        server.wait_for(r"app 1 GETRIGHTS$")
        with self.daemon(agent) as daemon:
            self.report(daemon, ipc.globalstat([(0, 5)]))
            self.store_key(daemon, "old identity")
        agent.wait_log(SENT, count=2)

        # A new server key on record: the reload drops the server's data and logs in again.
        agent.put_item("servers", archive(*string_fields("0" * 32)))
        server.control("rule GETRIGHTS reply RIGHTS 0")
        agent.signal(signal.SIGHUP)
        server.wait_for(r"app 2 GETMYSCHEDULE$")
        self.statistics(agent, 9)
        server.wait_for(r"params 2 STATISTICS ")
        self.assertEqual([], server.matching(r"app \d+ SAVECONFIG "), server.text())
        self.assertEqual([(2, 9)], [(r[0], scanned(r)) for r in reports(server)], server.text())

    def test_a_report_accepted_after_a_reload_that_moves_the_cache_survives_a_kill(self):
        port = free_port()
        agent = self.known_agent(port)
        agent.start()
        self.statistics(agent, 1)
        old_cache = agent.cache
        new_cache = os.path.join(agent.dir, "moved-cache")
        os.makedirs(new_cache)
        known_station.write(new_cache, agent.key, "station-1", "secret-1")
        if AS_ROOT:
            subprocess.check_call(["chown", "-R", "%d:%d" % (NOBODY, NOBODY), new_cache])
        agent.sections["EnterpriseMode"]["CacheDir"] = new_cache
        agent.write_config()
        agent.signal(signal.SIGHUP)
        self.assertTrue(wait_until(lambda: b"statistics_cmd_t" in stored_queue(new_cache, "stat-queue")),
                        "the queue did not move with the cache; the agent's log:\n%s" % agent.log())
        self.statistics(agent, 2)
        self.kill(agent)
        self.assertFalse([n for n in os.listdir(old_cache) if n.startswith("stat-queue")],
                         "the queue was left behind as well, to be sent twice")

        server = self.serve(*ACCEPTING, port=port)
        agent.start()
        server.wait_for(r"params \d+ STATISTICS ", count=2)
        self.assertEqual([1, 2], [scanned(r) for r in reports(server)], server.text())

    def test_an_export_run_beside_a_daemon_leaves_the_daemons_queue_whole(self):
        # A key file other than the one on record makes the export's start drop the server's data.
        for name, changed_key in (("same key", False), ("changed key", True)):
            with self.subTest(name):
                self.check_export_beside_daemon(changed_key)

    def check_export_beside_daemon(self, changed_key):
        # The server withholds the first answer: the daemon's backlog stays in its queue.
        server = self.serve("STATISTICS withhold ACCEPTED")
        agent = self.known_agent(server.port)
        conf = os.path.join(agent.dir, "mail.conf")
        agent.write(conf, b"[Mail]\nRelay = r\n")
        agent.write_amc("application mail id 8 conffile %s components mail Mail endcomponents endapplication\n"
                        % conf)
        agent.start()
        self.statistics(agent, 1, 2, 3)
        server.wait_for(r"params 1 STATISTICS ")

        if changed_key:
            agent.put_item("servers", archive(*string_fields("0" * 32)))
        drops = len(agent.log_lines(DROPPED))
        # The server serves one connection at a time: the export cannot deliver its save and fails.
        status, output = agent.run_once("-e", "mail")
        self.assertNotEqual(0, status, output)
        self.assertEqual(drops + (1 if changed_key else 0), len(agent.log_lines(DROPPED)), agent.log())
        self.statistics(agent, 4, 5)
        self.kill(agent)

        server.stop()
        server = self.serve(*ACCEPTING, port=server.port)
        agent.start()
        server.wait_for(r"params \d+ STATISTICS ", count=5)
        self.assertEqual([1, 2, 3, 4, 5], [scanned(r) for r in reports(server)], server.text())
        agent.cleanup()
        server.stop()


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
