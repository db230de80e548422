#!/usr/bin/env python3
"""The real quelt-agent against local users that pass it a descriptor whose last close waits (tests/peers/
passing_user.py: a loopback TCP socket lingering for an hour on a peer that never reads), at each place where an
agent thread would drop it: a connection the user closes, the connection past the user's limit that the server
refuses, a request's read on each serving thread, and the agent's own connection to the user's notice socket, let go
when the user's connection to the agent closes. In each, root's status requests are answered throughout the user's
hold, and SIGTERM during it stops the agent in order. The users run through setpriv, so the suite needs root
(otherwise every case is skipped and it exits with 77).

  passed_descriptors_test.py <quelt-agent> <tests/peers dir>
"""

import os
import select
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import local_services_test as services  # noqa: E402  (takes the same arguments)

ipc = services.ipc
USER = 12345
OTHER_USER = 12346
# When root asks for the status, in seconds after the users have passed their descriptors, and how long an answer
# may take: a served request takes milliseconds; the bound leaves room for a loaded machine.
STATUS_TRIALS = (0.0, 2.0, 5.0)
STATUS_BOUND = 3.0
# What the agent's stop may take from SIGTERM to its exit.
STOP_BOUND = 12.0
# How long a user may take to build its lingering socket and pass it.
PASS_WAIT = 20.0
SO_PASSRIGHTS = 83


def kernel_refuses_passed_descriptors():
    probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        probe.setsockopt(socket.SOL_SOCKET, SO_PASSRIGHTS, 0)
        return True
    except OSError:
        return False
    finally:
        probe.close()


@unittest.skipUnless(os.geteuid() == 0, "needs root to run peers as other users")
class PassedDescriptors(unittest.TestCase):
    def setUp(self):
        self.agent = services.agent_for_local_users(self)
        self.scripts = services.peer_scripts(self.addCleanup, "passing_user.py")
        self.address = "unix:" + self.agent.address

    def user_dir(self, uid):
        """A directory, removed after the test, where the user may make its notice socket."""
        path = tempfile.mkdtemp(prefix="passing-user-", dir=self.agent.dir)
        os.chown(path, uid, uid)
        os.chmod(path, 0o755)
        return path

    def peer(self, uid, *args):
        return services.peer_as_user(self.addCleanup, uid, self.scripts, "passing_user.py", *args)

    def outcome(self, process):
        """What the user printed once its descriptor went, or was refused."""
        if not select.select([process.stdout], [], [], PASS_WAIT)[0]:
            self.fail("the user did not pass its descriptor in %.0f s" % PASS_WAIT)
        line = process.stdout.readline().strip()
        if not line:
            self.fail("the user ended: " + process.stderr.read())
        return line

    def status_seconds(self):
        """Seconds root's status request took, or the reason it failed."""
        start = time.monotonic()
        try:
            with ipc.connection_with_room(self.address, timeout=STATUS_BOUND) as connection:
                reply = connection.exchange(ipc.agent_status(), 16)
        except (OSError, ipc.Closed) as error:
            return "failed after %.1f s: %r" % (time.monotonic() - start, error)
        if reply[:8] != ipc.header(ipc.SUCCESS):
            return "answered %r" % (reply,)
        return time.monotonic() - start

    def pid_file(self):
        return os.path.join(self.agent.dir, "run/quelt-agent.pid")

    def assert_served_and_stopped_in_order(self, users):
        """Root's status answered at each trial after the users passed their descriptors, then the orderly stop."""
        outcomes = [self.outcome(user) for user in users]
        passed_at = time.monotonic()
        times = []
        for trial in STATUS_TRIALS:
            time.sleep(max(0.0, passed_at + trial - time.monotonic()))
            times.append(self.status_seconds())
        sent = time.monotonic()
        self.agent.process.send_signal(signal.SIGTERM)
        try:
            code = self.agent.process.wait(STOP_BOUND)
        except subprocess.TimeoutExpired:
            code = "still running"
        stopped_after = time.monotonic() - sent
        slow = [t for t in times if isinstance(t, str) or t > STATUS_BOUND]
        self.assertEqual([], slow, "root's status at %s s took %s; the stop: %s %.1f s after SIGTERM"
                         % (STATUS_TRIALS, times, code, stopped_after))
        self.assertEqual(0, code, "%.1f s after SIGTERM" % stopped_after)
        self.assertFalse(os.path.exists(self.pid_file()), "the pid file is left")
        # Where the kernel lets a socket refuse passed descriptors, the agent's refuse them.
        expected = "refused EPERM" if kernel_refuses_passed_descriptors() else "passed"
        self.assertEqual([expected] * len(outcomes), outcomes)

    def test_a_connection_the_user_closes(self):
        self.assert_served_and_stopped_in_order([self.peer(USER, "closed", self.address)])

    def test_the_connection_past_the_users_limit(self):
        self.assert_served_and_stopped_in_order(
            [self.peer(USER, "refused", self.address, str(services.CONNECTIONS_PER_USER))])

    def test_a_request_on_each_serving_thread(self):
        self.assert_served_and_stopped_in_order([self.peer(uid, "request", self.address) for uid in (USER, OTHER_USER)])

    def test_the_agents_connection_to_the_users_notice_socket(self):
        path = os.path.join(self.user_dir(USER), "notices")
        self.assert_served_and_stopped_in_order([self.peer(USER, "notice", self.address, path)])

if __name__ == "__main__":
    services.run_suite([sys.argv[0]])
