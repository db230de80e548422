#!/usr/bin/env python3
"""The real quelt-agent in enterprise mode with its central server at a unx/ address (the fake central server
listening at a unix path): it logs in there when the listening socket is root's or its own user's, and refuses, with
a line, a socket that another local user bound at that path, before anything is read or sent on it.

  unix_server_test.py <quelt-agent> <tests/peers dir> <common ini> [test names]
"""

import os
import shutil
import sys
import tempfile
import unittest

from enterprise_rig import AS_ROOT, NOBODY, EnterpriseTestBase

OTHER_USER = 12345
# The connector puts the port after the host, whatever its kind: the path ends in it.
PORT = 2193


@unittest.skipUnless(AS_ROOT, "needs root to run the server as other users")
class UnixServerTest(EnterpriseTestBase):
    def test_a_unx_server_is_taken_only_when_its_socket_is_roots_or_the_agents_users(self):
        cases = [
            # the server's user, whether the agent logs in there
            ("root", 0, True),
            ("the agent's user", NOBODY, True),
            ("another user", OTHER_USER, False),
        ]
        for name, user, taken in cases:
            with self.subTest(name):
                directory = tempfile.mkdtemp(prefix="unx-server-")
                self.addCleanup(shutil.rmtree, directory, True)
                os.chmod(directory, 0o1777)  # as /tmp: anyone may bind there first
                path = os.path.join(directory, "hq")
                server = self.server("--id", "station-1", "--password", "secret-1",
                                     listen="unix:%s:%d" % (path, PORT), user=user)
                os.chmod("%s:%d" % (path, PORT), 0o777)  # the agent runs as nobody
                agent = self.agent(PORT, {"EnterpriseMode": {"ServerHost": "unx/" + path}})
                self.known_station(agent)
                agent.start()
                refusals = "[Layer/Transport] unx/%s:%d: Refused as the central server" % (path, PORT)
                if taken:
                    server.wait_for(r"app 1 GETRIGHTS$")
                    self.assertEqual(agent.log_lines(refusals), [])
                else:
                    agent.wait_log("[Connector]: Connect error")
                    lines = agent.log_lines(refusals)
                    self.assertEqual(len(lines), 1, agent.log())
                    self.assertTrue(lines[0].endswith(": its socket is user %d's, neither root's nor the agent's own"
                                                      % OTHER_USER), lines[0])
                    self.assertEqual(server.connections(), [], server.text())
                agent.stop()
                server.stop()


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[4:], verbosity=2)
