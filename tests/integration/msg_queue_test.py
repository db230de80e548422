#!/usr/bin/env python3
"""The message queue of the real quelt-agent against the fake central server (tests/peers/fake_server.py): reports
that a fake daemon (ipc_client.py) hands to the agent's local server leave as STATISTICS and VIRUS one at a time and
in order, come again after a lost link or a restart, and configuration saves reach the server, the newest one winning.
The export run (-e) ends with the server's answer to its save.

  msg_queue_test.py <quelt-agent> <tests/peers dir> <common ini> [--withheld-at-stop]

With --withheld-at-stop it runs only the stops behind a withheld answer, and without it every other case.
"""

import os
import re
import signal
import subprocess
import sys
import time
import unittest

from enterprise_rig import EnterpriseTestBase, free_port, stop_limit, wait_until
import ipc_client as ipc
import split_suite

# Answers to the requests the agent makes on every connection: one command awaits its reply at a time, so reports
# would otherwise wait behind the first unanswered request.
DATA_ANSWERS = ("GETRIGHTS reply RIGHTS 0", "GETCONFIG echo CONFIG 0", "GETINSTALL reply INSTALLLIST",
                "GETMYSCHEDULE reply SCHEDULE %Z", "GETTIME time 0")
ACCEPTING = ("STATISTICS reply ACCEPTED", "VIRUS reply ACCEPTED")
WITHHOLDING = ("STATISTICS withhold ACCEPTED", "VIRUS withhold ACCEPTED")
REPORTS = ("STATISTICS", "VIRUS")
SENT = "[Msg queue] command sent to client-server layer."
STOP_LIMIT = 15.0
# A stop while the server withholds the answer to a report in flight: the queue looks 0.2 s for an answer on its
# way, and the rest of the stop is the agent's own.
WITHHELD_STOP_LIMIT = stop_limit(1.0)

INFECTED = [("/a", 1, "d", "Inf.A", 1, 0), ("/b b", 1, "", "Inf.B", 2, 0)]


def statistics_fields(app, scanned, found=0):
    """The sixteen fields of a report from a daemon the agent cannot name: uuid "0", user "Unknown"."""
    return ["0", str(app), str(scanned), str(found)] + ["0"] * 11 + ["Unknown"]


def virus_fields(app, record):
    """VIRUS parameters after the stamp for one INFECTED record: action 1, the type as its code and as the flags."""
    name, _, detail, infection, kind, treatment = record
    return ["0", str(app), "1", str(kind), str(kind | treatment), infection, name, detail, "Unknown"]


def parameters(line):
    """(connection, command name, decoded parameters) of a fake server "params" line."""
    _, conn, name, *hexes = line.split(" ")
    return int(conn), name, [bytes.fromhex(h if h != "-" else "").decode("latin-1") for h in hexes]


def reports(server):
    """Every report the server received, in arrival order: (connection, name, parameters)."""
    found = [parameters(line) for _, line in server.matching(r"params \d+ ")]
    return [r for r in found if r[1] in REPORTS]


def stamped(name, fields, stamp):
    return name, [stamp] + fields


class MsgQueueRig(EnterpriseTestBase):
    def serve(self, *rules, port=None, caps="AGENT"):
        args = ["--id", "station-1", "--password", "secret-1", "--caps", caps]
        for rule in DATA_ANSWERS + rules:
            args += ["--rule", rule]
        return self.server(*args, port=port)

    def known_agent(self, port):
        agent = self.agent(port)
        self.known_station(agent)
        return agent

    @staticmethod
    def daemon(agent):
        """The fake daemon's connection, once the agent's local server listens."""
        path = os.path.join(agent.dir, "ipc/.agent")
        if not wait_until(lambda: os.path.exists(path)):
            raise AssertionError("the local server never listened; the agent's log:\n%s" % agent.log())
        return ipc.Connection("unix:" + path, timeout=10.0)

    @staticmethod
    def fetch_mail_config(connection):
        """The daemon asks for application 8's configuration, which attributes its reports to application 8."""
        reply = connection.exchange(ipc.config(8, "mail", 0), 12)
        if reply != ipc.header(ipc.SUCCESS) + ipc.int32(0):
            raise AssertionError("config request answered %r" % reply)

    @staticmethod
    def report(connection, request):
        reply = connection.exchange(request, 4)
        if reply != ipc.result(ipc.SUCCESS):
            raise AssertionError("report answered %r" % reply)

    def store_key(self, connection, value):
        """The daemon stores the parameter Mail/Key of application 8."""
        store = ipc.config_store(8, "mail", 0, [("Mail/Key", value)])
        self.assertEqual(connection.exchange(store, 8), ipc.header(ipc.SUCCESS))

    def stop_within_limit(self, agent):
        """SIGTERM; the seconds until the agent exited, which it does with status 0."""
        began = time.monotonic()
        agent.signal(signal.SIGTERM)
        try:
            status = agent.process.wait(STOP_LIMIT)
        except subprocess.TimeoutExpired:
            self.fail("the agent still ran %.0f s after SIGTERM; its log:\n%s" % (STOP_LIMIT, agent.log()))
        elapsed = time.monotonic() - began
        sys.stderr.write("stopped in %.2f s\n" % elapsed)
        output = agent.output_text()
        agent.stop()
        self.assertEqual(status, 0, "its output:\n%s\nits log:\n%s" % (output, agent.log()))
        return elapsed

    def assert_stopped_in_order(self, agent):
        """Every subsystem of the stop's way said it stopped, the message queue before the connector."""
        self.assert_in_order(agent.log(), ["[Agent] Stopping subsystem: Message queue",
                                           "[Agent] Stopping subsystem: HQ connector"])
        self.assertEqual(agent.log_lines("did not return within"), [])

    def assert_in_order(self, text, parts):
        at = 0
        for part in parts:
            found = text.find(part, at)
            self.assertGreaterEqual(found, 0, "%r not after offset %d of:\n%s" % (part, at, text))
            at = found + len(part)


class MsgQueueTest(MsgQueueRig):
    def test_reports_leave_one_at_a_time_in_order_and_a_new_session_repeats_the_unanswered_one_first(self):
        # A reload ends the session as well; the reports it held must come once each on the next.
        cases = [("lost link", lambda server, agent: server.control("drop")),
                 ("reload", lambda server, agent: agent.signal(signal.SIGHUP))]
        for name, interrupt in cases:
            with self.subTest(name):
                self.check_reports_across_sessions(interrupt)

    def check_reports_across_sessions(self, interrupt):
        server = self.serve(*WITHHOLDING)
        agent = self.known_agent(server.port)
        agent.start()
        agent.wait_log("[Data holder] Set config for 8/mail")
        with self.daemon(agent) as daemon:
            self.fetch_mail_config(daemon)
            self.report(daemon, ipc.globalstat([(0, 5), (1, 2)]))
            self.report(daemon, ipc.virstat_ex(INFECTED))
            self.report(daemon, ipc.globalstat([(0, 7)]))
        first = server.wait_for(r"params 1 STATISTICS ")[1]
        stamp = parameters(first)[2][0]
        self.assertRegex(stamp, r"^\d{17}$")
        # Every report was queued before its daemon got the answer: the queue handed one to the client, no more.
        self.assertEqual(len(agent.log_lines(SENT)), 1, agent.log())
        self.assertEqual(len(reports(server)), 1, server.text())

        interrupt(server, agent)
        server.wait_for(r"params 2 STATISTICS ")
        for rule in ACCEPTING:
            server.control("rule " + rule)
        server.control("release STATISTICS")
        server.wait_for(r"params 2 STATISTICS ", count=2)
        # A last report: whatever the queue held before it has left by the time it arrives.
        with self.daemon(agent) as daemon:
            self.fetch_mail_config(daemon)
            self.report(daemon, ipc.globalstat([(0, 11)]))
        server.wait_for(r"params 2 STATISTICS ", count=3)

        received = reports(server)
        stamps = [params[0] for _, _, params in received[1:]]
        self.assertEqual([(conn, name, params[1:]) for conn, name, params in received],
                         [(1, "STATISTICS", statistics_fields(8, 5, 2)),
                          (2, "STATISTICS", statistics_fields(8, 5, 2)),
                          (2, "VIRUS", virus_fields(8, INFECTED[0])),
                          (2, "VIRUS", virus_fields(8, INFECTED[1])),
                          (2, "STATISTICS", statistics_fields(8, 7)),
                          (2, "STATISTICS", statistics_fields(8, 11))], server.text())
        self.assertEqual(stamps[0], stamp, "the repeated report keeps its stamp")
        # Stamps count milliseconds, so records made in the same one share theirs (the two infections of one
        # request, most often): the exact list above is what shows that nothing came twice.
        self.assertEqual(stamps, sorted(stamps), "reports left out of their order")
        # The texts as they go on the wire: blanks escaped, an empty text as %Z.
        server.wait_for(r"app 2 VIRUS %s 0 8 1 2 2 Inf\.B /b%%Sb %%Z Unknown$" % stamps[2])

    def test_reports_the_server_declines_leave_the_queue_and_the_next_report_follows(self):
        # Each declined report completes inside its own hand-over to the client, which must go on to the next.
        server = self.serve("STATISTICS withhold ACCEPTED", caps="AGENT,NOINFECTION")
        agent = self.known_agent(server.port)
        agent.start()
        agent.wait_log("[Data holder] Set config for 8/mail")
        with self.daemon(agent) as daemon:
            self.fetch_mail_config(daemon)
            self.report(daemon, ipc.globalstat([(0, 1)]))
            self.report(daemon, ipc.virstat_ex(INFECTED * 10))
            self.report(daemon, ipc.globalstat([(0, 2)]))
        server.wait_for(r"params 1 STATISTICS ")
        server.control("rule STATISTICS reply ACCEPTED")
        server.control("release STATISTICS")
        server.wait_for(r"params 1 STATISTICS ", count=2)
        self.assertEqual([(name, params[1:]) for _, name, params in reports(server)],
                         [("STATISTICS", statistics_fields(8, 1)), ("STATISTICS", statistics_fields(8, 2))])
        agent.wait_log("[Msg queue] Last statistic command result: OK", count=22)

    def test_a_newer_save_of_an_application_replaces_the_queued_one(self):
        older, newer = "app {} SAVECONFIG 8 Mail/Key a%Sb", "app {} SAVECONFIG 8 Mail/Key c"
        # The newer save waits in the client behind the older one. Answered, the older one must leave the newer
        # queued; unanswered, it is gone with the lost link all the same, as the newer one replaced it.
        cases = [("older unanswered", False, [older.format(1), newer.format(2)]),
                 ("older answered", True, [older.format(1), newer.format(1), newer.format(2)])]
        for name, answer_older, expected in cases:
            with self.subTest(name):
                server = self.serve("SAVECONFIG withhold CONFIGACCEPTED OK")
                agent = self.known_agent(server.port)
                agent.start()
                agent.wait_log("[Data holder] Set config for 8/mail")
                with self.daemon(agent) as daemon:
                    self.fetch_mail_config(daemon)
                    self.store_key(daemon, "a b")
                    server.wait_for(re.escape(older.format(1)))
                    self.store_key(daemon, "c")
                if answer_older:
                    server.control("release SAVECONFIG")
                    server.wait_for(re.escape(newer.format(1)))
                server.control("rule SAVECONFIG reply CONFIGACCEPTED OK")
                server.control("drop")
                server.wait_for(r"app 2 SAVECONFIG ")
                agent.wait_log("[Msg queue] SAVECONFIG command result: OK", count=1 + answer_older)
                closed = len(server.matching(r"closed$"))
                agent.stop()
                server.wait_for(r"closed$", count=closed + 1)
                self.assertEqual([line for _, line in server.matching(r"app \d+ SAVECONFIG ")], expected)

    def test_reports_and_a_save_kept_at_sigterm_with_the_server_away_arrive_after_a_restart(self):
        port = free_port()
        agent = self.known_agent(port)
        agent.start()
        with self.daemon(agent) as daemon:
            self.report(daemon, ipc.globalstat([(0, 3)]))
            self.report(daemon, ipc.virstat_ex(INFECTED[:1]))
            self.report(daemon, ipc.globalstat([(0, 4), (12, 1)]))
            self.store_key(daemon, "kept")
        # Nothing can be in flight without a server: the stop does not wait for the queue's bound.
        self.assertLess(self.stop_within_limit(agent), 5.0)
        # The record: its stamp, application 8 and the configuration text.
        self.assertRegex(agent.item("conf-queue").decode("latin-1"), r" 17 \d{17} 8 13 Mail/Key kept\n$")

        archive = agent.item("stat-queue").decode("latin-1")
        self.assertTrue(archive.startswith("22 serialization::archive 18 "), archive)
        stamps = re.findall(r"\b17 (\d{17}) ", archive)
        self.assertEqual(len(stamps), 3, archive)
        self.assert_in_order(archive, ["statistics_cmd_t", stamps[0], boost_string(statistics_fields(0, 3)),
                                       "virus_cmd_t", stamps[1], "5 Inf.A 2 /a 1 d 7 Unknown",
                                       stamps[2], boost_string(statistics_fields(0, 4, 1))])

        server = self.serve(*ACCEPTING, "SAVECONFIG reply CONFIGACCEPTED OK", port=port)
        agent.start()
        server.wait_for(r"app 1 SAVECONFIG 8 Mail/Key kept$")
        server.wait_for(r"params 1 STATISTICS ", count=2)
        self.assertEqual([(name, params) for _, name, params in reports(server)],
                         [stamped("STATISTICS", statistics_fields(0, 3), stamps[0]),
                          stamped("VIRUS", virus_fields(0, INFECTED[0]), stamps[1]),
                          stamped("STATISTICS", statistics_fields(0, 4, 1), stamps[2])])

    def test_export_ends_with_the_servers_answer_to_its_save(self):
        # answer None: nothing listens on the server's port.
        cases = [("accepted", "OK", 0, None),
                 ("refused", "FAILED", 1, "[Main] Operation failed: configuration was refused by the server"),
                 ("server away", None, 1, "[Main] Operation failed: connection wasn't established")]
        for name, answer, status, error in cases:
            with self.subTest(name):
                server = self.serve("SAVECONFIG reply CONFIGACCEPTED " + answer) if answer else None
                agent = self.known_agent(server.port if server else free_port())
                conf = os.path.join(agent.dir, "mail.conf")
                agent.write(conf, b"[Mail]\nRelay = r s\n")
                agent.write_amc("application mail id 8 conffile %s components mail Mail endcomponents "
                                "endapplication\n" % conf)
                run = subprocess.run(agent.command("-e", "mail"), stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, timeout=60)
                ended = time.monotonic()
                output = run.stdout.decode("latin-1")
                self.assertEqual(run.returncode, status, output)
                if error is not None:
                    self.assertIn(error, output)
                if server:
                    server.wait_for(r"app 1 SAVECONFIG 8 Mail/Relay r%Ss$")
                    answered = server.wait_for(r"sent \d+ CONFIGACCEPTED " + answer)[0]
                    # The run looks at the queue once a second; then it stops.
                    self.assertLess(ended - answered, 3.0, output)


class WithheldAnswerAtStopTest(MsgQueueRig):
    """Stops while the server withholds its answer to a report: the stop does not wait on it, and the report is kept
    for the next connection. A CTest test of their own, which mostly waits for the agent's starts."""

    def test_sigterm_while_the_server_withholds_its_answer_ends_the_agent_and_the_report_comes_after_restart(self):
        server = self.serve(*WITHHOLDING)
        agent = self.known_agent(server.port)
        agent.start()
        with self.daemon(agent) as daemon:
            self.report(daemon, ipc.globalstat([(0, 9)]))
        _, _, sent = parameters(server.wait_for(r"params 1 STATISTICS ")[1])
        # Before, the queue waited 5 s for the answer before the connector sent STOP.
        self.assertLess(self.stop_within_limit(agent), WITHHELD_STOP_LIMIT)
        self.assert_stopped_in_order(agent)

        server.control("rule STATISTICS reply ACCEPTED")
        agent.start()
        _, _, again = parameters(server.wait_for(r"params 2 STATISTICS ")[1])
        self.assertEqual(again, sent)
        self.assertEqual(sent[1:], statistics_fields(0, 9))

    def test_a_report_held_back_behind_a_withheld_answer_at_sigterm_is_kept_and_the_agent_ends_whole(self):
        # The client holds the report back while the save awaits its answer, and still holds both when the process
        # ends: their completions hold the queue, which must not hold the client in turn.
        server = self.serve("SAVECONFIG withhold CONFIGACCEPTED OK")
        agent = self.known_agent(server.port)
        agent.start()
        with self.daemon(agent) as daemon:
            self.store_key(daemon, "kept")
            server.wait_for(r"app 1 SAVECONFIG 8 Mail/Key kept$")
            # Answered once its command is with the client.
            self.report(daemon, ipc.virstat_ex(INFECTED[:1]))
        self.assertLess(self.stop_within_limit(agent), WITHHELD_STOP_LIMIT)
        self.assert_stopped_in_order(agent)
        self.assertEqual(server.matching(r"app \d+ VIRUS "), [], "the report was not held back")
        self.assertIn("virus_cmd_t", agent.item("stat-queue").decode("latin-1"))
        self.assertRegex(agent.item("conf-queue").decode("latin-1"), r" 8 13 Mail/Key kept\n$")


def boost_string(fields):
    """A text as a Boost text archive holds it: its length, a blank, the bytes."""
    text = " ".join(fields)
    return "%d %s" % (len(text), text)


load_tests = split_suite.by_option("--withheld-at-stop", WithheldAnswerAtStopTest)

if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
