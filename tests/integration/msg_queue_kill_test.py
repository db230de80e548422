#!/usr/bin/env python3
"""The message queue of the real quelt-agent under kill -9. A fake local daemon reports over the agent's local socket
(statistics, infections and configuration saves of two applications, each with its own number) while the fake
central server by turns acknowledges at once, withholds its answers, or drops the link; the agent is killed with
SIGKILL at random moments and started again, and the server is restarted now and then. Finally the agent runs with a
server that acknowledges everything until its queues are empty. The server's ledger, kept across connections and
restarts, then has to show:
  - every accepted report (its local request answered) reached the server; of the configuration saves, the last
    one the server received for an application is the newest accepted one or newer;
  - every report received but not acknowledged came again after that (a save may be replaced by a newer one);
  - statistics and infections first arrived in the order they were accepted;
  - within one run of the agent no acknowledged report was sent again.

  msg_queue_kill_test.py <quelt-agent> <tests/peers dir> <common ini>

QUELT_KILL_SEED=<n> repeats the kill moments of an earlier run (the seed is printed).
"""

import collections
import os
import random
import re
import shutil
import signal
import sys
import tempfile
import threading
import time
import unittest

from enterprise_rig import EnterpriseTestBase, wait_until
import ipc_client as ipc  # noqa: E402  (found through the peers directory the rig puts on the path)
from fake_server import parameters  # noqa: E402

KILLS = 30
SERVER_RESTART_EVERY = 10
EARLY_KILLS = 0.2          # the share of kills that come before the agent accepted a report
LONGEST_LIFE = 1.5         # seconds an agent lives on after it accepted its first report
REPORT_PAUSE = 0.02        # between two reports of the fake daemon
STATISTICS_BASE = 900000000  # the scanned-objects counter of statistics report n is this plus n: one 9-digit number

# Applications of the configuration saves, with their component.
APPS = {8: "mail", 7: "daemon"}
AMC = ("application mail id 8 components mail Mail endcomponents endapplication\n"
       "application daemon id 7 components daemon Daemon endcomponents endapplication\n")

ACKS = {"STATISTICS": "ACCEPTED", "VIRUS": "ACCEPTED", "SAVECONFIG": "CONFIGACCEPTED OK"}
LOGIN_RULES = ["GETRIGHTS reply RIGHTS 0", "GETCONFIG echo CONFIG 5", "GETINSTALL reply INSTALLLIST",
               "GETMYSCHEDULE reply SCHEDULE"]
# What the server answers, and so what an answer in the ledger belongs to.
ANSWER_OF = dict(ACKS, GETRIGHTS="RIGHTS", GETCONFIG="CONFIG", GETINSTALL="INSTALLLIST", GETMYSCHEDULE="SCHEDULE",
                 PING="PONG")
MODES = ("reply", "withhold", "drop")
QUEUE_ITEMS = ("stat-queue", "conf-queue", "jobx-queue")
KIND_NAMES = {"statistics": "STATISTICS", "virus": "VIRUS", "save": "SAVECONFIG"}
DRAIN_ROUNDS = 3
QUIET = 1.5                # seconds without a ledger line that end a drain round


def rules_for(mode):
    if mode == "drop":
        return ["%s drop" % name for name in ACKS]
    return ["%s %s %s" % (name, mode, answer) for name, answer in ACKS.items()]


class FakeDaemon:
    """A local daemon reporting from a thread, one report after the other, reconnecting whenever the agent goes away.
    Report n is statistics, an infection or a configuration save (of the two applications by turns) as n % 3 says; it
    counts as accepted once the agent answered its request with success."""

    def __init__(self, address):
        self.address = address
        self.accepted = []   # (kind, n, application) in the order the answers came
        self.refused = []    # requests the agent answered with a failure
        self.number = 0
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def stop(self):
        self.running = False
        self.thread.join(15)

    def _run(self):
        while self.running:
            try:
                with ipc.Connection("unix:" + self.address) as connection:
                    while self.running:
                        self._report(connection)
                        time.sleep(REPORT_PAUSE)
            except (OSError, ipc.Closed):
                time.sleep(0.02)

    def _report(self, connection):
        self.number += 1
        n = self.number
        kind = ("statistics", "virus", "save")[n % 3]
        app = None
        if kind == "statistics":
            ok = connection.exchange(ipc.globalstat([(0, STATISTICS_BASE + n)]), 4) == ipc.result(1)
        elif kind == "virus":
            record = ("/srv/object-%d" % n, 0, "detail", "Kill-%d" % n, 1, 0)
            ok = connection.exchange(ipc.virstat_ex([record]), 4) == ipc.result(1)
        else:
            app = sorted(APPS)[n // 3 % 2]
            request = ipc.config_store(app, APPS[app], 0, [("Mark", "save-%d" % n)])
            ok = connection.exchange(request, 8) == ipc.header(ipc.SUCCESS)
        (self.accepted if ok else self.refused).append((kind, n, app))


Event = collections.namedtuple("Event", "index run name number app")


class Ledger:
    """The server's ledger read back: every report the server received, with the agent's run it came in and whether
    the server acknowledged it. A "note run R" line, written before run R started and after every connection of the
    run before was closed, divides the runs; connections are numbered per server process ("start")."""

    def __init__(self, path):
        self.reports = []     # Event of every STATISTICS, VIRUS and SAVECONFIG received, in ledger order
        self.acked = set()    # indexes of the acknowledged ones
        self.mismatched = []  # answers that do not fit the command they were paired with
        self.runs = set()     # runs in which the server received anything
        with open(path, encoding="latin-1") as f:
            text = f.read()
        self._read(text[:text.rfind("\n") + 1].splitlines())  # a line still being written is left for later

    def _read(self, lines):
        server = 0
        run = None
        awaiting = collections.defaultdict(collections.deque)  # (server, connection) -> (name, report index)
        for line in lines:
            if line == "start":
                server += 1
                continue
            if line.startswith("note run "):
                run = line[len("note run "):]
                continue
            kind, connection, text = line.split(" ", 2)
            key = (server, connection)
            if kind == "recv":
                self.runs.add(run)
                name = text.split(" ", 1)[0]
                index = self._received(run, name, text)
                if name in ANSWER_OF:
                    awaiting[key].append((name, index))
            elif kind == "answer":
                if not awaiting[key]:
                    self.mismatched.append(("nothing awaited", text))
                    continue
                name, index = awaiting[key].popleft()
                if not text.startswith(ANSWER_OF[name]):
                    self.mismatched.append((name, text))
                if index is not None:
                    self.acked.add(index)

    def _received(self, run, name, text):
        if name not in ACKS:
            return None
        values = " ".join(p.decode("latin-1") for p in parameters(text.partition(" ")[2]))
        pattern = {"STATISTICS": r"\b9(\d{8})\b", "VIRUS": r"Kill-(\d+)", "SAVECONFIG": r"save-(\d+)"}[name]
        found = re.search(pattern, values)
        if found is None:
            raise AssertionError("a report without a number: %r" % text)
        app = int(values.split(" ", 1)[0]) if name == "SAVECONFIG" else None
        self.reports.append(Event(len(self.reports), run, name, int(found.group(1)), app))
        return len(self.reports) - 1


class MsgQueueKillTest(EnterpriseTestBase):
    def setUp(self):
        super().setUp()
        self.tmp = tempfile.mkdtemp(prefix="msg-queue-kill-")
        self.ledger = os.path.join(self.tmp, "ledger")
        self.ledger_size, self.ledger_since = -1, 0.0

    def tearDown(self):
        super().tearDown()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start_server(self, port=None):
        args = ["--id", "station-1", "--password", "secret-1", "--ledger", self.ledger]
        for rule in LOGIN_RULES + rules_for("reply"):
            args += ["--rule", rule]
        return self.server(*args, port=port)

    def restart_server(self, server):
        server.stop()
        self.servers.remove(server)
        return self.start_server(port=server.port)

    @staticmethod
    def wait_connections_closed(server):
        """Once the server has seen the end of every connection, everything the agent sent is in the ledger."""
        def closed():
            ends = len(server.matching(r"closed$")) + len(server.matching(r"error "))
            return ends >= len(server.matching(r"sent \d+ PROTOCOL "))
        if not wait_until(closed):
            raise AssertionError("the server still holds a connection of a killed agent:\n" + server.text())

    def kill_runs(self, server, agent, daemon, rng):
        for run in range(KILLS):
            if run and run % SERVER_RESTART_EVERY == 0:
                server = self.restart_server(server)
            mode = MODES[run % len(MODES)]
            for rule in rules_for(mode):
                server.control("rule " + rule)
            server.control("note run %d" % run)
            accepted = len(daemon.accepted)
            agent.start()
            if rng.random() < EARLY_KILLS:
                time.sleep(rng.uniform(0, 1.0))  # while it starts, loads its queues or logs in
            else:
                self.assertTrue(wait_until(lambda: len(daemon.accepted) > accepted),
                                "run %d: the agent accepted no report after its restart; its log:\n%s"
                                % (run, agent.log()))
                self.live_for(server, mode, rng.uniform(0.05, LONGEST_LIFE), rng)
            agent.process.kill()
            agent.process.wait()
            agent.stop()
            self.wait_connections_closed(server)
        return server

    @staticmethod
    def live_for(server, mode, lifetime, rng):
        """Waits the lifetime; in half of the withholding runs the server sends what it held back on the way."""
        if mode == "withhold" and rng.random() < 0.5:
            early = rng.uniform(0, lifetime)
            time.sleep(early)
            for name in ACKS:
                server.control("release " + name)
            lifetime -= early
        time.sleep(lifetime)

    def drain(self, server, agent, daemon):
        """The last runs: everything acknowledged, until a clean stop leaves the queues empty. A run ends once every
        accepted report has arrived and the server has heard nothing new for a while; whatever was still queued
        then goes in the next round."""
        for rule in rules_for("reply"):
            server.control("rule " + rule)
        wanted = {(KIND_NAMES[kind], n) for kind, n, _ in daemon.accepted if kind != "save"}
        for attempt in range(DRAIN_ROUNDS):
            run = "final-%d" % attempt
            server.control("note run " + run)
            agent.start()
            self.assertTrue(wait_until(lambda: self.quiet_with(run, wanted), timeout=60),
                            "accepted reports still missing; agent log:\n" + agent.log())
            agent.signal(signal.SIGTERM)
            self.assertEqual(0, agent.process.wait(20), "the agent's stop after the drain failed")
            agent.stop()
            left = [name for name in QUEUE_ITEMS if agent.has_item(name)]  # an empty queue leaves no item
            if not left:
                return
        self.fail("records still queued in %s after %d rounds" % (left, DRAIN_ROUNDS))

    def quiet_with(self, run, wanted):
        """The run has logged in, every wanted report was received, and the ledger is unchanged for QUIET seconds."""
        size = os.path.getsize(self.ledger)
        if size != self.ledger_size:
            self.ledger_size, self.ledger_since = size, time.monotonic()
            return False
        if time.monotonic() - self.ledger_since < QUIET:
            return False
        ledger = Ledger(self.ledger)
        return run in ledger.runs and wanted <= {(event.name, event.number) for event in ledger.reports}

    def test_accepted_reports_survive_kill_9_and_reach_the_server_at_least_once(self):
        seed = int(os.environ.get("QUELT_KILL_SEED", random.randrange(1 << 30)))
        print("QUELT_KILL_SEED=%d" % seed, flush=True)
        rng = random.Random(seed)
        server = self.start_server()
        agent = self.agent(server.port)
        agent.write_amc(AMC)
        self.known_station(agent)
        daemon = FakeDaemon(os.path.join(agent.dir, "ipc/.agent"))
        try:
            server = self.kill_runs(server, agent, daemon, rng)
        finally:
            daemon.stop()
        self.drain(server, agent, daemon)

        self.assertEqual([], daemon.refused)
        ledger = Ledger(self.ledger)
        self.assertEqual([], ledger.mismatched)
        self.check_scenario_happened(daemon, ledger)
        self.check_every_accepted_report_arrived(daemon, ledger)
        self.check_every_unacknowledged_report_came_again(ledger)
        self.check_statistics_first_arrived_in_acceptance_order(daemon, ledger)
        self.check_no_acknowledged_report_was_sent_again_in_its_run(ledger)

    def check_scenario_happened(self, daemon, ledger):
        """Guards against a run that proves nothing: reports of each kind were accepted, and some report that the
        server had received came again in a later run of the agent, so kills really cut sends short."""
        self.assertEqual({"statistics", "virus", "save"}, {kind for kind, _, _ in daemon.accepted})
        runs = collections.defaultdict(set)
        for event in ledger.reports:
            runs[(event.name, event.number)].add(event.run)
        resent = sum(1 for seen in runs.values() if len(seen) > 1)
        self.assertGreater(resent, 0, "no report was ever sent again after a restart")
        print("%d reports accepted, %d received, %d of them again after a restart"
              % (len(daemon.accepted), len(runs), resent), flush=True)

    def check_every_accepted_report_arrived(self, daemon, ledger):
        received = {(event.name, event.number) for event in ledger.reports}
        missing = [n for kind, n, _ in daemon.accepted if kind != "save" and (KIND_NAMES[kind], n) not in received]
        self.assertEqual([], missing, "accepted reports that never reached the server")
        last_save = {}
        for event in ledger.reports:
            if event.name == "SAVECONFIG":
                last_save[event.app] = event.number
        newest = {app: n for kind, n, app in daemon.accepted if kind == "save"}
        for app, n in newest.items():
            self.assertGreaterEqual(last_save.get(app, -1), n,
                                    "application %d: the server's last save is older than the newest accepted" % app)

    def check_every_unacknowledged_report_came_again(self, ledger):
        lost = []
        for event in ledger.reports:
            if event.index in ledger.acked:
                continue
            later = ledger.reports[event.index + 1:]
            if event.name == "SAVECONFIG":
                again = any(e.name == "SAVECONFIG" and e.app == event.app and e.number >= event.number for e in later)
            else:
                again = any(e.name == event.name and e.number == event.number for e in later)
            if not again:
                lost.append(event)
        self.assertEqual([], lost, "received without an acknowledgement and never sent again")

    def check_statistics_first_arrived_in_acceptance_order(self, daemon, ledger):
        first = {}
        for event in ledger.reports:
            if event.name != "SAVECONFIG":
                first.setdefault(event.number, event.index)
        order = [(first[n], n) for kind, n, _ in daemon.accepted if kind != "save"]
        out_of_order = [(a[1], b[1]) for a, b in zip(order, order[1:]) if b[0] < a[0]]
        self.assertEqual([], out_of_order, "accepted one after the other, but the second arrived first")

    def check_no_acknowledged_report_was_sent_again_in_its_run(self, ledger):
        acked_in_run = set()
        again = []
        for event in ledger.reports:
            key = (event.run, event.name, event.number)
            if key in acked_in_run:
                again.append(event)
            if event.index in ledger.acked:
                acked_in_run.add(key)
        self.assertEqual([], again, "sent again in the run where the server had acknowledged it")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
