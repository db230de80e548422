#!/usr/bin/env python3
"""The real quelt-agent against local users that pass it a descriptor whose last close waits (tests/peers/
passing_user.py: a loopback TCP socket lingering for an hour on a peer that never reads), at each place where an
agent thread would drop it: a connection the user closes, the connection past the user's limit that the server
refuses, a request's read on each serving thread, and the agent's own connection to the user's notice socket, let go
when the user's connection to the agent closes; and the same with the byte that carries it sent out of band, which a
read of a unix socket not taking such bytes in line passes over and drops, on a pooled connection, inside a request,
and in the queue of a unix socket passed to the agent, or of a connection pending on a listener passed to it, which
its closer drains. In each, root's status requests are answered throughout the user's hold, the user's own close of
its copy does not wait (the agent's reference went with a reset, or is the last), and SIGTERM during it stops the
agent in order. The users run through setpriv, so the suite
needs root (otherwise every case is skipped and it exits with 77).

Registered twice: as the kernel is, and with QUELT_AGENT_PRELOAD naming the module that makes the agent see a kernel
without SO_PASSRIGHTS (local_services_test.py), where every descriptor reaches the agent.

  passed_descriptors_test.py <quelt-agent> <tests/peers dir>
"""

import os
import select
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import local_services_test as services  # noqa: E402  (takes the same arguments)
import passing_user  # noqa: E402  (tests/peers, on the path through local_services_test)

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


@unittest.skipUnless(os.geteuid() == 0, "needs root to run peers as other users")
class PassedDescriptors(unittest.TestCase):
    def setUp(self):
        if self._testMethodName.startswith("test_out_of_band") and services.agent_refuses_passed_descriptors():
            self.skipTest("the agent's sockets refuse passed descriptors, on a byte out of band as on any other")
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

    def outcome(self, process, wait=PASS_WAIT):
        """The next line the user printed (once its descriptor went, or was refused, and what came of it), or None
        when it printed nothing within wait. Read a byte at a time: a buffered read could take the next line along,
        where select no longer sees it."""
        end = time.monotonic() + wait
        line = b""
        while not line.endswith(b"\n"):
            if not select.select([process.stdout], [], [], max(0.0, end - time.monotonic()))[0]:
                return None
            byte = os.read(process.stdout.fileno(), 1)
            if not byte:
                self.fail("the user ended: " + process.stderr.read())
            line += byte
        return line.decode().strip()

    def passed(self, process):
        """Whether the user's descriptor went; once it did, the user's own close of its copy must return at once
        (the closer case: its probe must be let go at once)."""
        line = self.outcome(process)
        if line is None:
            self.fail("the user did not pass its descriptor in %.0f s" % PASS_WAIT)
        expected = "refused EPERM" if services.agent_refuses_passed_descriptors() else "passed"
        self.assertEqual(expected, line)
        if line != "passed":
            return line
        after = self.outcome(process, STATUS_BOUND + passing_user.PROBE_WAIT)
        self.assertIn(after, ("own copy closed", "probe let go"),
                      "after the pass (None: nothing in %.0f s; a close that waits: the agent dropped its reference "
                      "without a reset; a probe held: the closer is held)" % STATUS_BOUND)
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
        for user in users:
            self.passed(user)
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

    # Out of band: the byte and what it carries are passed over by a read that does not take such bytes in line.
    # Where the agent's sockets refuse passed descriptors, the kernel refuses them on such a byte as on any other, the
    # cases above show the refusal, and setUp skips these.

    def test_out_of_band_over_the_agents_connection_to_the_users_notice_socket(self):
        path = os.path.join(self.user_dir(USER), "notices")
        self.assert_served_and_stopped_in_order([self.peer(USER, "--out-of-band", "notice", self.address, path)])

    def test_out_of_band_on_the_connection_past_the_users_limit(self):
        self.assert_served_and_stopped_in_order(
            [self.peer(USER, "--out-of-band", "refused", self.address, str(services.CONNECTIONS_PER_USER))])

    def test_out_of_band_on_a_pooled_connection(self):
        self.assert_served_and_stopped_in_order([self.peer(USER, "--out-of-band", "request", self.address)])

    def test_out_of_band_inside_a_request_on_each_serving_thread(self):
        self.assert_served_and_stopped_in_order(
            [self.peer(uid, "--out-of-band", "inside", self.address) for uid in (USER, OTHER_USER)])

    def test_out_of_band_in_the_queue_of_unix_sockets_the_closer_drains(self):
        self.assert_served_and_stopped_in_order([self.peer(USER, "--out-of-band", "closer", self.address)])

    def test_out_of_band_in_the_queue_of_a_pending_connection_on_listeners_the_closer_drains(self):
        self.assert_served_and_stopped_in_order([self.peer(USER, "--out-of-band", "closer-listener", self.address)])

if __name__ == "__main__":
    services.run_suite([sys.argv[0]])
