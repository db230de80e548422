#!/usr/bin/env python3
"""Clients of the agent's local server for the test under hostile fire (tests/integration/hostile_fire_test.py): honest
daemons that send each message the server serves and time every answer, and a local user's tricks, drawn at random
and played several at once on the server's sockets. The test runs each mode as a user of its choosing (setpriv), and
imports HonestDaemon to run root's daemons in its own process.

  hostile_tricks.py tricks <seed> <seconds> <workers> <no-oob|oob> <root-only socket> <unix path>...
        workers threads, each playing tricks drawn at random on sockets drawn at random until seconds have passed;
        prints "firing" once they run and, when every trick has ended, one JSON line: the rounds each trick played
        and those it played to their end, how the agent's side ended the rest (by errno name), the bytes sent out of
        band, the answers to the subscriptions, why a trick was left out, and any trick that broke. "no-oob" leaves
        out the tricks with a byte out of band.
  hostile_tricks.py honest <seed> <seconds> <daemons> <notice dir> <unix path>...
        daemons honest daemons, each subscribing to a notice socket of its own in the notice dir; prints one JSON line
        at the end (HonestDaemon.summary, one a daemon, with whether its thread had ended). With seconds 0 each daemon
        runs one round on a connection of its own to each path, and nothing else.

The seed makes the draws the same from run to run; which trick meets which answer still depends on the scheduler.
"""

import errno
import json
import os
import random
import select
import socket
import struct
import sys
import threading
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ipc_client as ipc  # noqa: E402
from notice_listener import NoticeSink  # noqa: E402
import passing_user  # noqa: E402

# How long an honest daemon waits for an answer before it records that none came: far above the bound the test
# asserts, so that the figure it records is the real one, and short enough that an agent which serves no one still
# lets the fire end within its minute or so.
READ_LIMIT = 10.0
# How long past its seconds an honest daemon may still run before the peer reports it as not ended: a daemon checks
# its time between connections, and a connection that meets no answer ends within three reads' limits (its connect,
# the first request, the read to the agent's close) and two pauses.
JOIN_LIMIT = 6 * READ_LIMIT
# Between an honest daemon's connections, and between the rounds it sends on a connection it keeps (which the server
# then polls with its other pooled connections), from half this to this: a daemon asks now and then, not without
# pause, and the agent's share of a core stays well below what a spinning thread would add.
HONEST_PAUSE = 0.5
# The configuration the test's agent serves to application 7, component "daemon".
DAEMON_CONFIG = {"Main/Level": "1", "Main/Mode": "fast"}
STATUS = ipc.status_reply(1, 0)  # a standalone agent at work

UNKNOWN_ID = 0x2FFF
# Longest a trick holds what it made: the agent's request time-out (15 s by default) ends none of them, so that the
# trick, not the agent, decides when a held thread or descriptor is let go.
LONGEST_HOLD = 4.0
# How long a connection with a byte out of band is held, unless the agent closes it first: long past any bound on an
# honest answer, so that a server which waits on such a connection shows it.
OOB_HOLD = (3.0, 5.0)
# Connections a flood holds at most: well past the per-user limit of 64, within this process's descriptors.
FLOOD_HELD = 200
PAST_THE_LIMIT = 80
# A close that lingers not at all: a reset, where the protocol has one.
SO_LINGER_RESET = struct.pack("ii", 1, 0)


def honest_steps(pid, user, notice_path):
    """(name, request, the answer it must get) of one round: every message the local server serves. Start and stop
    have no answer of their own: the status request sent with each answers for it."""
    return [
        ("i am", ipc.iam(7, "daemon", pid, user, "/usr/sbin/daemon -d"), ipc.header(ipc.SUCCESS)),
        ("status", ipc.agent_status(), STATUS),
        ("config", ipc.config(7, "daemon", pid), ipc.config_reply(ipc.SUCCESS, DAEMON_CONFIG)),
        ("config store", ipc.config_store(7, "daemon", pid, [("Main/Level", "1")]), ipc.header(ipc.SUCCESS)),
        # A standalone agent holds no rights.
        ("rights", ipc.rights(7, "daemon", pid, [5, 6]), ipc.rights_reply(ipc.FAILURE, {})),
        ("subscribe", ipc.subscribe(7, "daemon", pid, notice_path), ipc.header(ipc.SUCCESS)),
        ("virus statistics", ipc.virstat("t", [("Inf.A", 1)], [("http://a/", ["b"])]), ipc.result(1)),
        ("virus statistics of version 3", ipc.virstat("t", [("Inf.A", 1)], version=3), ipc.result(1)),
        ("extended virus statistics", ipc.virstat_ex([("/a", 0, "", "Inf.A", 1, 0)]), ipc.result(1)),
        ("global statistics", ipc.globalstat([(0, 1)]), ipc.result(1)),
        ("start app", ipc.start_app("daemon", pid, user, "-d") + ipc.agent_status(), STATUS),
        ("stop app", ipc.stop_app("daemon", pid) + ipc.agent_status(), STATUS),
    ]


class HonestDaemon:
    """A daemon that sends every message of honest_steps on its connections and checks each answer byte for byte.
    It either connects for one round or keeps its connection for a few rounds with pauses between them, on a socket
    drawn at random; a connection's rounds end with the daemon's half-close, after which the agent must close with
    nothing more to say."""

    def __init__(self, name, paths, notice_path, user, seed):
        self.name = name
        self.paths = list(paths)
        self.notice_path = notice_path
        self.user = user
        self.rng = random.Random(seed)
        # (step name, seconds from the request's first byte to the answer's last, the wall-clock time it was sent)
        self.answers = []
        self.connects = []  # (seconds each connect took, room in the listen queue included, when it began)
        self.problems = []

    def run(self, seconds):
        try:
            if seconds <= 0:
                for path in self.paths:
                    self.connection(path, 1)
                return
            deadline = time.monotonic() + seconds
            while time.monotonic() < deadline:
                kept = self.rng.random() < 0.5
                self.connection(self.rng.choice(self.paths), self.rng.randint(2, 4) if kept else 1)
                time.sleep(self.rng.uniform(HONEST_PAUSE / 2, HONEST_PAUSE))
        except Exception:  # noqa: BLE001 - a broken daemon is reported, not lost with its thread
            self.problems.append("the daemon broke: " + traceback.format_exc())

    @staticmethod
    def connect(path):
        """A connect that waits in the kernel while the listen queue is full, as the IPC library's does, up to
        READ_LIMIT; then every read waits up to READ_LIMIT too."""
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            seconds = int(READ_LIMIT)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDTIMEO, struct.pack("ll", seconds, 0))
            sock.connect(path)
            sock.settimeout(READ_LIMIT)
        except OSError:
            sock.close()
            raise
        return sock

    def connection(self, path, rounds):
        start, began = time.monotonic(), time.time()
        try:
            connection = self.connect(path)
        except OSError as error:
            self.problems.append("no connection to %s after %.3f s: %s" % (path, time.monotonic() - start, error))
            return
        self.connects.append((time.monotonic() - start, began))
        with connection:
            steps = honest_steps(os.getpid(), self.user, self.notice_path)
            for turn in range(rounds):
                if turn:
                    time.sleep(self.rng.uniform(HONEST_PAUSE / 2, HONEST_PAUSE))
                # A daemon introduces itself once a connection.
                for step, request, expected in steps if turn == 0 else steps[1:]:
                    if not self.exchange(connection, path, step, request, expected):
                        return
            try:
                connection.shutdown(socket.SHUT_WR)
                # Every request was answered, so the agent holds nothing of ours unread: a reset here is a fault.
                surplus = ipc.read_to_eof(connection, reset_closes=False)
            except OSError as error:
                self.problems.append("%s: the agent did not close after the daemon's half-close: %s" % (path, error))
                return
            if surplus:
                self.problems.append("%s: %d bytes after the last answer: %s"
                                     % (path, len(surplus), surplus[:64].hex()))

    def exchange(self, connection, path, step, request, expected):
        start, began = time.monotonic(), time.time()
        try:
            connection.sendall(request)
            answer = ipc.read_exactly(connection, len(expected))
        except (OSError, ipc.Closed) as error:
            self.problems.append("%s on %s: no answer after %.3f s: %s: %s"
                                 % (step, path, time.monotonic() - start, type(error).__name__, error))
            return False
        took = time.monotonic() - start
        if answer != expected:
            self.problems.append("%s on %s: answered %s, expected %s" % (step, path, answer.hex(), expected.hex()))
            return False
        self.answers.append((step, took, began))
        return True

    def summary(self):
        return {"name": self.name, "answers": self.answers, "connects": self.connects, "problems": self.problems}


class Tricks:
    """The tricks of a local user, played by several threads at once; every round's sockets are closed when it ends."""

    def __init__(self, seed, seconds, workers, oob, root_only, paths):
        self.seed = seed
        self.deadline = time.monotonic() + seconds
        self.workers = workers
        self.root_only = root_only
        self.paths = list(paths)
        self.lock = threading.Lock()
        self.rounds = {name: 0 for name, _ in TRICKS}
        self.completed = {name: 0 for name, _ in TRICKS}  # the rounds that ran to their end
        self.ended_by = {}     # trick -> {errno name or exception: count}
        self.oob_sent = 0      # bytes sent out of band
        self.subscription_answers = {}  # the answers to the subscriptions, in hex -> count
        self.left_out = {}     # trick -> why
        self.passed = {"refused": 0, "taken": 0}  # descriptors passed: refused by the kernel (EPERM), or sent
        self.passes_out_of_band = oob  # a passed descriptor may go on a byte out of band
        self.broken = []       # tracebacks of tricks that failed in a way no agent could cause
        self.played = []       # (trick, wall-clock time it began, and ended)
        if not oob:
            for name, _ in TRICKS:
                if name.startswith("oob"):
                    self.left_out[name] = "the kernel refuses MSG_OOB on unix stream sockets"

    # --- helpers of the tricks -----------------------------------------------------------------------------------

    def connect(self, path, held):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        held.append(sock)
        sock.settimeout(5.0)
        sock.connect(path)
        return sock

    def hold(self, sock, rng, longest=LONGEST_HOLD, shortest=0.1):
        """Until the agent closes the connection or a time drawn between shortest and longest has passed (not past
        the fire's end by more than a second)."""
        seconds = min(rng.uniform(shortest, longest), max(0.0, self.deadline - time.monotonic()) + 1.0)
        poll = select.poll()
        poll.register(sock, select.POLLRDHUP)
        poll.poll(seconds * 1000)

    def oob(self, sock):
        sent = sock.send(b"!", socket.MSG_OOB)
        with self.lock:
            self.oob_sent += sent

    def subscription_answer(self, sock):
        answer = ipc.read_exactly(sock, 8).hex()
        with self.lock:
            self.subscription_answers[answer] = self.subscription_answers.get(answer, 0) + 1

    @staticmethod
    def request(rng):
        return rng.choice((ipc.agent_status(), ipc.config(7, "daemon", 9), ipc.rights(7, "daemon", 9, [5, 6, 7]),
                           ipc.config_store(7, "daemon", 9, [("Main/Level", "1")]),
                           ipc.iam(7, "daemon", 9, "mallory", "/usr/sbin/daemon"),
                           ipc.virstat_ex([("/a", 0, "", "Inf.A", 1, 0)]),
                           ipc.globalstat([(0, 1), (1, 2)])))

    def end(self, sock, rng):
        """Ends a connection one way or another: a close, a half-close of either side and then a close, or a reset
        (a close with no lingering)."""
        way = rng.choice(("close", "shut_wr", "shut_rd", "reset"))
        if way == "shut_wr":
            sock.shutdown(socket.SHUT_WR)
            self.hold(sock, rng, 1.0)
        elif way == "shut_rd":
            sock.shutdown(socket.SHUT_RD)
            time.sleep(rng.uniform(0, 0.5))
        elif way == "reset":
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, SO_LINGER_RESET)
        sock.close()

    # --- the tricks ----------------------------------------------------------------------------------------------

    def oob_on_an_idle_connection(self, rng, path, held):
        sock = self.connect(path, held)
        time.sleep(rng.uniform(0, 0.2))  # long enough, at times, for the server to pool the connection
        self.oob(sock)
        self.hold(sock, rng, shortest=OOB_HOLD[0], longest=OOB_HOLD[1])
        self.end(sock, rng)

    def oob_after_an_answered_request(self, rng, path, held):
        sock = self.connect(path, held)
        sock.sendall(ipc.agent_status())
        ipc.read_exactly(sock, 16)
        self.oob(sock)
        self.hold(sock, rng, shortest=OOB_HOLD[0], longest=OOB_HOLD[1])
        self.end(sock, rng)

    def oob_in_the_middle_of_a_request(self, rng, path, held):
        sock = self.connect(path, held)
        request = self.request(rng)
        cut = rng.randint(1, len(request) - 1)
        sock.sendall(request[:cut])
        self.oob(sock)
        self.hold(sock, rng, 1.0)
        if rng.random() < 0.5:
            sock.sendall(request[cut:])
            self.hold(sock, rng, 1.0)
        self.end(sock, rng)

    def descriptor_passed(self, rng, path, held):
        """A loopback TCP socket passed with a byte (alone, or the first of a whole status request; or a byte out of
        band, alone): the socket of passing_user.py, whose close lingers for an hour on a peer that never reads, so
        that whoever drops it last waits in close(2) until that peer goes. The kernel refuses the pass (EPERM) where
        the agent's socket takes no descriptors. Where it takes them, the peer goes a moment after the connection's end, so that the wait the
        agent may have fallen into stays short: what this fire judges is the service to the others, not how long a
        passed descriptor can hold the agent."""
        lingering, (never_reads, listener) = passing_user.lingering_socket()
        # The peer is closed first, whatever happens: its close with data unread resets the connection, which ends a
        # lingering close at once, this process's own included.
        held[:0] = [never_reads, listener, lingering]
        sock = self.connect(path, held)
        draw = rng.random()
        out_of_band = self.passes_out_of_band and draw < 0.25
        data = ipc.agent_status() if draw >= 0.5 else b"!" if out_of_band else b"\0"
        try:
            sock.sendmsg([data], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, struct.pack("i", lingering.fileno()))],
                         socket.MSG_OOB if out_of_band else 0)
        except PermissionError:
            with self.lock:
                self.passed["refused"] += 1
        else:
            with self.lock:
                self.passed["taken"] += 1
        time.sleep(rng.uniform(0, 0.1))
        way = rng.choice(("close", "shut_wr", "shut_rd", "reset"))
        if way == "reset":
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, SO_LINGER_RESET)
        elif way != "close":
            sock.shutdown(socket.SHUT_WR if way == "shut_wr" else socket.SHUT_RD)
            time.sleep(rng.uniform(0, 0.1))
        sock.close()
        time.sleep(rng.uniform(0, 0.1))

    def close_anywhere_in_a_request(self, rng, path, held):
        sock = self.connect(path, held)
        request = self.request(rng)
        sock.sendall(request[:rng.randint(0, len(request) - 1)])
        self.end(sock, rng)

    def request_cut_and_held(self, rng, path, held):
        sock = self.connect(path, held)
        request = self.request(rng)
        sock.sendall(request[:rng.randint(1, len(request) - 1)])
        self.hold(sock, rng)
        self.end(sock, rng)

    def connects_that_leave_before_the_accept(self, rng, path, held):
        for _ in range(rng.randint(20, 100)):
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                sock.setblocking(False)
                sock.connect(path)
                if rng.random() < 0.5:
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, SO_LINGER_RESET)
            except BlockingIOError:
                pass  # a full listen queue: the flood goes on
            finally:
                sock.close()

    def connect_flood(self, rng, path, held):
        """Connects without pause for a moment, holding at most FLOOD_HELD at once."""
        until = time.monotonic() + rng.uniform(0.2, 1.0)
        while time.monotonic() < until:
            if len(held) >= FLOOD_HELD:
                for sock in held:
                    sock.close()
                del held[:]
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            held.append(sock)
            sock.setblocking(False)
            try:
                sock.connect(path)
            except BlockingIOError:
                held.pop().close()

    def many_connections_past_the_limit(self, rng, path, held):
        socks = []
        for _ in range(PAST_THE_LIMIT):
            try:
                socks.append(self.connect(path, held))
            except BlockingIOError:
                break
        time.sleep(rng.uniform(0.2, 2.0))
        # The connections over the limit are closed by the agent; the first ones, within it, are asked once, not read.
        for sock in socks[:8]:
            try:
                sock.sendall(ipc.agent_status())
            except OSError:
                pass
        time.sleep(rng.uniform(0, 0.5))

    def unknown_ids_without_pause(self, rng, path, held):
        for turn in range(rng.randint(20, 100)):
            sock = self.connect(path, held)
            sock.sendall(ipc.int32(UNKNOWN_ID) * (1 if turn % 2 else 64))
            ipc.read_to_eof(sock)
            held.remove(sock)
            sock.close()

    def huge_length_fields(self, rng, path, held):
        head = rng.choice((
            ipc.message(ipc.CONFIG, ipc.int32(1), ipc.int32(7), ipc.int32(0x7FFFFFFF)),
            ipc.message(ipc.CONFIG, ipc.int32(1), ipc.int32(7), ipc.int32(-1)),
            # Within the reader's bounds, and never sent whole.
            ipc.message(ipc.CONFIG, ipc.int32(1), ipc.int32(7), ipc.int32(15 << 20)),
            ipc.message(ipc.CONFIG_STORE, ipc.int32(7), ipc.text("daemon"), ipc.int32(9), ipc.int32(0x7FFFFFFF)),
            ipc.message(ipc.VIRSTAT_EX, ipc.int32(1 << 30)),
            ipc.message(ipc.RIGHTS, ipc.int32(7), ipc.text("daemon"), ipc.int32(9), ipc.int32(0xFFFFFFFF)),
        ))
        sock = self.connect(path, held)
        sock.sendall(head + b"a" * rng.randint(0, 4096))
        self.hold(sock, rng, 1.0)
        self.end(sock, rng)

    def answers_never_read(self, rng, path, held):
        sock = self.connect(path, held)
        sock.setblocking(False)
        try:
            sock.send(ipc.agent_status() * 4000)
        except BlockingIOError:
            pass
        sock.setblocking(True)
        self.hold(sock, rng)
        self.end(sock, rng)

    def reset_before_the_answer(self, rng, path, held):
        sock = self.connect(path, held)
        sock.sendall(self.request(rng))
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, SO_LINGER_RESET)
        sock.close()

    def subscription_to_a_root_only_socket(self, rng, path, held):
        sock = self.connect(path, held)
        sock.sendall(ipc.subscribe(7, "daemon", os.getpid(), self.root_only))
        self.subscription_answer(sock)
        self.hold(sock, rng, 2.0)
        self.end(sock, rng)

    def subscriptions_to_the_agents_own_socket(self, rng, path, held):
        socks = []
        for _ in range(rng.randint(1, 20)):
            sock = self.connect(path, held)
            sock.sendall(ipc.subscribe(7, "daemon", os.getpid(), rng.choice(self.paths)))
            socks.append(sock)
        for sock in socks:
            self.subscription_answer(sock)
        time.sleep(rng.uniform(0.1, 2.0))

    # --- the fire --------------------------------------------------------------------------------------------------

    def worker(self, index):
        rng = random.Random(self.seed * 1000 + index)
        while time.monotonic() < self.deadline:
            name, trick = rng.choice(TRICKS)
            if name in self.left_out:
                continue
            path = rng.choice(self.paths)
            held = []
            began = time.time()
            try:
                trick(self, rng, path, held)
                with self.lock:
                    self.completed[name] += 1
            except (OSError, ipc.Closed) as error:
                # The agent's side ended the trick: a close, a refusal, a full queue, a time-out.
                why = errno.errorcode.get(getattr(error, "errno", None) or 0, type(error).__name__)
                with self.lock:
                    self.ended_by.setdefault(name, {}).setdefault(why, 0)
                    self.ended_by[name][why] += 1
                # Mostly a connect to a full listen queue: the next trick waits a moment rather than spin on it.
                time.sleep(rng.uniform(0, 0.05))
            except Exception:  # noqa: BLE001 - reported by the test
                with self.lock:
                    self.broken.append("%s: %s" % (name, traceback.format_exc()))
            finally:
                for sock in held:
                    sock.close()
            with self.lock:
                self.rounds[name] += 1
                self.played.append((name, began, time.time()))

    def fire(self):
        threads = [threading.Thread(target=self.worker, args=(i,), daemon=True) for i in range(self.workers)]
        for thread in threads:
            thread.start()
        print("firing", flush=True)
        for thread in threads:
            thread.join()
        return {"rounds": self.rounds, "completed": self.completed, "ended_by": self.ended_by,
                "oob_sent": self.oob_sent, "subscription_answers": self.subscription_answers,
                "left_out": self.left_out, "passed": self.passed, "broken": self.broken, "played": self.played}


TRICKS = [(name, getattr(Tricks, name)) for name in (
    "oob_on_an_idle_connection", "oob_after_an_answered_request", "oob_in_the_middle_of_a_request",
    "descriptor_passed", "close_anywhere_in_a_request", "request_cut_and_held",
    "connects_that_leave_before_the_accept", "connect_flood", "many_connections_past_the_limit",
    "unknown_ids_without_pause", "huge_length_fields", "answers_never_read", "reset_before_the_answer",
    "subscription_to_a_root_only_socket", "subscriptions_to_the_agents_own_socket")]


def honest(seed, seconds, daemons, notice_dir, paths):
    sinks = [NoticeSink(os.path.join(notice_dir, "notices-%d-%d" % (os.getpid(), i))) for i in range(daemons)]
    user = "uid%d" % os.getuid()
    clients = [HonestDaemon("user %d daemon %d" % (os.getuid(), i), paths, sinks[i].path, user, seed * 1000 + i)
               for i in range(daemons)]
    threads = [threading.Thread(target=c.run, args=(seconds,), daemon=True) for c in clients]
    for thread in threads:
        thread.start()
    deadline = time.monotonic() + seconds + JOIN_LIMIT
    for thread in threads:
        thread.join(max(0.0, deadline - time.monotonic()))
    for sink in sinks:
        sink.close()
    print(json.dumps([dict(c.summary(), ended=not t.is_alive()) for c, t in zip(clients, threads)]), flush=True)


def main():
    mode = sys.argv[1]
    seed, seconds, count = int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
    if mode == "tricks":
        result = Tricks(seed, seconds, count, sys.argv[5] == "oob", sys.argv[6], sys.argv[7:]).fire()
        print(json.dumps(result), flush=True)
    elif mode == "honest":
        honest(seed, seconds, count, sys.argv[5], sys.argv[6:])
    else:
        raise SystemExit("unknown mode " + mode)


if __name__ == "__main__":
    main()
