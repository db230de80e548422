#!/usr/bin/env python3
"""The real quelt-agent's local server when a reload removes one of its addresses, and when a local user may write
to its sockets' directory (a configuration mistake): the connections made at a removed address are closed, those at
an address that stays are served on; a symbolic link that the user puts at a socket path never passes the socket's
mode on to the file it names; a removed listener leaves a socket bound at its path since. The users run as another
user through setpriv (the suite must run as root, as in CI; otherwise every case is skipped and it exits with 77).

  removed_address_test.py <quelt-agent> <tests/peers dir>
"""

import os
import re
import signal
import socket
import stat
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import local_services_test as services  # noqa: E402  (takes the same arguments)

ipc = services.ipc
USER = 12345

# Run as the user: holds connections at a path, each with one status request answered, says "ready", and at "go"
# tells for each whether the agent closes it within the wait ("closed <seconds>") or, when it does not, whether it
# still answers a status request ("answered") or not ("open").
HOLDER = r'''
import socket, sys, time
sys.path.insert(0, sys.argv[1])
import ipc_client as ipc
path, count, wait = sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
held = [ipc.Connection("unix:" + path) for _ in range(count)]
for connection in held:
    assert connection.exchange(ipc.agent_status(), 16)[:8] == ipc.header(ipc.SUCCESS)
print("ready", flush=True)
sys.stdin.readline()
start = time.monotonic()
for connection in held:
    connection.sock.settimeout(max(0.01, start + wait - time.monotonic()))
    try:
        closed = connection.sock.recv(1) == b""
    except ConnectionResetError:
        closed = True
    except socket.timeout:
        closed = False
    if closed:
        print("closed %.3f" % (time.monotonic() - start), flush=True)
        continue
    connection.sock.settimeout(2.0)
    try:
        answered = connection.exchange(ipc.agent_status(), 16)[:8] == ipc.header(ipc.SUCCESS)
    except (OSError, ipc.Closed):
        answered = False
    print("answered" if answered else "open", flush=True)
'''


@unittest.skipUnless(os.geteuid() == 0, "needs root to run peers as another user")
class RemovedAddress(unittest.TestCase):
    def start_agent(self, *names):
        """An agent listening on the "local:" sockets of the names in its ipc directory (the first is the one it starts
        on), a directory the user may write to."""
        self.agent = services.agent_for_local_users(self)
        os.chmod(self.ipc_dir(), 0o777)
        self.scripts = services.peer_scripts(self.addCleanup)
        with open(os.path.join(self.scripts, "holder.py"), "w") as f:
            f.write(HOLDER)
        if names != (".agent",):
            self.reload(*names)

    def ipc_dir(self):
        return os.path.join(self.agent.dir, "ipc")

    def path(self, name):
        return os.path.join(self.ipc_dir(), name)

    def specs(self, *names):
        return ", ".join("local:" + self.path(name) for name in names)

    @staticmethod
    def as_user(*args):
        """(exit status, standard error) of the command run as the user."""
        process = services.as_user(USER, args)
        _, err = process.communicate()
        return process.returncode, err

    def hold(self, name, count, wait):
        process = services.peer_as_user(self.addCleanup, USER, self.scripts, "holder.py", self.scripts, self.path(name),
                                        count, wait, stdin=subprocess.PIPE)
        line = process.stdout.readline().strip()
        if line != "ready":
            self.fail("the holder at %s did not start: %s %s" % (name, line, process.stderr.read()))
        return process

    def reload(self, *names):
        """Rewrites the server's addresses and reloads; returns once the server has resumed."""
        config = os.path.join(self.agent.dir, "agent.conf")
        with open(config) as f:
            text = f.read()
        with open(config, "w") as f:
            f.write(re.sub(r"(?m)^Address = .*$", lambda _: "Address = " + self.specs(*names), text))
        resumed = self.agent.log().count("[Server] Server session resumed")
        self.agent.process.send_signal(signal.SIGHUP)
        self.assertTrue(services.wait_until(
            lambda: self.agent.log().count("[Server] Server session resumed") > resumed), "no reload")

    def status_ok(self, name):
        return services.status_ok("unix:" + self.path(name))

    def test_connections_at_a_removed_address_are_closed_and_those_at_a_kept_one_served(self):
        self.start_agent(".agent", "gone.sock")
        gone = self.hold("gone.sock", 4, 3.0)
        kept = self.hold(".agent", 2, 1.0)
        self.reload(".agent")
        for holder in (gone, kept):
            holder.stdin.write("go\n")
            holder.stdin.flush()
        outcomes = [gone.stdout.readline().strip() for _ in range(4)]
        for outcome in outcomes:
            self.assertRegex(outcome, r"^closed \d+\.\d+$", "a connection at the removed address: %s" % outcomes)
        # Each was closed by the reload's own cycle, which has ended: well before the holder's wait of 3 s would have
        # ended, by the holder's own clock from its "go" on.
        self.assertLess(max(float(outcome.split()[1]) for outcome in outcomes), 2.0, outcomes)
        self.assertEqual(["answered", "answered"], [kept.stdout.readline().strip() for _ in range(2)])
        self.assertTrue(self.status_ok(".agent"))
        # The reload that removed the address removed its socket file, with the agent still running.
        self.assertFalse(os.path.exists(self.path("gone.sock")))

    def test_a_symbolic_link_at_a_socket_path_keeps_the_file_it_names_private(self):
        cases = (
            # The user replaces the socket file of an address that stays: the reload binds nothing there.
            ("kept address", (".agent",), (".agent",), ".agent"),
            # The user puts the link where a reload adds an address: the bind fails on it.
            ("added address", (".agent",), (".agent", "new.sock"), "new.sock"),
        )
        for name, before, after, linked in cases:
            with self.subTest(name):
                self.start_agent(*before)
                secret = os.path.join(self.agent.dir, "secret")
                with open(secret, "w") as f:
                    f.write("the agent's own")
                os.chmod(secret, 0o600)
                made, err = self.as_user("sh", "-c", 'rm -f "$1" && ln -s "$2" "$1"', "-", self.path(linked), secret)
                self.assertEqual(0, made, err)
                failures = self.agent.log().count("[Server] Failed to set socket permissions: ")
                self.reload(*after)
                self.assertEqual(0o600, stat.S_IMODE(os.stat(secret).st_mode))
                self.assertTrue(os.path.islink(self.path(linked)))
                self.assertGreater(self.agent.log().count("[Server] Failed to set socket permissions: "), failures)
                self.assertEqual(1, self.as_user("cat", secret)[0], "the user reads the agent's file")
                self.agent.stop()

    def test_a_removed_listener_leaves_the_socket_bound_at_its_path_since(self):
        self.start_agent(".agent", "moved.sock")
        made, err = self.as_user("rm", self.path("moved.sock"))
        self.assertEqual(0, made, err)
        # Bound anew at the path, as by a later listener there.
        later = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(later.close)
        later.bind(self.path("moved.sock"))
        later.listen(4)
        self.reload(".agent")
        self.assertTrue(services.wait_until(lambda: re.search(r"Pool::ICloseConnection - a listening connection "
                                                              r"\(fd->\d+, local->local:\S*/moved\.sock",
                                                              self.agent.log())), "the removed listener is not closed")
        self.assertTrue(os.path.exists(self.path("moved.sock")), "the removed listener took the later socket's file")
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as client:
            client.connect(self.path("moved.sock"))
        self.assertTrue(self.status_ok(".agent"))


if __name__ == "__main__":
    services.run_suite([sys.argv[0]] + sys.argv[3:])
