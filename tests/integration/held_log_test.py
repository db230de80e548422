#!/usr/bin/env python3
"""A log write that its disk holds keeps no stop of the real quelt-agent from ending: the agent's log file sits on a
file system (tests/peers/held_line_fs.py) that holds the write of one line, and every later write of the file behind
it, as a stuck disk does. Whatever line is held (the reload's, the server's pause or resume, the stop's first), a
SIGTERM ends the process within the bound of a stop that cannot begin, as it does when the reload's first line is
held.

  held_log_test.py <quelt-agent> <tests/peers dir> <common ini>

The file system needs root, /dev/fuse and mount namespaces; without them the suite exits with 77, which CTest counts
as skipped.
"""

import os
import signal
import sys
import time
import unittest

from enterprise_rig import WAIT, AgentDir, free_port, run_suite, wait_until
import held_line_fs  # noqa: E402
from stuck_reads_test import thread_states, thread_waits
from updater_test import HUNG_FS

# From SIGTERM to the end of the process when the stop cannot begin: the watch's 8 s for the io threads, the forced
# end's 3 s for its tidy steps, and room for a loaded machine.
HELD_LOG_STOP_LIMIT = 15.0


def exited_around_held_threads(pid):
    """Whether the process has exited as far as the kernel lets it: every thread left, the main one too, is a zombie
    or waits uninterruptibly with the exit's SIGKILL pending, as a thread whose write a file system holds does. A
    thread that merely waits behind the held write has no SIGKILL pending until the process exits."""
    for tid, state in thread_states(pid).items():
        if state == "Z":
            continue
        if state != "D" or not sigkill_pending(pid, tid):
            return False
    return True


def sigkill_pending(pid, tid):
    try:
        with open("/proc/%d/task/%d/status" % (pid, tid)) as f:
            pending = next(int(line.split()[1], 16) for line in f if line.startswith("SigPnd:"))
    except (FileNotFoundError, ProcessLookupError):
        return True
    return bool(pending & (1 << (signal.SIGKILL - 1)))


class HeldLogTest(unittest.TestCase):
    def setUp(self):
        self.agents = []

    def tearDown(self):
        for agent in self.agents:
            agent.cleanup()

    def standalone_agent(self):
        agent = AgentDir(free_port(), {"EnterpriseMode": {"UseEnterpriseMode": "no"}})
        self.agents.append(agent)
        agent.write(agent.log_path, b"")
        return agent

    @unittest.skipUnless(HUNG_FS, "needs root, /dev/fuse and mount namespaces")
    def test_a_held_log_write_keeps_no_stop_from_ending(self):
        # (the line whose write is held, whether a SIGHUP comes before the SIGTERM)
        cases = [("[Agent] SIGHUP received", True),
                 ("[Server] Server session paused", True),
                 ("[Server] Server session resumed", True),
                 ("[Agent] Got SIGTERM, will terminate.", False)]
        for line, reloads in cases:
            with self.subTest(line):
                self.check_stop_beside_a_held_line(line, reloads)

    def check_stop_beside_a_held_line(self, line, reloads):
        agent = self.standalone_agent()
        with held_line_fs.HeldLineFs(agent.log_path, line.encode()) as fs:
            agent.start()
            socket_path = agent.sections["Server"]["Address"][len("local:"):]
            self.assertTrue(wait_until(lambda: os.path.exists(socket_path)),
                            "the local server never listened:\n" + fs.text())
            pid = agent.process.pid
            if reloads:
                agent.signal(signal.SIGHUP)
                self.assertTrue(fs.wait_held(WAIT), "the line was never written:\n" + fs.text())
                agent.signal(signal.SIGTERM)
            else:
                agent.signal(signal.SIGTERM)
                self.assertTrue(fs.wait_held(WAIT), "the line was never written:\n" + fs.text())
            sent = time.monotonic()

            ended_in_time = wait_until(lambda: exited_around_held_threads(pid), HELD_LOG_STOP_LIMIT)
            sys.stderr.write("%s: threads left %.2f s after SIGTERM: %s\n"
                             % (line, time.monotonic() - sent, thread_states(pid)))
            self.assertTrue(ended_in_time, "still running %.0f s after SIGTERM, threads %s waiting in %s; the log:\n%s"
                            % (HELD_LOG_STOP_LIMIT, thread_states(pid), thread_waits(pid), fs.text()))
            fs.release()
            self.assertEqual(agent.process.wait(WAIT), 0, fs.text())


if __name__ == "__main__":
    run_suite([sys.argv[0]])
