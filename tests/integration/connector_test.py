#!/usr/bin/env python3
"""The real quelt-agent in enterprise mode against the fake central server (tests/peers/fake_server.py) on 127.0.0.1:
login and newbie registration, the cache items the connector keeps, reconnect delays, expiry, server change, the
server's configurations and rights, and the connection status that the local server reports to daemons.

  connector_test.py <quelt-agent> <tests/peers dir> <common ini> [--slow]

--slow runs only the cases that wait for the connector's 30-second retry or watch for a minute-long silence, and a
run without it only the others.
Under root the agent runs as "nobody" (setpriv): the cache refuses to create items as root.
"""

import datetime
import hashlib
import signal
import socket
import sys
import time
import unittest

from enterprise_rig import EnterpriseTestBase, archive, free_port, ticks, wait_until
from known_station import config_archive, string_fields
import ipc_client as ipc
import split_suite

# The answers of a server that has nothing to say, so that the requests of every connection go through in turn.
QUIET_ANSWERS = ("--rule", "GETRIGHTS reply RIGHTS 0", "--rule", "GETCONFIG echo CONFIG 0",
                 "--rule", "GETINSTALL reply INSTALLLIST", "--rule", "GETMYSCHEDULE reply SCHEDULE")


def agent_status(agent):
    """The (state, substate) that the agent's local server reports to a daemon; None while it cannot be asked."""
    try:
        with ipc.Connection(agent.sections["Server"]["Address"]) as connection:
            reply = ipc.Reader(connection.exchange(ipc.agent_status(), 16))
    except (OSError, ipc.Closed):
        return None
    reply.int32()
    if reply.int32() != ipc.SUCCESS:
        return None
    return reply.int32(), reply.int32()


def silent_listener(test):
    """A port whose connections are accepted by the kernel and never answered: an attempt there stays under way."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    test.addCleanup(listener.close)
    return listener.getsockname()[1]


class ConnectorTest(EnterpriseTestBase):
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

    def test_pushed_expiration_is_kept_as_ticks_and_zero_as_no_expiry(self):
        server = self.server("--id", "station-1", "--password", "secret-1")
        agent = self.agent(server.port)
        self.known_station(agent)
        agent.start()
        server.wait_for(r"app 1 GETRIGHTS$")
        for pushed, stored in (("20991231235959000", 6623804159900000000), ("0", 0)):
            with self.subTest(pushed):
                server.control("push EXPIRATION " + pushed)
                self.assertTrue(wait_until(lambda: agent.has_item("expiration") and
                                           agent.item("expiration") == archive(stored)),
                                agent.item("expiration") if agent.has_item("expiration") else "no item")

    def test_server_configurations_skip_the_agents_own_application_and_an_odd_count_of_lines(self):
        server = self.server("--id", "station-1", "--password", "secret-1", *QUIET_ANSWERS)
        agent = self.agent(server.port)
        agent.write_amc("".join("application a%d id %d components c%d S%d endcomponents endapplication\n" % (i, i, i, i)
                                for i in (8, 9, 30)))
        self.known_station(agent)
        agent.start()
        # One request for application 30 from the client, one from the data holder for each declared application.
        server.wait_for(r"sent \d+ CONFIG 0 ", count=4)
        # Each answer is handled in turn on the connection, so the last one stored means every earlier one was done.
        answers = [(8, "CONFIG 0 8 A 1 a 2"), (30, "CONFIG 0 30 X 1"), (8, "CONFIG 0 8 B 1 C"),
                   (9, "CONFIG 0 9 Done 1")]
        for app, answer in answers:
            server.control("rule GETCONFIG reply " + answer)
            server.control("push CONFIGCHANGED %d" % app)
            server.wait_for(r"sent \d+ " + answer + "$")
        self.assertTrue(wait_until(lambda: agent.item("9.conf") == config_archive([("Done", "1")])), agent.log())
        self.assertEqual(agent.item("8.conf"), config_archive([("A", "2")]))
        self.assertFalse(agent.has_item("30.conf"))
        self.assertEqual(len(agent.log_lines("[Connector] Invalid number of strings int config.")), 1)
        self.assertEqual(agent.log_lines("[Connector] Failed to apply new config"), [])

    def test_refusals_show_in_the_status_that_daemons_are_given(self):
        past = datetime.datetime.utcnow() - datetime.timedelta(days=1)
        # (name, server arguments or None for a port that never answers, known station, stored expiry, status)
        cases = [("newbie rejected: connector status 9", ("--gotit", "goaway"), False, None, (4, 5)),
                 ("stored expiry passed: connector status 12", None, True, past, (4, 9))]
        runs = []
        for name, server_args, known, expiry, status in cases:
            port = self.server(*server_args).port if server_args else silent_listener(self)
            agent = self.agent(port)
            if known:
                self.known_station(agent)
            if expiry is not None:
                agent.put_item("expiration", archive(ticks(expiry)))
            agent.start()
            runs.append((name, agent, status))
        for name, agent, status in runs:
            with self.subTest(name):
                self.assertTrue(wait_until(lambda: agent_status(agent) == status),
                                "status %r; log:\n%s" % (agent_status(agent), agent.log()))


class ConnectorSlowTest(EnterpriseTestBase):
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


load_tests = split_suite.by_option("--slow", ConnectorSlowTest)

if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
