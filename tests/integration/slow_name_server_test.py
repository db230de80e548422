#!/usr/bin/env python3
"""The real quelt-agent in enterprise mode, logged in at the fake central server with an update script running, whose
ServerHost is changed to a name that the system's name server never answers (tests/peers/silent_name_server.py; a
resolution then takes 10 s with the default resolver settings): SIGHUP, then SIGTERM, and the stop is still the
orderly one, within the time the issue allows. And a name that the name server denies is warned about at configure.

  slow_name_server_test.py <quelt-agent> <tests/peers dir> <common ini>

The name server takes the place of /etc/resolv.conf by a bind mount in a mount namespace of the suite's own, so that
nothing else on the machine meets it: that needs root and mount namespaces; without them the suite exits with 77,
which CTest counts as skipped.
"""

import os
import signal
import subprocess
import sys
import time
import unittest

from enterprise_rig import WAIT, run_suite
import mount_namespace  # noqa: E402
import silent_name_server  # noqa: E402
import updater_test
from updater_test import UpdaterTestBase

# Before any thread exists: the replaced resolver configuration is seen by this suite's processes and no others.
PRIVATE_RESOLVER = mount_namespace.private_mounts()

SILENT_HOST = "hq.never-answers.test"
DENIED_HOST = "hq.denied.test"
# What the issue allows from SIGTERM to the end.
STOP_LIMIT = 15.0


def running(pid):
    """False once the process has ended, reaped or not."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return False
    return state not in ("Z", "X")


@unittest.skipUnless(PRIVATE_RESOLVER, "replacing the resolver configuration needs root and mount namespaces")
class SlowNameServerTest(UpdaterTestBase):
    # Imported by the module's name only: a test class among this module's names would run here too.
    ANNOUNCED = updater_test.UpdateThroughTheServerTest.ANNOUNCED
    updating_agent = updater_test.UpdateThroughTheServerTest.updating_agent

    def setUp(self):
        super().setUp()
        self.names = silent_name_server.SilentNameServer(silent=SILENT_HOST)
        self.addCleanup(self.names.close)

    def agent_with_a_running_update_script(self):
        """A logged-in agent whose update script has answered and waits for the go-ahead that never comes."""
        server = self.answering_server()
        agent = self.updating_agent(server, b"a.vdb\n\n")
        server.wait_for(r"app 1 ARQ_UPDATE T\d+ 10-qltbases$")
        pid_file = os.path.join(agent.script_dir, "pid")
        self.assertTrue(os.path.exists(pid_file), agent.log())
        with open(pid_file) as f:
            script = int(f.read())
        self.assertTrue(running(script), agent.log())
        self.addCleanup(self.end_if_running, script)
        return agent, script

    @staticmethod
    def end_if_running(pid):
        if running(pid):
            os.kill(pid, signal.SIGKILL)

    def assert_orderly_stop(self, agent, script, sent):
        try:
            status = agent.process.wait(max(0.0, sent + STOP_LIMIT - time.monotonic()))
        except subprocess.TimeoutExpired:
            self.fail("the agent still runs %.0f s after SIGTERM; its log:\n%s" % (STOP_LIMIT, agent.log()))
        log = agent.log()
        self.assertEqual(status, 0, log)
        self.assertEqual(agent.log_lines("did not return within"), [], "nothing was held:\n" + log)
        # The log manager starts before the log file is open: its start is the one not in the file.
        started = ["Log manager"] + [line.split("[Agent] Starting subsystem: ")[1]
                                     for line in agent.log_lines("[Agent] Starting subsystem: ")]
        stopped = [line.split("[Agent] Stopping subsystem: ")[1]
                   for line in agent.log_lines("[Agent] Stopping subsystem: ")]
        self.assertEqual(sorted(stopped), sorted(started), log)
        self.assertFalse(running(script), "the update script outlived the agent:\n" + log)
        self.assertFalse(os.path.exists(agent.sections["Agent"]["PidFile"]), log)
        self.assertFalse(os.path.exists(os.path.join(agent.dir, "ipc/.agent")), log)

    def test_a_stop_after_a_reload_to_a_host_never_answered_is_the_orderly_one(self):
        # (when SIGTERM follows the SIGHUP, the lookups of the new host under way by then: the reload's check and
        # the attempt's own resolution each ask from a socket of their own, the check first)
        cases = [("while the reload's check resolves the new host", 1),
                 ("while the connect attempt resolves the new host", 2)]
        for name, lookups in cases:
            with self.subTest(name):
                self.names.forget()
                agent, script = self.agent_with_a_running_update_script()
                agent.sections["EnterpriseMode"]["ServerHost"] = SILENT_HOST
                agent.write_config()
                agent.signal(signal.SIGHUP)
                self.assertTrue(self.names.wait_asked(SILENT_HOST, sockets=lookups, timeout=WAIT),
                                "the new host was not looked up %d times:\n%s" % (lookups, agent.log()))
                agent.signal(signal.SIGTERM)
                self.assert_orderly_stop(agent, script, time.monotonic())
                agent.cleanup()

    def test_a_stop_after_a_reload_to_a_local_address_never_answered_is_the_orderly_one(self):
        # The local server resolves its "inet:" addresses at every configure; at a reload, whose reconfigure holds
        # every io thread, it waits for the name server within a bound, or until a stop, and then keeps listening
        # where it did.
        agent, script = self.agent_with_a_running_update_script()
        local = agent.sections["Server"]["Address"]
        address = "18123@" + SILENT_HOST
        agent.sections["Server"]["Address"] = "%s, inet:%s" % (local, address)
        agent.write_config()
        agent.signal(signal.SIGHUP)
        self.assertTrue(self.names.wait_asked(SILENT_HOST, sockets=1, timeout=WAIT),
                        "the new address was not looked up:\n" + agent.log())
        sent = time.monotonic()
        agent.signal(signal.SIGTERM)
        self.assert_orderly_stop(agent, script, sent)
        sys.stderr.write("ended %.2f s after SIGTERM\n" % (time.monotonic() - sent))
        # The stop ended the reconfigure's wait for the name server at once.
        kept = agent.log_lines("[Server] Cannot resolve address <%s>: the lookup was given up for the stop; "
                               "the server goes on listening on its previous addresses" % address)
        self.assertEqual(len(kept), 1, agent.log())

    def test_a_stop_during_a_start_slowed_by_the_name_server_waits_for_the_start(self):
        # The local server resolves an "inet:" address at start; a slow name server makes the start slow, not stuck,
        # and a stop asked for meanwhile follows it as the orderly one.
        server = self.answering_server()
        agent = self.engine_agent(server.port)
        agent.sections["Server"]["Address"] = "inet:4999@" + SILENT_HOST
        agent.start(env=agent.env)
        agent.wait_log("[Agent] Starting subsystem: Server")
        self.assertTrue(self.names.wait_asked(SILENT_HOST, sockets=1, timeout=WAIT),
                        "the start resolved nothing:\n" + agent.log())
        agent.signal(signal.SIGTERM)
        status = agent.process.wait(WAIT + STOP_LIMIT)
        log = agent.log()
        self.assertEqual(agent.log_lines("did not return within"), [], "the slow start was cut:\n" + log)
        self.assertEqual(status, 1, log)
        self.assertTrue(agent.log_lines("[Agent] Failed to start subsystem Server: Cannot resolve address"), log)
        self.assertTrue(agent.log_lines("[Agent] Stopping subsystem: Log manager"), log)
        self.assertFalse(os.path.exists(agent.sections["Agent"]["PidFile"]), log)

    def test_a_host_the_name_server_denies_is_warned_about_and_the_agent_goes_on(self):
        server = self.answering_server()
        agent = self.engine_agent(server.port)
        agent.sections["EnterpriseMode"]["ServerHost"] = DENIED_HOST
        agent.start(env=agent.env)
        address = "%s:%d" % (DENIED_HOST, server.port)
        agent.wait_log("Cannot resolve address <%s>: " % address)
        warnings = agent.log_lines("Cannot resolve address <%s>: " % address)
        self.assertEqual(len(warnings), 1, agent.log())
        self.assertTrue(warnings[0].endswith("Cannot resolve address <%s>: Host not found (authoritative)" % address),
                        warnings[0])
        agent.wait_log("[Connector]: Connect error: ")
        self.assertIsNone(agent.process.poll(), agent.log())


if __name__ == "__main__":
    run_suite([sys.argv[0]])
