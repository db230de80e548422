#!/usr/bin/env python3
"""The real quelt-agent in enterprise mode finding the fake central server by discovery on 127.0.0.1 (the server
host given as "udp/127.0.0.1"), while a burst of "not a server" datagrams from hundreds of ports comes ahead of every
answer of the server, or while valid answers from hundreds of ports in turn flood the exploration; and finding a
server by discovery at a unix datagram socket (the server host given as "udx/<path>"), where another local user
answers first, and root's answer and then the server it names over the agent's unix connection pass a descriptor
whose last close waits.

  discovery_junk_test.py <quelt-agent> <tests/peers dir> <common ini> [test names]

Registered a second time for the unix case with QUELT_AGENT_PRELOAD naming the module that makes the agent see a
kernel without SO_PASSRIGHTS (local_services_test.py).
"""

import array
import os
import select
import socket
import struct
import subprocess
import sys
import time
import unittest

from enterprise_rig import WAIT, EnterpriseTestBase, lean_env, memory_kib, wait_until
import local_services_test as services  # noqa: E402  (reads the agent and the peers from the same arguments)
import passing_user  # noqa: E402  (tests/peers, on the path through enterprise_rig)

OTHER_USER = 12345
# How long the passed socket's reset may take to reach its peer once the agent has read the answer.
RESET_WAIT = 5.0
# An exploration's own period: three requests three seconds apart, and three seconds for the last one's answers.
EXPLORATION = 9.0
FLOOD_SECONDS = 8.0
MIB = 1024


def abstract_listener(name):
    """A stream listener at an abstract name: where the agent connects once an answer from that name is taken."""
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(name)
    listener.listen(1)
    listener.settimeout(0)
    return listener


def answer_as_another_user(name, explorer):
    """Answers from a datagram socket at the name, run as OTHER_USER; what its sendto raised, or "" when it went."""
    script = ("import socket, sys\n"
              "s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)\n"
              "s.bind(bytes.fromhex(sys.argv[1]))\n"
              "s.sendto(b'server', bytes.fromhex(sys.argv[2]))\n")
    done = subprocess.run(["setpriv", "--reuid=%d" % OTHER_USER, "--regid=%d" % OTHER_USER, "--clear-groups",
                           sys.executable, "-c", script, name.hex(), explorer.hex()],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=WAIT)
    return done.stdout.decode()


def pass_lingering_socket(test, over, data, to=None):
    """Passes a lingering socket with the data over the unix socket (to the address, for a datagram socket), or the
    data alone where the kernel refuses it; asserts that the refusal is as the agent's sockets make it, and that a
    socket that went is reset once the agent has read it."""
    lingering, (peer, listener) = passing_user.lingering_socket()
    test.addCleanup(peer.close)
    test.addCleanup(listener.close)
    rights = [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", [lingering.fileno()]))]
    address = () if to is None else (to,)
    try:
        over.sendmsg([data], rights, 0, *address)
        refused = False
    except PermissionError:
        refused = True
    if refused:  # the only reference is the test's own, to drop at once
        lingering.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        over.sendmsg([data], [], 0, *address)
    lingering.close()  # where it went, the agent's is the last reference
    test.assertEqual(services.agent_refuses_passed_descriptors(), refused)
    if not refused:
        test.assertTrue(peer_sees_a_reset(peer, RESET_WAIT), "the passed socket was not reset")


def peer_sees_a_reset(peer, wait):
    """Whether the never-reading peer of a passed lingering socket sees its connection reset within wait."""
    if not select.select([peer], [], [], wait)[0]:
        return False
    try:
        while peer.recv(65536):
            pass
    except ConnectionResetError:
        return True
    return False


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

    def test_a_flood_of_answers_from_more_ports_than_are_remembered_holds_neither_memory_nor_the_server_back(self):
        # The server answers from the second request on, three seconds into the flood; connects to the flood's
        # ports are refused.
        server = self.server("--id", "station-1", "--password", "secret-1", "--discovery-flood", FLOOD_SECONDS)
        agent = self.agent(server.port, {"EnterpriseMode": {"ServerHost": "udp/127.0.0.1"}})
        self.known_station(agent)
        agent.start(env=lean_env())
        asked = server.wait_for(r"discovery 127\.0\.0\.1:")[0]
        pid = agent.process.pid
        idle = memory_kib(pid, "VmRSS")
        with open("/proc/%d/clear_refs" % pid, "w") as f:
            f.write("5")
        flooded_at, flooded = server.wait_for(r"discovery-flood \d+$", timeout=FLOOD_SECONDS + WAIT)
        # The connection comes once the exploration has ended and the candidates ahead of the server are tried.
        in_time = wait_until(lambda: server.connections(), asked + EXPLORATION + 5 - time.monotonic())
        peak = memory_kib(pid, "VmHWM") - idle
        time.sleep(max(0.0, flooded_at + 10 - time.monotonic()))
        after = memory_kib(pid, "VmRSS") - idle
        sys.stderr.write("%s; idle %d KiB, peak %+d KiB, %+d KiB 10 s after the flood; the server reached: %s\n"
                         % (flooded, idle, peak, after,
                            "%.1f s after the first request" % (server.connections()[0] - asked) if in_time else
                            "no, not within %.0f s" % (time.monotonic() - asked)))
        self.assertTrue(in_time, "the server was not reached within %.0f s of the first request" % (EXPLORATION + 5))
        self.assertLess(peak, 64 * MIB)
        self.assertLess(after, 10 * MIB)
        server.wait_for(r"app 1 GETRIGHTS$")


@unittest.skipUnless(os.geteuid() == 0, "needs root to answer as another user")
class UnixDiscoveryTest(EnterpriseTestBase):
    def test_a_unix_answer_is_taken_only_from_root_or_the_agents_user_and_passes_nothing(self):
        agent = self.agent(2193)
        path = os.path.join(agent.dir, "discovery")
        agent.sections["EnterpriseMode"]["ServerHost"] = "udx/" + path
        path += ":2193"  # the connector puts the server port after the host, whatever its kind
        self.known_station(agent)
        target = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(target.close)
        target.bind(path)
        os.chmod(path, 0o777)  # the agent runs as nobody
        other_name = b"\0quelt-discovery-other-%d" % os.getpid()
        root_name = b"\0quelt-discovery-root-%d" % os.getpid()
        other_server, root_server = abstract_listener(other_name), abstract_listener(root_name)
        self.addCleanup(other_server.close)
        self.addCleanup(root_server.close)
        agent.start(env=services.agent_environment())
        target.settimeout(WAIT)
        try:
            _, explorer = target.recvfrom(256)
        except socket.timeout:
            self.fail("the agent sent no request; its log:\n" + agent.log())

        self.assertEqual("", answer_as_another_user(other_name, explorer))
        answering = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(answering.close)
        answering.bind(root_name)
        pass_lingering_socket(self, answering, b"server", explorer)

        # The requests go out three seconds apart; the agent connects once the third has had its time, to a unx/
        # server, whose passed socket goes as the answer's did.
        root_server.settimeout(WAIT)
        try:
            connection = root_server.accept()[0]
        except socket.timeout:
            self.fail("the agent never connected to root's server; its log:\n" + agent.log())
        self.addCleanup(connection.close)
        with self.assertRaises(BlockingIOError, msg="the agent connected to the other user's server"):
            other_server.accept()
        pass_lingering_socket(self, connection, b"\n")
        self.assertEqual(
            len(agent.log_lines("Ignore this answer, because of its sender is another user (%d)" % OTHER_USER)), 1,
            agent.log())


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[4:], verbosity=2)
