#!/usr/bin/env python3
"""The real quelt-agent in enterprise mode finding the fake central server by discovery on 127.0.0.1 (the server
host given as "udp/127.0.0.1"), while a burst of "not a server" datagrams from hundreds of ports comes ahead of every
answer of the server.

  discovery_junk_test.py <quelt-agent> <tests/peers dir> <common ini>
"""

import sys
import unittest

from enterprise_rig import EnterpriseTestBase


class DiscoveryJunkTest(EnterpriseTestBase):
    def test_junk_from_more_ports_than_the_explorer_remembers_does_not_hide_the_server(self):
        server = self.server("--id", "station-1", "--password", "secret-1", "--discovery-junk", "300")
        agent = self.agent(server.port, {"EnterpriseMode": {"ServerHost": "udp/127.0.0.1"}})
        self.known_station(agent)
        agent.start()
        server.wait_for(r"discovery 127\.0\.0\.1:")
        # Three requests three seconds apart, then the connection to the first server found.
        server.wait_for(r"app 1 GETRIGHTS$", timeout=60)
        self.assertEqual(agent.log_lines("Will reconnect in"), [], agent.log())


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
