#!/usr/bin/env python3
"""A minute of reloads of the real quelt-agent in enterprise mode (logged in at tests/peers/fake_server.py, reporting
to tests/peers/fake_monitor.py) under fire from local clients of every kind at once, then a stop. Each reload changes
what a reload may change: the server's addresses (one stable socket beside 12 or 13 others, about half of them new
at each reload), its threads, its request time-out, the monitor's address and the log level. Honest daemons send
every request of the local protocol on the stable socket; beside them, clients send malformed requests and requests
of an unknown id without pause, hold requests half sent and never read their answers, on the stable and the changing
sockets. Each failed request makes a serving thread log the server's addresses while a reload may replace them.

  reload_under_fire_test.py <quelt-agent> <tests/peers dir> <common ini>

It asserts that no sanitizer reported anything, that every honest request was answered exactly once and as expected,
and that the SIGTERM after the reloads ends in the orderly stop within its bound.
"""

import itertools
import json
import os
import random
import select
import signal
import socket
import subprocess
import sys
import threading
import time
import traceback

from enterprise_rig import PEERS, WAIT, EnterpriseTestBase, run_suite, wait_until
import ipc_client as ipc
from enterprise_services_test import AMC, CMDLINE, SERVER_RULES, USER
import local_services_test as services
from notice_listener import NoticeSink

RELOADS = 48
# The gaps between SIGHUPs, in turn, so that they meet the clients' rounds and the agent's one-second pause after a
# reload at different points: about a minute in all.
SIGHUP_GAPS = (1.0, 1.1, 1.2, 1.3, 1.4, 1.5)
# The changing sockets of the even and the odd configurations: 12 and 13, six of them in both, so that each reload
# removes some, adds others and keeps the rest.
EXTRA_SOCKETS = (range(0, 12), range(6, 19))
# What else changes between the even and the odd configurations. Only the start's thread count takes effect; the
# time-outs cut the requests held half sent and the answers never read, while sparing a slow honest report.
THREADS = ("8", "6")
TIMEOUTS = ("3", "6")
LEVELS = ("debug", "info")
# From SIGTERM to the pid file's removal, the agent's last step: the orderly stop's own bound in enterprise mode,
# where the server link waits up to 5 s for its STOP reply, and room for a loaded machine. A stop cuts what a local
# peer holds at once, so it ends well within this; whether it was the orderly one the log tells ("did not return
# within"). The exit after it is not counted: a sanitized process checks its heap for leaks then, which takes
# seconds on a loaded machine.
STOP_LIMIT = 8.0
UNKNOWN_ID = 0x2FFF
# An honest daemon's connections come a little apart; the hostile clients' come without pause.
HONEST_PAUSE = 0.1
REPEATS = 4
# Status requests sent at once by a client that never reads: their answers fill the agent's socket buffer.
UNREAD_REQUESTS = 4000


def honest_daemons(notice_path):
    """(name, the (request, answer) steps of one connection): every request of the local protocol, with the answer
    the agent gives it in this rig, or a tuple of the answers it may give. Start and stop have no answer of their own:
    the status request sent with each answers for it, after it."""
    # Logged in, or logging in again: every reload makes the server link anew.
    status = (ipc.status_reply(2, 0), ipc.status_reply(2, 1))
    stored = ipc.header(ipc.SUCCESS)
    kept = ipc.int32(1)
    # The store switches the level, which the server's configuration sets back to 1 at every login: the change is
    # told to the subscriber's notice socket, and to the monitor in force for the daemon that reads the
    # configuration.
    config = tuple(ipc.config_reply(ipc.SUCCESS, {"Main/Level": level, "Main/Mode": "fast"}) for level in "12")
    store = [(ipc.config_store(9, "daemon", 602, [("Main/Level", level)]), stored) for level in "21"]
    return [
        ("status", [(ipc.agent_status(), status)] * REPEATS),
        ("config", [(ipc.config(9, "daemon", 601), config)] * REPEATS),
        ("config store", store * (REPEATS // 2)),
        ("rights", [(ipc.rights(9, "daemon", 603, [5, 6]), ipc.rights_reply(ipc.SUCCESS, {5: True}))] * REPEATS),
        ("subscribe", [(ipc.subscribe(9, "daemon", 604, notice_path), stored)] * REPEATS),
        # A daemon introduces itself once a connection; its run ends with the connection.
        ("i am", [(ipc.iam(9, "daemon", 605, USER, CMDLINE), stored)]),
        ("virus statistics", [(ipc.virstat("t", [("Inf.A", 1)], [("http://a/", ["b"])]), kept)] * REPEATS),
        ("virus statistics of version 3", [(ipc.virstat("t", [("Inf.A", 1)], version=3), kept)] * REPEATS),
        ("extended virus statistics", [(ipc.virstat_ex([("/a", 0, "", "Inf.A", 1, 0)]), kept)] * REPEATS),
        ("global statistics", [(ipc.globalstat([(0, 1)]), kept)] * REPEATS),
        ("start and stop app", [(ipc.start_app("daemon", 608, USER, "-d") + ipc.agent_status(), status),
                                (ipc.stop_app("daemon", 608) + ipc.agent_status(), status)] * (REPEATS // 2)),
    ]


# Requests no parser takes, each ended by the client: a negative string length, a count of pairs far beyond what
# follows, a message id cut short.
MALFORMED = (ipc.message(ipc.CONFIG, ipc.int32(1), ipc.int32(9), ipc.int32(-16)),
             ipc.message(ipc.CONFIG_STORE, ipc.int32(9), ipc.text("daemon"), ipc.int32(1), ipc.int32(1 << 30)),
             ipc.int32(ipc.AGENT_STATUS)[:2])


# The rounds of the hostile clients, each on a connection of its own; turn counts the client's rounds.
def unknown_id(connection, turn):
    connection.send(ipc.int32(UNKNOWN_ID))
    connection.read_to_eof()


def malformed(connection, turn):
    connection.send(MALFORMED[turn % len(MALFORMED)])
    connection.stop_writing()
    connection.read_to_eof()


def half_sent(connection, turn):
    """Until the agent ends the connection: at the request's time-out, or at the stop."""
    connection.send(ipc.config(9, "daemon", 701)[:6])
    connection.read_to_eof()


def answers_never_read(connection, turn):
    """Until the agent gives up writing the answers and closes the connection."""
    connection.send(ipc.agent_status() * UNREAD_REQUESTS)
    hangup = select.poll()
    hangup.register(connection.sock, select.POLLRDHUP)
    if not hangup.poll(WAIT * 1000):
        raise socket.timeout("the agent kept a connection whose answers are never read")


def read_answer(connection, size):
    """(what came, None) once size bytes have come; else (what came, why no more did)."""
    data = b""
    try:
        while len(data) < size:
            piece = connection.sock.recv(size - len(data))
            if not piece:
                return data, "the agent closed the connection"
            data += piece
    except OSError as error:
        return data, "%s: %s" % (type(error).__name__, error)
    return data, None


class HonestDaemon:
    """A daemon that runs its steps on a connection, ends the connection, and does it again; it counts the requests
    it sent and the answers that came as expected, and records what was wrong with any other."""

    def __init__(self, name, steps, address):
        self.name = name
        self.steps = steps
        self.address = address
        self.sent = 0
        self.answered = 0
        self.problems = []

    def run(self, stop):
        try:
            while not stop.is_set():
                self.connection_round()
                time.sleep(HONEST_PAUSE)
        except Exception:  # noqa: BLE001 - a broken client is reported, not lost with its thread
            self.problems.append("the client failed: " + traceback.format_exc())

    def connection_round(self):
        try:
            connection = ipc.connection_with_room(self.address, WAIT)
        except OSError as error:
            self.problems.append("no connection to the stable socket: %s" % error)
            return
        with connection:
            for step, (request, expected) in enumerate(self.steps):
                acceptable = expected if isinstance(expected, tuple) else (expected,)
                try:
                    connection.send(request)
                except OSError as error:
                    self.problems.append("step %d could not be sent: %s" % (step, error))
                    return
                self.sent += 1
                answer, lost = read_answer(connection, len(acceptable[0]))
                if lost or answer not in acceptable:
                    self.problems.append("step %d: %s, answer %s, expected %s"
                                         % (step, lost or "a wrong answer", answer.hex(),
                                            " or ".join(a.hex() for a in acceptable)))
                    return
                self.answered += 1
            # A request answered twice leaves bytes behind the last answer.
            try:
                connection.stop_writing()
                surplus = connection.read_to_eof()
            except OSError as error:
                self.problems.append("the agent did not end the connection after the daemon did: %s" % error)
                return
            if surplus:
                self.problems.append("%d bytes after the last answer: %s" % (len(surplus), surplus[:64].hex()))


class Monitor:
    """tests/peers/fake_monitor.py on a path, its events counted."""

    def __init__(self, path):
        self.proc = subprocess.Popen([sys.executable, os.path.join(PEERS, "fake_monitor.py"), path],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        json.loads(self.proc.stdout.readline())
        # Under root the agent runs as another user, who must be able to connect.
        os.chmod(path, 0o777)
        self.events = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.events.append(json.loads(line)["event"])

    def stop(self):
        self.proc.stdin.close()
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()


def monitor_events(monitor):
    return ", ".join("%s %d" % (event, monitor.events.count(event)) for event in sorted(set(monitor.events)))


def sanitizer_reports(agent, pid):
    """The reports in the agent's output, in its log and in the files that the sanitizers' log_path names."""
    return services.sanitizer_reports(pid, b"".join(agent.output).decode("latin-1"), agent.log())


class ReloadUnderFireTest(EnterpriseTestBase):
    def setUp(self):
        super().setUp()
        self.honest_stop = threading.Event()
        self.cease_fire = threading.Event()
        self.threads = []
        self.addCleanup(self.cease_fire.set)
        self.addCleanup(self.honest_stop.set)

    def configure(self, agent, turn):
        """Sets the agent's sections to the configuration of the turn's parity; returns its changing sockets."""
        parity = turn % 2
        extras = [os.path.join(agent.dir, "ipc/.extra-%d" % i) for i in EXTRA_SOCKETS[parity]]
        agent.sections["Server"].update({"Address": ", ".join("local:" + p for p in [self.stable] + extras),
                                         "Threads": THREADS[parity], "Timeout": TIMEOUTS[parity]})
        agent.sections["Agent"].update({"MonitorAddress": "local:" + self.monitor_paths[parity], "UseMonitor": "yes"})
        agent.sections["Logging"]["Level"] = LEVELS[parity]
        return extras

    @staticmethod
    def replace_configuration(agent):
        """Writes the configuration beside agent.conf and renames it over it, as the agent asks for a reload."""
        text = "".join("[%s]\n%s" % (name, "".join("%s = %s\n" % kv for kv in values.items()))
                       for name, values in agent.sections.items())
        path = os.path.join(agent.dir, "agent.conf")
        agent.write(path + ".new", text.encode())
        os.rename(path + ".new", path)

    def fire(self, target, *args):
        thread = threading.Thread(target=target, args=args, daemon=True)
        thread.start()
        self.threads.append(thread)
        return thread

    def keep_firing(self, round_of, path_of, rounds, name):
        """round_of on a new connection to path_of() again and again until the cease-fire; rounds[name] counts the
        rounds that ended as the client meant."""
        while not self.cease_fire.is_set():
            try:
                with ipc.Connection("unix:" + path_of(), timeout=WAIT) as connection:
                    round_of(connection, rounds[name])
                rounds[name] += 1
            except (OSError, ipc.Closed):
                # A socket a reload removed, a full listen queue, the agent ended: the fire goes on.
                time.sleep(0.01)

    def test_a_minute_of_reloads_under_fire_answers_every_honest_request_once_and_ends_in_the_orderly_stop(self):
        server = self.server(*[arg for rule in SERVER_RULES for arg in ("--rule", rule)])
        agent = self.agent(server.port)
        agent.write_amc(AMC)
        self.known_station(agent)
        self.stable = os.path.join(agent.dir, "ipc/.agent")
        self.monitor_paths = [os.path.join(agent.dir, "ipc/.monitor-%s" % side) for side in "ab"]
        monitors = [Monitor(path) for path in self.monitor_paths]
        for monitor in monitors:
            self.addCleanup(monitor.stop)
        # Under root the agent runs as another user, who must be able to connect.
        sink = NoticeSink(os.path.join(agent.dir, "notices"), mode=0o777)
        self.addCleanup(sink.close)
        extras = [self.configure(agent, turn) for turn in (0, 1)]
        self.current = extras[0]
        self.configure(agent, 0)
        agent.start()
        server.wait_for(r"app 1 GETMYSCHEDULE$")
        self.wait_applied(agent, extras[0], extras[1], "the start")

        # Every configuration keeps the stable socket, so no reload may close a connection there, and a request read
        # whole while the server is paused is served after the reload: a request without its answer is lost.
        honest = [HonestDaemon(name, steps, "unix:" + self.stable) for name, steps in honest_daemons(sink.path)]
        honest_threads = [self.fire(daemon.run, self.honest_stop) for daemon in honest]
        rounds = {}
        stable = lambda: self.stable  # noqa: E731
        changing = lambda: random.choice(self.current)  # noqa: E731
        hostile = [("unknown id", unknown_id, [stable] * 2 + [changing] * 4),
                   ("malformed", malformed, [stable, changing]),
                   ("half sent", half_sent, [stable, changing]),
                   ("answers never read", answers_never_read, [stable, changing])]
        for kind, round_of, places in hostile:
            for index, path_of in enumerate(places):
                name = "%s %d" % (kind, index)
                rounds[name] = 0
                self.fire(self.keep_firing, round_of, path_of, rounds, name)

        took = self.reload_under_fire(agent, extras)
        self.honest_stop.set()
        for thread in honest_threads:
            thread.join(2 * WAIT)
        pid = agent.process.pid
        pid_file = agent.sections["Agent"]["PidFile"]
        agent.signal(signal.SIGTERM)
        sent = time.monotonic()
        wait_until(lambda: not os.path.exists(pid_file) or agent.process.poll() is not None, STOP_LIMIT)
        stopped_in = time.monotonic() - sent
        try:
            # The leak check at a sanitized process's exit stops every thread and reads the whole heap.
            status = agent.process.wait(3 * WAIT)
        except subprocess.TimeoutExpired:
            status = None
        self.cease_fire.set()
        for thread in self.threads:
            thread.join(WAIT)
        agent.drain.join(WAIT)

        sys.stderr.write("%d reloads, each applied within %.2f s (worst); stopped %.2f s after SIGTERM\n"
                         "honest requests answered of those sent: %s\nhostile rounds: %s\nmonitor events: %s\n"
                         % (RELOADS, max(took), stopped_in,
                            ", ".join("%s %d/%d" % (d.name, d.answered, d.sent) for d in honest),
                            ", ".join("%s %d" % item for item in sorted(rounds.items())),
                            "; ".join(monitor_events(m) for m in monitors)))
        with self.subTest("no sanitizer report"):
            reports = sanitizer_reports(agent, pid)
            self.assertEqual("", reports, "the sanitizer reported (exit status %s):\n%s" % (status, reports))
        with self.subTest("the orderly stop"):
            self.assert_orderly_stop(agent, status, stopped_in, extras)
        with self.subTest("every honest request answered once"):
            problems = ["%s: %s" % (d.name, problem) for d in honest for problem in d.problems[:5]]
            if problems:
                self.fail("honest requests lost or answered wrongly:\n" + "\n".join(problems))
            for daemon in honest:
                self.assertEqual(daemon.sent, daemon.answered, "%s: requests sent and answered" % daemon.name)
                self.assertGreater(daemon.answered, 0, "%s was never answered" % daemon.name)
        with self.subTest("every hostile client fired"):
            for name, count in rounds.items():
                self.assertGreater(count, 0, "the client %s never ended a round:\n%s" % (name, tail(agent)))

    def reload_under_fire(self, agent, extras):
        """RELOADS reloads, each with a SIGHUP after the configuration of the other parity was renamed in place; each
        waited for until its sockets are there and the other's are gone. Returns how long each took to apply."""
        took = []
        gaps = itertools.cycle(SIGHUP_GAPS)
        last = time.monotonic()
        for turn in range(1, RELOADS + 1):
            self.configure(agent, turn)
            self.replace_configuration(agent)
            time.sleep(max(0.0, last + next(gaps) - time.monotonic()))
            agent.signal(signal.SIGHUP)
            last = time.monotonic()
            self.wait_applied(agent, extras[turn % 2], extras[1 - turn % 2], "reload %d" % turn)
            self.current = extras[turn % 2]
            took.append(time.monotonic() - last)
        return took

    def wait_applied(self, agent, present, former, what):
        gone = [path for path in former if path not in present]

        def applied():
            return all(os.path.exists(p) for p in [self.stable] + present) and not any(map(os.path.exists, gone))

        if not wait_until(lambda: applied() or agent.process.poll() is not None) or not applied():
            self.fail("the configuration of %s was not applied (exit status %s); sanitizer lines:\n%s\nthe log's "
                      "end:\n%s" % (what, agent.process.poll(), sanitizer_reports(agent, agent.process.pid),
                                    tail(agent)))

    def assert_orderly_stop(self, agent, status, stopped_in, extras):
        log = agent.log()
        stop = "the log from SIGTERM on:\n" + "\n".join(log[log.find("[Agent] Got SIGTERM"):].splitlines()[:300])
        self.assertLess(stopped_in, STOP_LIMIT, "the stop took %.2f s; %s" % (stopped_in, stop))
        # ThreadSanitizer makes it 66 after a report.
        self.assertEqual(0, status, stop)
        self.assertEqual([], agent.log_lines("did not return within"), stop)
        left = [path for path in [agent.sections["Agent"]["PidFile"], self.stable] + extras[0] + extras[1]
                if os.path.exists(path)]
        self.assertEqual([], left, stop)


def tail(agent, lines=150):
    return "\n".join(agent.log().splitlines()[-lines:])


if __name__ == "__main__":
    run_suite([sys.argv[0]])
