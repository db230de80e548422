#!/usr/bin/env python3
"""Whose rights a change-notice subscription connects with: the real quelt-agent, run by root as a standalone
daemon, against a local user (uid 12345, through setpriv) that names notice sockets it may not connect to itself,
the agent's own socket, or one notice socket for each of its connections to hold the agent's descriptors. The user's
side runs this file as "peer", from a copy it can read. Needs root (as in CI); otherwise every case is skipped and
the suite exits with 77.

  subscription_rights_test.py <quelt-agent> <tests/peers dir>
  subscription_rights_test.py peer subscribe <address> <path>...   (as the user) one connection subscribing to each
                                                                   path in turn; prints {"pid", "answers"}
  subscription_rights_test.py peer connect <path>                  (as the user) its own connect: "ok" or the error
  subscription_rights_test.py peer iam <address>                   (as the user) an "i am" that claims root's pid 1;
                                                                   prints {"pid", "answer"}
  subscription_rights_test.py peer honest <address> <socket path>  (as the user) a daemon that listens on its own
                                                                   socket, fetches its configuration, subscribes and
                                                                   prints "subscribed <code>", then "notice <hex> from
                                                                   pid <p> uid <u> gid <g>" for the first notice and
                                                                   the credentials it came with (SO_PASSCRED)
  subscription_rights_test.py peer hold <address> <socket path> <count>
                                                                   (as the user) count connections, each subscribing
                                                                   to the user's own socket; prints what they got, then
                                                                   holds them until killed
"""

import errno
import json
import os
import select
import shutil
import socket
import struct
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PEER_MODE = len(sys.argv) > 1 and sys.argv[1] == "peer"
if PEER_MODE:
    sys.path.insert(0, HERE)  # the copy's directory holds ipc_client.py beside it
    import ipc_client as ipc  # noqa: E402
else:
    import local_services_test as services  # noqa: E402  (takes the suite's arguments)
    ipc = services.ipc

USER = 12345
# A group the user holds only as a supplementary group, in the cases that give it one.
GROUP = 4242
# The daemon the agent's standalone configuration declares (local_services_test.AgentRun).
APP, COMPONENT = 7, "daemon"
WAIT = 20.0
# Python names no constant for it (asm-generic/socket.h).
SO_PEERGROUPS = getattr(socket, "SO_PEERGROUPS", 59)
# struct ucred: pid, uid, gid.
UCRED = "iII"


# --- the user's side ------------------------------------------------------------------------------------------------

def answer_of(connection, request):
    """The code of a header answer, or "closed" when the agent closed the connection instead."""
    try:
        return header_code(connection.exchange(request, 8))
    except (ipc.Closed, ConnectionResetError, BrokenPipeError):
        return "closed"


def header_code(header):
    reader = ipc.Reader(header)
    reader.int32()
    return reader.int32()


def peer_subscribe(address, paths):
    with ipc.connection_with_room(address) as connection:
        answers = [answer_of(connection, ipc.subscribe(APP, COMPONENT, 0, path)) for path in paths]
    print(json.dumps({"pid": os.getpid(), "answers": answers}), flush=True)


def peer_connect(path):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        sock.connect(path)
        print("ok", flush=True)
    except OSError as error:
        print(errno.errorcode.get(error.errno, str(error.errno)), flush=True)
    finally:
        sock.close()


def peer_iam(address):
    with ipc.connection_with_room(address) as connection:
        answer = answer_of(connection, ipc.iam(APP, COMPONENT, 1, "root", "claimed"))
    print(json.dumps({"pid": os.getpid(), "answer": answer}), flush=True)


def listen_at(path, backlog):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    # The kernel tells the credentials of each message's writer, as a daemon that trusts them would ask.
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
    sock.bind(path)
    os.chmod(path, 0o600)
    sock.listen(backlog)
    return sock


def peer_honest(address, path):
    listener = listen_at(path, 4)
    with ipc.connection_with_room(address) as connection:
        connection.send(ipc.config(APP, COMPONENT, 0))
        code, _ = ipc.read_config_reply(connection)
        if code != ipc.SUCCESS:
            print("no config %s" % code, flush=True)
            return
        print("subscribed %s" % answer_of(connection, ipc.subscribe(APP, COMPONENT, 0, path)), flush=True)
        readable, _, _ = select.select([listener], [], [], WAIT)
        if not readable:
            print("no connection", flush=True)
            return
        notices, _ = listener.accept()
        notices.settimeout(WAIT)
        notices.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
        data, ancillary, _, _ = notices.recvmsg(4, socket.CMSG_SPACE(struct.calcsize(UCRED)))
        credentials = [struct.unpack(UCRED, cmsg_data[:struct.calcsize(UCRED)])
                       for level, kind, cmsg_data in ancillary
                       if level == socket.SOL_SOCKET and kind == socket.SCM_CREDENTIALS]
        print("notice %s from pid %d uid %d gid %d" % ((data.hex(),) + (credentials[0] if credentials else (-1,) * 3)),
              flush=True)


def peer_hold(address, path, count):
    listener = listen_at(path, 256)
    notices = []

    def accept_all():
        while True:
            try:
                notices.append(listener.accept()[0])
            except OSError:
                return

    threading.Thread(target=accept_all, daemon=True).start()
    held, answers = [], []
    for _ in range(count):
        try:
            connection = ipc.connection_with_room(address)
        except OSError as error:
            answers.append("connect failed: %s" % error)
            continue
        held.append(connection)
        answers.append(answer_of(connection, ipc.subscribe(APP, COMPONENT, 0, path)))
    print(json.dumps({"answers": answers}), flush=True)
    while True:
        time.sleep(60)


def run_peer(argv):
    command = argv[0]
    if command == "subscribe":
        peer_subscribe(argv[1], argv[2:])
    elif command == "connect":
        peer_connect(argv[1])
    elif command == "iam":
        peer_iam(argv[1])
    elif command == "honest":
        peer_honest(argv[1], argv[2])
    elif command == "hold":
        peer_hold(argv[1], argv[2], int(argv[3]))
    else:
        raise SystemExit("unknown peer command %r" % command)


# --- the tests, as root ---------------------------------------------------------------------------------------------

def pending_connection(listener):
    """Whether a connection waits in the listener's queue: a subscription's connect is done before its answer."""
    return bool(select.select([listener], [], [], 0)[0])


def root_listener(path, owner, group, mode):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.bind(path)
    os.chown(path, owner, group)
    os.chmod(path, mode)
    sock.listen(8)
    return sock


def directory(parent, name, owner, mode):
    path = os.path.join(parent, name)
    os.mkdir(path)
    os.chown(path, owner, owner)
    os.chmod(path, mode)
    return path


@unittest.skipUnless(os.geteuid() == 0, "needs root to run a peer as another user")
class SubscriptionRights(unittest.TestCase):
    def setUp(self):
        self.agent = services.agent_for_local_users(self)
        self.address = "unix:" + self.agent.address
        self.scripts = services.peer_scripts(self.addCleanup, os.path.abspath(__file__))
        # Sockets of root's, reachable by the user unless a case says otherwise; and a directory of the user's own.
        self.sockets = tempfile.mkdtemp(prefix="subscription-sockets-")
        self.addCleanup(shutil.rmtree, self.sockets, True)
        os.chmod(self.sockets, 0o755)
        self.home = directory(self.sockets, "user", USER, 0o700)

    def as_user(self, groups, *args):
        """This file's peer side run as the user; groups: its supplementary groups."""
        return services.peer_as_user(self.addCleanup, USER, self.scripts, os.path.basename(__file__), "peer", *args,
                                     groups=groups)

    def user_line(self, process):
        line = process.stdout.readline()
        if not line:
            self.fail("the user's peer ended: " + process.stderr.read())
        return line.strip()

    def user_subscribes(self, paths, groups=(), address=None):
        process = self.as_user(groups, "subscribe", address or self.address, *paths)
        return json.loads(self.user_line(process))

    def user_connects(self, path, groups=()):
        return self.user_line(self.as_user(groups, "connect", path))

    def user_symlink(self, name, target):
        link = os.path.join(self.home, name)
        os.symlink(target, link)
        os.lchown(link, USER, USER)
        return link

    def refusal_lines(self, path, pid, agent=None):
        text = "[Client keeper] Subscription to %s refused for peer uid %d, pid %d: " % (path, USER, pid)
        return [line for line in (agent or self.agent).log().splitlines() if text in line]

    def root_subscribes(self, path):
        with self.agent.connect() as connection:
            return header_code(connection.exchange(ipc.subscribe(APP, COMPONENT, 0, path), 8))

    def test_a_user_subscribes_only_where_it_may_connect_itself(self):
        guarded = directory(self.sockets, "guarded", 0, 0o700)
        # name, the socket's directory, owner, group and mode, whether the user names it through its own symlink,
        # the user's supplementary groups, whether the subscription is allowed
        cases = (
            ("a root-only socket", self.sockets, 0, 0, 0o600, False, (), False),
            ("a root-only socket through the user's symlink", self.sockets, 0, 0, 0o600, True, (), False),
            ("a socket in a directory the user cannot search", guarded, 0, 0, 0o666, False, (), False),
            ("a group's socket, the user in that group only as a supplementary group",
             self.sockets, 0, GROUP, 0o660, False, (GROUP,), True),
            ("a group's socket, the user not in that group", self.sockets, 0, GROUP, 0o660, False, (), False),
            ("the user's own socket", self.home, USER, USER, 0o600, False, (), True),
            ("the user's own socket through its symlink", self.home, USER, USER, 0o600, True, (), True),
        )
        for index, (name, parent, owner, group, mode, through_link, groups, allowed) in enumerate(cases):
            with self.subTest(name):
                path = os.path.join(parent, "notices-%d.sock" % index)
                listener = root_listener(path, owner, group, mode)
                self.addCleanup(listener.close)
                named = self.user_symlink("link-%d" % index, path) if through_link else path
                if not allowed:
                    self.assertEqual("EACCES", self.user_connects(named, groups),
                                     "the case is void: the user may connect by itself")
                got = self.user_subscribes([named], groups)
                if allowed:
                    self.assertEqual([ipc.SUCCESS], got["answers"])
                    self.assertTrue(pending_connection(listener), "the agent did not connect")
                    self.assertEqual([], self.refusal_lines(named, got["pid"]))
                else:
                    self.assertEqual([ipc.FAILURE], got["answers"])
                    self.assertFalse(pending_connection(listener), "the agent connected for the user")
                    self.assertTrue(services.wait_until(lambda: self.refusal_lines(named, got["pid"])),
                                    "no refusal line names the path and the peer")
                    self.assertEqual(1, len(self.refusal_lines(named, got["pid"])), self.refusal_lines(named, got["pid"]))

    def agent_threads_ids(self):
        """The Uid:, Gid: and Groups: lines of every thread of the agent, as the kernel keeps them."""
        lines = set()
        tasks = "/proc/%d/task" % self.agent.process.pid
        for tid in os.listdir(tasks):
            try:
                with open(os.path.join(tasks, tid, "status")) as status:
                    lines.update(line.strip() for line in status
                                 if line.startswith(("Uid:", "Gid:", "Groups:")))
            except OSError:  # a thread that ended meanwhile
                pass
        return lines

    def agents_groups(self):
        with open("/proc/%d/status" % self.agent.process.pid) as status:
            line = [line for line in status if line.startswith("Groups:")][0]
        return sorted(int(group) for group in line.split()[1:])

    def test_the_listener_is_told_who_subscribed(self):
        # A socket of root's that anyone may connect to: only what the kernel tells the listener shows who it is.
        path = os.path.join(self.sockets, "open.sock")
        listener = root_listener(path, 0, 0, 0o666)
        self.addCleanup(listener.close)
        own = self.agent_threads_ids()
        # who subscribes, the user's supplementary groups, the uid, gid and groups the listener must be told
        cases = (
            ("an unprivileged user", (GROUP, GROUP + 1), (USER, USER, [GROUP, GROUP + 1])),
            ("an unprivileged user without supplementary groups", (), (USER, USER, [])),
            ("root", None, (0, 0, self.agents_groups())),
        )
        for name, groups, told in cases:
            with self.subTest(name):
                if groups is None:
                    self.assertEqual(ipc.SUCCESS, self.root_subscribes(path))
                else:
                    self.assertEqual([ipc.SUCCESS], self.user_subscribes([path], groups)["answers"])
                self.assertTrue(pending_connection(listener), "the agent did not connect")
                notices, _ = listener.accept()
                with notices:
                    pid, uid, gid = struct.unpack("3i", notices.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED,
                                                                          struct.calcsize("3i")))
                    raw = notices.getsockopt(socket.SOL_SOCKET, SO_PEERGROUPS, 4 * 64)
                    seen_groups = sorted(struct.unpack("%dI" % (len(raw) // 4), raw))
                self.assertEqual(self.agent.process.pid, pid)
                self.assertEqual(told, (uid, gid, seen_groups))
                self.assertEqual(own, self.agent_threads_ids(), "a thread of the agent kept the subscriber's ids")

    def test_root_keeps_subscribing_to_any_socket(self):
        path = os.path.join(self.home, "users-only.sock")
        listener = root_listener(path, USER, USER, 0o600)
        self.addCleanup(listener.close)
        self.assertEqual(ipc.SUCCESS, self.root_subscribes(path))
        self.assertTrue(pending_connection(listener), "the agent did not connect for root")

    def test_a_subscription_to_the_agents_own_socket_is_refused(self):
        link = self.user_symlink("agent-link", self.agent.address)
        got = self.user_subscribes([self.agent.address, link])
        self.assertEqual([ipc.FAILURE, ipc.FAILURE], got["answers"])
        for path in (self.agent.address, link):
            with self.subTest(path):
                self.assertTrue(services.wait_until(lambda: self.refusal_lines(path, got["pid"])),
                                "no refusal line names the path and the peer")
                self.assertIn("the agent's own socket", self.refusal_lines(path, got["pid"])[0])
        self.assertEqual(ipc.FAILURE, self.root_subscribes(self.agent.address), "root's subscription to it")

    def test_an_honest_users_subscription_gets_its_notice_in_the_users_name(self):
        path = os.path.join(self.home, "daemon.sock")
        daemon = self.as_user((), "honest", self.address, path)
        self.assertEqual("subscribed %d" % ipc.SUCCESS, self.user_line(daemon))
        self.agent.write(self.agent.conf, "[Main]\nLevel = 2\nMode = fast\n")
        future = time.time() + 5
        os.utime(self.agent.conf, (future, future))
        with self.agent.connect() as other:
            self.assertEqual(1, services.config_request(other, APP, COMPONENT, 0, False)[0])
        # The notice's own credentials name the subscriber, as its connection's do: never root's.
        self.assertEqual("notice 00000001 from pid %d uid %d gid %d" % (self.agent.process.pid, USER, USER),
                         self.user_line(daemon))

    def test_a_path_through_the_agents_proc_links_reaches_only_what_the_user_could(self):
        # The agent works in a directory below one that only root may search: its threads' own /proc links lead
        # there past that directory, the user's lookup of the same path does not.
        work = directory(directory(self.sockets, "guarded", 0, 0o700), "work", 0, 0o755)
        agent = services.agent_for_local_users(self, cwd=work)
        listener = root_listener(os.path.join(work, "svc.sock"), 0, 0, 0o666)
        self.addCleanup(listener.close)
        self.assertEqual("EACCES", self.user_connects(os.path.join(work, "svc.sock")),
                         "the case is void: the user may connect by itself")
        through_proc = ["/proc/self/cwd/svc.sock", "/proc/thread-self/cwd/svc.sock",
                        "/proc/%d/cwd/svc.sock" % agent.process.pid,
                        self.user_symlink("to-the-agents-cwd", "/proc/self/cwd/svc.sock")]
        own = os.path.join(self.home, "own.sock")
        own_listener = root_listener(own, USER, USER, 0o600)
        self.addCleanup(own_listener.close)
        got = self.user_subscribes(through_proc + [own], address="unix:" + agent.address)
        self.assertEqual([ipc.FAILURE] * len(through_proc) + [ipc.SUCCESS], got["answers"])
        self.assertFalse(pending_connection(listener), "the agent connected for the user through its /proc")
        self.assertTrue(pending_connection(own_listener), "the user's honest path was not connected")
        for path in through_proc:
            with self.subTest(path):
                self.assertTrue(services.wait_until(lambda: self.refusal_lines(path, got["pid"], agent)),
                                "no refusal line names the path and the peer")

    def test_an_i_am_is_logged_beside_who_the_kernel_says_sent_it(self):
        got = json.loads(self.user_line(self.as_user((), "iam", self.address)))
        self.assertEqual(ipc.SUCCESS, got["answer"])
        self.assertTrue(self.agent.logged("pid 1, user root, cmdline claimed; peer uid %d, pid %d\n"
                                          % (USER, got["pid"])), "the claim is logged without its sender")

    def agent_descriptors(self):
        return len(os.listdir("/proc/%d/fd" % self.agent.process.pid))

    def test_notice_connections_count_against_the_users_connection_limit(self):
        before = self.agent_descriptors()
        path = os.path.join(self.home, "held.sock")
        holder = self.as_user((), "hold", self.address, path, str(services.CONNECTIONS_PER_USER + 16))
        answers = json.loads(self.user_line(holder))["answers"]
        connections = len([answer for answer in answers if answer != "closed"])
        subscriptions = answers.count(ipc.SUCCESS)
        sys.stderr.write("user %d: %d connections answered, %d subscribed, the agent holds %d descriptors more\n"
                         % (USER, connections, subscriptions, self.agent_descriptors() - before))
        self.assertGreater(subscriptions, 0, answers)
        self.assertLessEqual(connections + subscriptions, services.CONNECTIONS_PER_USER, answers)
        self.assertLessEqual(self.agent_descriptors() - before, services.CONNECTIONS_PER_USER + 4)
        # Once the user's connections close, their notice connections give their places back.
        services.end_process(holder)
        again = os.path.join(self.home, "again.sock")
        listener = root_listener(again, USER, USER, 0o600)
        self.addCleanup(listener.close)
        self.assertTrue(services.wait_until(lambda: self.user_subscribes([again])["answers"] == [ipc.SUCCESS]),
                        "the user's subscriptions are refused after its connections closed")


if __name__ == "__main__":
    if PEER_MODE:
        run_peer(sys.argv[2:])
        sys.exit(0)
    services.run_suite([sys.argv[0]] + sys.argv[3:])
