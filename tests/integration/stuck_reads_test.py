#!/usr/bin/env python3
"""SIGTERM ends the real quelt-agent in bounded time whatever its bases check reads: a FIFO at the engine path, a FIFO
among the base files, and the engine on a file system that never answers a read (tests/peers/hung_fs.py, as a hung
network mount), each stopped by SIGTERM and by SIGHUP then SIGTERM; and whatever a reload reads: a FIFO in the place
of the configuration, of a metaconfiguration file or of the server's public key, SIGHUP then SIGTERM, and the
server's public key on the hung file system, SIGHUP then SIGTERM while the reload reads it.

  stuck_reads_test.py <quelt-agent> <tests/peers dir> <common ini>

The hung file system needs root and /dev/fuse; the suite then runs in a mount namespace of its own, so that nothing
else on the machine meets the mount. Without them that case is skipped.
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from enterprise_rig import AS_ROOT, NOBODY, WAIT, wait_until
import hung_fs  # noqa: E402
from updater_test import HUNG_FS, UpdaterTestBase
# What the issue allows from SIGTERM to the end, reload included.
STOP_LIMIT = 15.0
STOPS = ("SIGTERM", "SIGHUP then SIGTERM")


class StuckReadsTest(UpdaterTestBase):
    def started_agent(self, arrange):
        server = self.answering_server()
        agent = self.engine_agent(server.port)
        arrange(agent)
        agent.start(env=agent.env)
        return agent

    @staticmethod
    def make_fifo(agent, path):
        os.mkfifo(path, 0o644)
        if AS_ROOT:
            os.chown(path, NOBODY, NOBODY)

    @staticmethod
    def send_stop(agent, stop):
        """Sends the stop; returns when SIGTERM went out."""
        if stop == "SIGHUP then SIGTERM":
            agent.signal(signal.SIGHUP)
            agent.wait_log("[Agent] SIGHUP received")
        agent.signal(signal.SIGTERM)
        return time.monotonic()

    def assert_ends_in_time(self, agent, sent):
        try:
            status = agent.process.wait(max(0.0, sent + STOP_LIMIT - time.monotonic()))
        except subprocess.TimeoutExpired:
            self.fail("the agent still runs %.0f s after SIGTERM; its log:\n%s" % (STOP_LIMIT, agent.log()))
        self.assertEqual(status, 0, agent.log())
        self.assertEqual(agent.log_lines("did not return within"), [], "no worker was held")

    def test_a_fifo_in_the_place_of_a_bases_file_holds_no_worker(self):
        def engine_fifo(agent):
            os.remove(agent.engine)
            self.make_fifo(agent, agent.engine)

        def base_fifo(agent):
            self.make_fifo(agent, os.path.join(agent.bases, "fifo.vdb"))

        # (case, arrangement, the line that shows the check went past the FIFO)
        cases = [("a FIFO at the engine path", engine_fifo,
                  lambda agent: "[Bases mgr] Failed to check engine version: %s is not a regular file" % agent.engine),
                 ("a FIFO among the base files", base_fifo,
                  lambda agent: 'Found virus base "%s/queltase.vdb"' % agent.bases)]
        for name, arrange, past_the_fifo in cases:
            for stop in STOPS:
                with self.subTest(name, stop=stop):
                    agent = self.started_agent(arrange)
                    agent.wait_log("[Bases mgr] Verifying virus bases")
                    # Not asserted yet: a check held by the FIFO must show as an agent that does not stop.
                    wait_until(lambda: agent.log_lines(past_the_fifo(agent)))
                    sent = self.send_stop(agent, stop)
                    self.assert_ends_in_time(agent, sent)
                    self.assertTrue(agent.log_lines(past_the_fifo(agent)), agent.log())

    def test_a_fifo_in_the_place_of_a_file_read_by_the_reload_holds_no_worker(self):
        # (what is replaced by a FIFO, the line that shows the reload went past it)
        cases = [("agent.conf", lambda agent: "[Agent] Cannot re-read the configuration, the old one stays in force: "
                                              "Failed to read file %s/agent.conf" % agent.dir),
                 ("amc/suite.amc", lambda agent: "[Metaconfig data] Reload failed, the previous tables stay in force: "
                                                 "Failed to read file %s/amc/suite.amc" % agent.dir),
                 ("server.pub", lambda agent: 'Failed to load public key (%s): cannot open file "%s": not a regular '
                                              'file' % (agent.key, agent.key))]
        for name, past_the_fifo in cases:
            with self.subTest(name):
                agent = self.started_agent(lambda agent: None)
                agent.wait_log("[Bases mgr] Verifying virus bases")
                path = os.path.join(agent.dir, name)
                os.remove(path)
                self.make_fifo(agent, path)
                agent.signal(signal.SIGHUP)
                agent.wait_log("[Agent] SIGHUP received")
                # Not asserted yet: a reload held by the FIFO must show as an agent that does not stop.
                wait_until(lambda: agent.log_lines(past_the_fifo(agent)))
                agent.signal(signal.SIGTERM)
                self.assert_ends_in_time(agent, time.monotonic())
                self.assertTrue(agent.log_lines(past_the_fifo(agent)), agent.log())

    @unittest.skipUnless(HUNG_FS, "needs root, /dev/fuse and mount namespaces")
    def test_a_worker_held_by_a_hung_file_system_is_named_and_the_process_ends_around_it(self):
        for stop in STOPS:
            with self.subTest(stop=stop):
                mount_point = tempfile.mkdtemp(prefix="hung-")
                os.chmod(mount_point, 0o755)
                fs = hung_fs.HungFs(mount_point, "engine.dll")
                try:
                    self.held_agent_ends(fs, mount_point + "/engine.dll", stop)
                finally:
                    fs.close()
                    shutil.rmtree(mount_point, ignore_errors=True)

    @unittest.skipUnless(HUNG_FS, "needs root, /dev/fuse and mount namespaces")
    def test_a_stop_during_a_reload_held_by_a_hung_file_system_ends_the_process(self):
        mount_point = tempfile.mkdtemp(prefix="hung-")
        os.chmod(mount_point, 0o755)
        fs = hung_fs.HungFs(mount_point, "server.pub")
        try:
            agent = self.started_agent(lambda agent: None)
            agent.wait_log("[Bases mgr] Verifying virus bases")
            agent.sections["EnterpriseMode"]["PublicKeyFile"] = mount_point + "/server.pub"
            agent.write_config()
            agent.signal(signal.SIGHUP)
            self.assertTrue(fs.wait_read(WAIT), "the reload read no key:\n" + agent.log())
            agent.signal(signal.SIGTERM)
            sent = time.monotonic()
            pattern = (r"\[Agent\] worker-\d did not return within 8 s of the stop from its reconfigure; the process "
                       r"ends without it")
            ended = wait_until(lambda: re.search(pattern, agent.log()), max(0.0, sent + STOP_LIMIT - time.monotonic()))
            self.assertTrue(ended, "no end %.0f s after SIGTERM; the log:\n%s" % (STOP_LIMIT, agent.log()))
            # The stop never ran beside the reconfigure.
            self.assertEqual(agent.log_lines("[Agent] Stopping subsystem"), [], agent.log())
            fs.release()
            self.assertEqual(agent.process.wait(WAIT), 0, agent.log())
        finally:
            fs.close()
            shutil.rmtree(mount_point, ignore_errors=True)

    def held_agent_ends(self, fs, engine, stop):
        def hung_engine(agent):
            agent.engine = engine
            self.write_common_ini(agent.lock_file, agent.bases, engine)

        agent = self.started_agent(hung_engine)
        self.assertTrue(fs.wait_read(WAIT), "nothing read the engine:\n" + agent.log())
        sent = self.send_stop(agent, stop)
        # The held read is never answered while the process ends: a thread waiting on it keeps the process from
        # being reaped, so the end is what the agent logs before the test lets the read go.
        pattern = r"\[Agent\] worker-\d(, worker-\d)* did not return within 8 s of the stop; the process ends"
        ended = wait_until(lambda: re.search(pattern, agent.log()), max(0.0, sent + STOP_LIMIT - time.monotonic()))
        self.assertTrue(ended, "no end %.0f s after SIGTERM; the log:\n%s" % (STOP_LIMIT, agent.log()))
        if stop == "SIGHUP then SIGTERM":
            self.assertRegex(agent.log(), r"\[Agent\] worker-\d(, worker-\d)* did not return within 3 s of the "
                                          r"reload; the reload is given up, the old configuration stays in force")
        # Every subsystem stopped before the end: what they keep is written.
        self.assertTrue(agent.log_lines("[Agent] Stopping subsystem: Log manager"), agent.log())
        fs.release()
        self.assertEqual(agent.process.wait(WAIT), 0, agent.log())


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]])
