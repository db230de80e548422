#!/usr/bin/env python3
"""The real quelt-agent with its cache on a 2 MiB tmpfs that the test fills and empties again, fed by fake daemons
(tests/peers/ipc_client.py) and logged in at the fake central server (tests/peers/fake_server.py):
  - every report answered as kept reaches the server once, and none answered as not kept does; an "i am" whose
    begin cannot be stored is answered with a failure, not left unanswered;
  - a minute of refusals costs a couple of log lines, not one or more per refusal: the first failure with the
    system's reason ("No space left on device"), at most one more a minute with the counts, and one when storing
    works again with the number refused meanwhile;
  - the end of a run whose daemon went away while the disk was full reaches the server once space returns.

  full_disk_test.py <quelt-agent> <tests/peers dir> <common ini>

The script runs itself again in a mount namespace of its own (unshare), where it mounts the tmpfs; it exits with 77,
which CTest counts as skipped, where it cannot (not root, no mount namespaces, no tmpfs).
"""

import errno
import os
import re
import subprocess
import sys
import time
import unittest

NAMESPACE_MARK = "QUELT_FULL_DISK_NAMESPACE"
SKIP = 77


def skip(reason):
    print("skipped: " + reason, flush=True)
    sys.exit(SKIP)


def run_in_own_mount_namespace():
    if os.environ.get(NAMESPACE_MARK) == "1":
        return
    if os.geteuid() != 0:
        skip("mounting a tmpfs needs root")
    probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                            "d=$(mktemp -d) && mount -t tmpfs -o size=2m tmpfs \"$d\" && umount \"$d\" && rmdir \"$d\""],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if probe.returncode != 0:
        skip("no mount namespace with a tmpfs here")
    env = dict(os.environ, **{NAMESPACE_MARK: "1"})
    command = ["unshare", "--mount", "--propagation", "private", sys.executable, os.path.abspath(__file__)]
    sys.exit(subprocess.call(command + sys.argv[1:], env=env))


if __name__ == "__main__":
    run_in_own_mount_namespace()

from enterprise_rig import WAIT, EnterpriseTestBase, wait_until  # noqa: E402
import ipc_client as ipc  # noqa: E402  (found through the peers directory the rig puts on the path)

SERVER_RULES = ["GETRIGHTS reply RIGHTS 0", "GETCONFIG echo CONFIG 0", "GETINSTALL reply INSTALLLIST",
                "GETMYSCHEDULE reply SCHEDULE", "BEGIN reply ACCEPTED", "END reply ACCEPTED",
                "STATISTICS reply ACCEPTED", "VIRUS reply ACCEPTED"]
AMC = "application daemon id 9 components daemon Main endcomponents endapplication\n"
# Longer than the agent's minute between two lines about the same failure, so that the second one shows.
FULL_SECONDS = 70
PAUSE = 0.01
BASE = 900000000  # report n counts BASE + n scanned objects: one 9-digit number to find at the server
FIRST_FAILURE = "[Msg queue] Failed to store message queues to cache: "
STILL_FAILING = "[Msg queue] Still failing to store message queues to cache ("
STORED_AGAIN = re.compile(r"\[Msg queue\] Message queues are stored to cache again; (\d+) reports were refused "
                          r"meanwhile")
LOUD = re.compile(r" (FATAL|ERROR|WARN) ")


class Daemon:
    """One fake daemon's connection. A request the agent leaves unanswered (it closes the connection or stays
    silent) is counted, and the daemon connects again."""

    def __init__(self, address):
        self.address = address
        self.connection = None
        self.unanswered = 0

    def exchange(self, request, size):
        try:
            if self.connection is None:
                self.connection = ipc.Connection("unix:" + self.address, timeout=WAIT)
            return self.connection.exchange(request, size)
        except (OSError, ipc.Closed):
            self.unanswered += 1
            self.close()
            return None

    def close(self):
        if self.connection is not None:
            self.connection.close()
            self.connection = None


class FullDiskTest(EnterpriseTestBase):
    def setUp(self):
        super().setUp()
        self.mounts = []

    def tearDown(self):
        # The agents stop before their caches are unmounted, and the trees go after: a mount point cannot be
        # removed, and the tree around it would stay behind.
        for agent in self.agents:
            agent.stop()
        for path in self.mounts:
            subprocess.call(["umount", "-l", path])
        super().tearDown()

    def start(self):
        server = self.server(*[arg for rule in SERVER_RULES for arg in ("--rule", rule)])
        agent = self.agent(server.port)
        subprocess.check_call(["mount", "-t", "tmpfs", "-o", "size=2m,mode=0755", "tmpfs", agent.cache])
        self.mounts.append(agent.cache)
        agent.write_amc(AMC)
        self.known_station(agent)
        agent.start()
        server.wait_for(r"app 1 GETMYSCHEDULE$")
        self.address = os.path.join(agent.dir, "ipc/.agent")
        self.assertTrue(wait_until(lambda: os.path.exists(self.address)), agent.log())
        self.filler = os.path.join(agent.cache, "filler")
        return server, agent

    def fill(self):
        """Writes the filler until the file system is full, to its last byte."""
        with open(self.filler, "wb", buffering=0) as f:
            for chunk in (b"\0" * 65536, b"\0"):
                while True:
                    try:
                        f.write(chunk)
                    except OSError as error:
                        if error.errno != errno.ENOSPC:
                            raise
                        break

    def free(self):
        os.unlink(self.filler)

    def daemon(self, pid, user):
        """A daemon that has told the agent who it is."""
        daemon = Daemon(self.address)
        self.assertEqual(ipc.header(ipc.SUCCESS), daemon.exchange(ipc.iam(9, "daemon", pid, user, "-d"), 8))
        return daemon

    def report(self, daemon):
        """Sends the next numbered report; True when the agent kept it."""
        n = self.next_report
        self.next_report += 1
        answer = daemon.exchange(ipc.globalstat([(0, BASE + n)]), 4)
        if answer == ipc.result(1):
            self.kept.append(n)
        elif answer == ipc.result(0):
            self.refused.append(n)
        return answer == ipc.result(1)

    def report_until_refused(self, daemon):
        refused = len(self.refused)
        while len(self.refused) == refused:
            self.report(daemon)
            self.assertLess(self.next_report, 100000, "the agent keeps storing on a full disk")

    def try_iam(self, pid):
        """An "i am" on a connection of its own, closed after the answer: the run it began, if any, ends then."""
        daemon = Daemon(self.address)
        answer = daemon.exchange(ipc.iam(9, "daemon", pid, "bob", "-d"), 8)
        daemon.close()
        self.unanswered += daemon.unanswered
        return answer

    def test_a_full_disk_refuses_reports_openly_in_a_few_log_lines_and_loses_no_end(self):
        server, agent = self.start()
        self.kept, self.refused, self.next_report, self.unanswered = [], [], 0, 0
        reporter = self.daemon(1000, "ann")
        ending = self.daemon(4321, "eve")
        run_id = self.run_of(server, "eve")
        socket = re.search(r"\[Server\] sock (\d+), app 9, comp daemon, pid 4321,", agent.log()).group(1)
        for _ in range(20):
            self.report(reporter)
        self.assertEqual(list(range(20)), self.kept)

        # A minute and more of a full disk, with a daemon that keeps sending and one that keeps saying who it is.
        log_before = len(agent.log().splitlines())
        full_since = time.monotonic()
        self.fill()
        self.report_until_refused(reporter)
        iam_answers = []
        while time.monotonic() - full_since < FULL_SECONDS:
            iam_answers.append(self.try_iam(5000 + len(iam_answers)))
            self.report(reporter)
            time.sleep(PAUSE)
        full_seconds = time.monotonic() - full_since
        full_lines = agent.log().splitlines()[log_before:]
        refused_iams = iam_answers.count(ipc.header(ipc.FAILURE))
        loud = [line for line in full_lines if LOUD.search(line)]
        print("%.0f s of a full disk: %d reports kept and %d refused, %d of %d \"i am\" refused; %d ERROR/WARN lines, "
              "%.1f a minute" % (full_seconds, len(self.kept) - 20, len(self.refused), refused_iams, len(iam_answers),
                                 len(loud), len(loud) * 60.0 / full_seconds), flush=True)

        # The end of a run whose daemon goes while nothing can be stored: the server withholds its answers, so that
        # the queue, whose first report then waits for one, cannot shrink and let a write through.
        self.free()
        for name in ("STATISTICS", "BEGIN", "END"):
            server.control("rule %s withhold ACCEPTED" % name)
        rules_set = server.wait_for(re.escape("ok rule END withhold ACCEPTED"))[0]
        self.assertTrue(self.report(reporter))
        # The first report the server takes from now on waits: this one, or the end of a run that ended on the full
        # disk, which the queue sends first once its retry stores it.
        withheld = r"params \d+ (STATISTICS|BEGIN|END) "
        self.assertTrue(wait_until(lambda: any(t > rules_set for t, _ in server.matching(withheld))), server.text())
        self.fill()
        self.report_until_refused(reporter)
        disconnected = "[Server] Client disconnected at socket %s\n" % socket
        ending.close()
        self.assertTrue(wait_until(lambda: disconnected in agent.log()), agent.log())
        self.report(reporter)  # answered once the keeper, which keeps the end, has let go of its lock

        self.free()
        for name in ("STATISTICS", "BEGIN", "END"):
            server.control("rule %s reply ACCEPTED" % name)
            server.control("release " + name)
        self.assertTrue(wait_until(lambda: [run_id, "9", "0"] in self.ends(server)),
                        "the end of the run that ended on a full disk never arrived:\n" + agent.log())
        for _ in range(20):
            self.assertTrue(self.report(reporter))
        reporter.close()

        self.assertEqual(0, reporter.unanswered + self.unanswered, "requests left unanswered")
        self.assertEqual(len(iam_answers), refused_iams + iam_answers.count(ipc.header(ipc.SUCCESS)))
        self.assertGreater(refused_iams, 0)

        wait_until(lambda: set(self.kept) <= set(self.statistics_at(server)))
        counts = self.statistics_at(server)
        self.assertEqual({n: 1 for n in self.kept}, {n: counts.get(n, 0) for n in self.kept},
                         "reports answered as kept lost or doubled")
        self.assertEqual([], [n for n in self.refused if n in counts], "reports answered as not kept were sent")
        self.assertTrue(wait_until(lambda: self.every_run_ended_once(server)), server.text())

        first = [line for line in agent.log().splitlines() if FIRST_FAILURE in line]
        self.assertTrue(first)
        self.assertIn("No space left on device", first[0])
        # A minute and more of refusals: a line about the failure a minute at most (two in FULL_SECONDS), one about
        # writes working again a minute at most, and the same for each queue's journal.
        self.assertLessEqual(sum(1 for line in full_lines if FIRST_FAILURE in line or STILL_FAILING in line), 2,
                             "\n".join(loud))
        self.assertLessEqual(sum(1 for line in full_lines if STORED_AGAIN.search(line)), 2, "\n".join(loud))
        self.assertLessEqual(len(loud), 6, "\n".join(loud))
        # The line that says writes work again may wait a minute after the one before.
        total = len(self.refused) + refused_iams
        self.assertTrue(wait_until(lambda: self.refusals_told(agent) == total, timeout=90),
                        "%d refused, the log told %d" % (total, self.refusals_told(agent)))

    @staticmethod
    def run_of(server, user):
        """The run id of the BEGIN the server received for the user's daemon."""
        def begins():
            return [decoded(line) for _, line in server.matching(r"params \d+ BEGIN ")]
        wait_until(lambda: any(p[3] == user for p in begins()))
        return [p[1] for p in begins() if p[3] == user][0]

    @staticmethod
    def ends(server):
        return [decoded(line)[1:] for _, line in server.matching(r"params \d+ END ")]

    @staticmethod
    def every_run_ended_once(server):
        begun = sorted(decoded(line)[1] for _, line in server.matching(r"params \d+ BEGIN "))
        ended = sorted(decoded(line)[1] for _, line in server.matching(r"params \d+ END "))
        return begun == ended and len(set(begun)) == len(begun)

    @staticmethod
    def refusals_told(agent):
        return sum(int(n) for n in STORED_AGAIN.findall(agent.log()))

    @staticmethod
    def statistics_at(server):
        """How often the server received each report, by number."""
        counts = {}
        for _, line in server.matching(r"params \d+ STATISTICS "):
            n = int(decoded(line)[3]) - BASE
            counts[n] = counts.get(n, 0) + 1
        return counts


def decoded(line):
    """The parameters of a fake server "params C NAME P..." line, as texts."""
    return [bytes.fromhex(p).decode() if p != "-" else "" for p in line.split(" ")[3:]]


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
