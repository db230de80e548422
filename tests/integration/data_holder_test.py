#!/usr/bin/env python3
"""The data holder of the real quelt-agent in enterprise mode against the fake central server
(tests/peers/fake_server.py) on 127.0.0.1: configurations and rights the server sends reach the cache and the local
daemons, every connection asks for every declared application, and an agent started while the server is away serves
what the cache holds.

  data_holder_test.py <quelt-agent> <tests/peers dir> <common ini>

Under root the agent runs as "nobody" (setpriv): the cache refuses to create items as root.
"""

import re
import sys
import time
import unittest

from enterprise_rig import EnterpriseTestBase, archive, free_port, wait_until
from known_station import config_archive
import ipc_client as ipc

# Two declared applications of one component each; a component owns the parameters of its section.
SUITE_AMC = ("application daemon id 7 components daemon Main endcomponents endapplication\n"
             "application mail id 8 components mail Mail endcomponents endapplication\n")

# Every request of a connection answered with nothing in particular, so that the next one goes out.
QUIET_ANSWERS = ("--rule", "GETRIGHTS reply RIGHTS 0", "--rule", "GETCONFIG echo CONFIG 0",
                 "--rule", "GETINSTALL reply INSTALLLIST", "--rule", "GETMYSCHEDULE reply SCHEDULE")


def read_text(connection):
    length = ipc.Reader(connection.read(4)).int32()
    return connection.read(length).decode()


def config_request(agent, app, component):
    """A daemon's request for its whole configuration: (code, {name: value}); None while the agent cannot be asked."""
    try:
        with ipc.Connection(agent.sections["Server"]["Address"]) as connection:
            connection.send(ipc.config(app, component, 0))
            reader = ipc.Reader(connection.read(8))
            reader.int32()
            code = reader.int32()
            values = {}
            if code == ipc.SUCCESS:
                for _ in range(ipc.Reader(connection.read(4)).int32()):
                    name = read_text(connection)
                    values[name] = read_text(connection)
            return code, values
    except (OSError, ipc.Closed):
        return None


def getconfig_apps(server, connection):
    return sorted(int(line.split(" ")[3]) for _, line in server.matching(r"app %d GETCONFIG " % connection))


class DataHolderTest(EnterpriseTestBase):
    def connected_agent(self, *server_args):
        server = self.server("--id", "station-1", "--password", "secret-1", *server_args)
        agent = self.agent(server.port)
        agent.write_amc(SUITE_AMC)
        self.known_station(agent)
        agent.start()
        return server, agent

    def test_config_changed_brings_getconfig_and_the_answer_is_cached_and_served_within_two_seconds(self):
        server, agent = self.connected_agent(*QUIET_ANSWERS)
        # The requests of the connection answered, so that the new rule answers only the one the notice brings.
        for app in (7, 8, 30):
            server.wait_for(r"sent \d+ CONFIG 0 %d$" % app)
        answer = "CONFIG 0 7 Main/Level 3 Other/Mode fast"
        server.control("rule GETCONFIG reply " + answer)
        server.control("push CONFIGCHANGED 7")
        server.wait_for(r"app 1 GETCONFIG 7$", count=2)
        sent = server.wait_for(r"sent \d+ " + re.escape(answer) + "$")[0]
        expected = config_archive([("Main/Level", "3"), ("Other/Mode", "fast")])
        self.assertTrue(wait_until(lambda: agent.item("7.conf") == expected, timeout=10), agent.item("7.conf"))
        self.assertLess(time.monotonic() - sent, 2.0)
        # The component is given the parameters of its own section only.
        self.assertEqual(config_request(agent, 7, "daemon"), (ipc.SUCCESS, {"Main/Level": "3"}))

    def test_rights_are_cached_in_ascending_id_order(self):
        # (answer to GETRIGHTS, the "rights" item's archive); each differs from the one before it.
        cases = [("RIGHTS 2 1 5 2 7", "0 0 0 0 2 0 0 0 1 5 2 7"),
                 ("RIGHTS 3 9 1 3 0 4 2", "0 0 0 0 3 0 0 0 3 0 4 2 9 1"),
                 ("RIGHTS 0", "0 0 0 0 0 0")]
        server, agent = self.connected_agent("--rule", "GETRIGHTS reply " + cases[0][0], *QUIET_ANSWERS[2:])
        for index, (answer, stored) in enumerate(cases):
            with self.subTest(answer):
                if index > 0:
                    server.control("rule GETRIGHTS reply " + answer)
                    server.control("push RIGHTSCHANGED")
                server.wait_for(r"sent \d+ " + answer + "$")
                expected = archive(stored)
                self.assertTrue(wait_until(lambda: agent.has_item("rights") and agent.item("rights") == expected),
                                agent.item("rights") if agent.has_item("rights") else "no item")

    def test_every_connection_asks_for_the_configuration_of_every_declared_application(self):
        server, agent = self.connected_agent(*QUIET_ANSWERS)
        # Requests held back behind an awaited reply do not leave in the order they were made.
        for connection in (1, 2):
            for app in (7, 8):
                server.wait_for(r"app %d GETCONFIG %d$" % (connection, app))
            if connection == 1:
                server.control("drop")
        # Application 30 is the agent's own, which the client asks for at every connection.
        for connection in (1, 2):
            with self.subTest(connection=connection):
                self.assertEqual(getconfig_apps(server, connection), [7, 8, 30])

    def test_started_while_the_server_is_away_it_serves_the_cached_configuration_and_rights(self):
        agent = self.agent(free_port())
        agent.write_amc(SUITE_AMC)
        self.known_station(agent)
        agent.put_item("rights", archive("0 0 0 0 2 0 0 0 1 5 2 0"))
        agent.put_item("8.conf", config_archive([("Mail/Size", "10"), ("Other/Mode", "fast")]))
        agent.start()
        agent.wait_log("[Data holder] Will try to read data from cache.")
        self.assertTrue(wait_until(lambda: config_request(agent, 8, "mail") == (ipc.SUCCESS, {"Mail/Size": "10"})),
                        "%r; log:\n%s" % (config_request(agent, 8, "mail"), agent.log()))
        # Application 7 has no cached item: its daemon is refused, and the agent says what it lacks.
        self.assertEqual(config_request(agent, 7, "daemon"), (ipc.FAILURE, {}))
        agent.wait_log("[Status monitor] Cannot load config for app 7 from cache: ")
        with ipc.Connection(agent.sections["Server"]["Address"]) as connection:
            # A right the server never named is left out of the answer.
            expected = ipc.rights_reply(ipc.SUCCESS, {1: True, 2: False})
            self.assertEqual(connection.exchange(ipc.rights(8, "mail", 0, [1, 2, 3]), len(expected)), expected)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
