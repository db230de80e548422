#!/usr/bin/env python3
"""The real quelt-agent in enterprise mode, logged in at the fake central server with an update script running, whose
ServerHost is changed to a name that the system's name server never answers (tests/peers/silent_name_server.py; a
resolution then takes 10 s with the default resolver settings): SIGHUP, then SIGTERM, and the stop is still the
orderly one, within the time the issue allows. And a name that the name server denies is warned about at configure.
With --post, only the standalone agent whose statistics server's name is never answered: a stop during the post's
lookup is the orderly one, at once.

  slow_name_server_test.py <quelt-agent> <tests/peers dir> <common ini> [--post]

The name server takes the place of /etc/resolv.conf by a bind mount in a mount namespace of the suite's own, so that
nothing else on the machine meets it: that needs root and mount namespaces; without them the suite exits with 77,
which CTest counts as skipped. The post comes at the five-minute floor of the posting period, which the --post run
waits for.
"""

import os
import signal
import subprocess
import sys
import time
import unittest

from enterprise_rig import WAIT, EnterpriseTestBase, run_suite, wait_until
import ipc_client as ipc  # noqa: E402
import mount_namespace  # noqa: E402
import silent_name_server  # noqa: E402
import split_suite  # noqa: E402
import updater_test
from updater_test import UpdaterTestBase

# Before any thread exists: the replaced resolver configuration is seen by this suite's processes and no others.
PRIVATE_RESOLVER = mount_namespace.private_mounts()

SILENT_HOST = "hq.never-answers.test"
DENIED_HOST = "hq.denied.test"
# What the issue allows from SIGTERM to the end.
STOP_LIMIT = 15.0
# A stop cuts a statistics post's lookup at once; the orderly stop is well under a second.
POST_STOP_LIMIT = 3.0
# The first post comes at the five-minute floor of the posting period; only a hang outlasts the room beside it.
FIRST_POST_WAIT = 5 * 60 + 120


def running(pid):
    """False once the process has ended, reaped or not."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return False
    return state not in ("Z", "X")


class SilentNameServerCase(unittest.TestCase):
    """Cases beside the silent name server, whose agent's stop is asserted to be the orderly one."""

    def setUp(self):
        super().setUp()
        self.names = silent_name_server.SilentNameServer(silent=SILENT_HOST)
        self.addCleanup(self.names.close)

    def assert_orderly_stop(self, agent, sent, limit=STOP_LIMIT, script=None):
        try:
            status = agent.process.wait(max(0.0, sent + limit - time.monotonic()))
        except subprocess.TimeoutExpired:
            self.fail("the agent still runs %.0f s after SIGTERM; its log:\n%s" % (limit, agent.log()))
        log = agent.log()
        self.assertEqual(status, 0, log)
        self.assertEqual(agent.log_lines("did not return within"), [], "nothing was held:\n" + log)
        # The log manager starts before the log file is open: its start is the one not in the file.
        started = ["Log manager"] + [line.split("[Agent] Starting subsystem: ")[1]
                                     for line in agent.log_lines("[Agent] Starting subsystem: ")]
        stopped = [line.split("[Agent] Stopping subsystem: ")[1]
                   for line in agent.log_lines("[Agent] Stopping subsystem: ")]
        self.assertEqual(sorted(stopped), sorted(started), log)
        if script is not None:
            self.assertFalse(running(script), "the update script outlived the agent:\n" + log)
        self.assertFalse(os.path.exists(agent.sections["Agent"]["PidFile"]), log)
        self.assertFalse(os.path.exists(os.path.join(agent.dir, "ipc/.agent")), log)


@unittest.skipUnless(PRIVATE_RESOLVER, "replacing the resolver configuration needs root and mount namespaces")
class SlowNameServerTest(SilentNameServerCase, UpdaterTestBase):
    # Imported by the module's name only: a test class among this module's names would run here too.
    ANNOUNCED = updater_test.UpdateThroughTheServerTest.ANNOUNCED
    updating_agent = updater_test.UpdateThroughTheServerTest.updating_agent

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
                self.assert_orderly_stop(agent, time.monotonic(), script=script)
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
        self.assert_orderly_stop(agent, sent, script=script)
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


@unittest.skipUnless(PRIVATE_RESOLVER, "replacing the resolver configuration needs root and mount namespaces")
class StatisticsPostLookupTest(SilentNameServerCase, EnterpriseTestBase):
    def report_kept(self, agent):
        """One virus report that the agent keeps for its next post (an agent with nothing to post makes none). The
        thread that accepts a connection registers it beside the thread that serves it, and a report served before
        the registration is answered but dropped ("Failed to get virstat"): it goes again on the same connection."""
        report = ipc.virstat_ex([("/obj", 0, "", "Test.Virus", 1, 0)])
        with ipc.Connection(agent.sections["Server"]["Address"]) as c:
            agent.wait_log("[Client keeper] Client connected at socket ")
            for sent in range(1, 6):
                self.assertEqual(c.exchange(report, 4), ipc.int32(1))
                if len(agent.log_lines("Failed to get virstat")) < sent:
                    return
        self.fail("every report was dropped:\n" + agent.log())

    def test_a_stop_during_the_post_s_lookup_of_a_host_never_answered_is_the_orderly_one_at_once(self):
        # libcurl resolves on a thread of its own, which no stop can cut; the post's transfer ends on the stop, and
        # must not wait for that thread, which waits here as long as the system's resolver ever does.
        agent = self.agent(0, {
            "EnterpriseMode": {"UseEnterpriseMode": "no"},
            "StandaloneMode": {"StatisticsServer": "http://%s:8080/stat" % SILENT_HOST,
                               "StatisticsUpdatePeriod": "5", "UUID": "abc"}})
        agent.start(env=dict(os.environ, RES_OPTIONS="timeout:30 attempts:1"))
        self.assertTrue(wait_until(lambda: agent.output), "the agent did not start:\n" + agent.log())
        self.report_kept(agent)
        self.assertTrue(self.names.wait_asked(SILENT_HOST, sockets=1, timeout=FIRST_POST_WAIT),
                        "the post never looked its server up:\n" + agent.log())
        # Not a wait for a state: the timing, the post a second into its lookup.
        time.sleep(1.0)
        sent = time.monotonic()
        agent.signal(signal.SIGTERM)
        self.assert_orderly_stop(agent, sent, limit=POST_STOP_LIMIT)
        sys.stderr.write("ended %.2f s after SIGTERM\n" % (time.monotonic() - sent))
        self.assertEqual(len(agent.log_lines("[HTTP stat mgr] Post abandoned: the agent is stopping")), 1,
                         agent.log())


load_tests = split_suite.by_option("--post", StatisticsPostLookupTest)

if __name__ == "__main__":
    run_suite([sys.argv[0]])
