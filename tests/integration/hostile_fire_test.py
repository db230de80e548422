#!/usr/bin/env python3
"""A minute of hostile fire at the real quelt-agent's local server. One standalone agent listens on two 0666 sockets;
a local user (another uid, through setpriv) plays tricks on both at random, several at once (tests/peers/
hostile_tricks.py: bytes out of band, passed descriptors, closes and half-closes anywhere in a request, requests cut
and held, connects that leave before the accept, floods of connects, connections past the per-user limit, unknown
protocol ids without pause, huge length fields, answers never read, resets, subscriptions to a root-only socket and
to the agent's own); beside it honest daemons of root and of a second unprivileged user send every message the server
serves and time every answer. The fire is played once; each case then judges one side of it: every honest request
answered byte for byte within its bound, the agent's CPU, its descriptors after the fire, its log's growth, no
sanitizer report and the orderly stop, every trick played to its end, and the hostile subscriptions refused without
a connect to the root-only socket.

  hostile_fire_test.py <quelt-agent> <tests/peers dir>

HOSTILE_FIRE_SEED=<n> repeats the draws of an earlier run (each run prints its seed). Without root (no other users
through setpriv) the suite is skipped, with exit status 77.
"""

import json
import os
import random
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import local_services_test as services  # noqa: E402  (takes the same arguments)
import hostile_tricks  # noqa: E402  (tests/peers, on the path through local_services_test)
from notice_listener import NoticeSink  # noqa: E402

ipc = services.ipc

HOSTILE = 12345
HONEST_USER = 12346
FIRE_SECONDS = 60.0
HOSTILE_WORKERS = 6
ROOT_DAEMONS = 3
USER_DAEMONS = 2
# Each honest request, from its first byte sent to its answer's last byte read, and each honest connect, room in the
# listen queue included. Under the fire the slowest answer took 0.10-0.43 s (p99 8-17 ms) in the ASan+UBSan and the
# ThreadSanitizer builds, on eight cores loaded some five times over and on two of them shared by both builds'
# suites. Before the maintain loop served every ready entry of its poll, a flood on one listener held the other's
# connects for up to 3 s.
ANSWER_BOUND = 2.0
# The agent's CPU over the fire, in cores: the fire as it is now, the flood of unknown ids going on past its first
# connection, cost it 28-41 % of one in the ASan+UBSan build and 29-47 % in the ThreadSanitizer one (up to 39 % there
# before, when that flood stopped at its first connection), and a maintain thread that spins holds a whole one on an
# idle machine (on a loaded one, what the scheduler lends it).
CPU_BOUND = 0.6
# What the log may grow by during the fire: at the default levels each failed request of the tricks writes its lines
# (some 100 KB in all), and a loop that logs as it spins writes megabytes a second.
LOG_BOUND = 4 << 20
# From SIGTERM to the pid file's removal, the agent's last step: a stop cuts what a peer holds at once. The exit after
# it is not counted: a sanitized process checks its heap for leaks then, which takes seconds on a loaded machine.
STOP_LIMIT = 8.0
WAIT = 30.0


def descriptors(pid):
    """The targets of the process's open descriptors."""
    found = []
    for name in os.listdir("/proc/%d/fd" % pid):
        try:
            found.append(os.readlink("/proc/%d/fd/%s" % (pid, name)))
        except OSError:
            pass  # closed meanwhile
    return found


def sockets_of(pid):
    return [target for target in descriptors(pid) if target.startswith("socket:")]


def cpu_seconds(pid):
    """The process's user and system time, all its threads together."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def out_of_band_on_unix_sockets():
    """None where a unix stream socket takes a byte out of band, else why not."""
    one, other = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        one.send(b"!", socket.MSG_OOB)
        return None
    except OSError as error:
        return "the kernel refuses MSG_OOB on unix stream sockets (%s)" % os.strerror(error.errno)
    finally:
        one.close()
        other.close()


def finish(process, timeout):
    """(the JSON line the peer printed last, its standard error); kills it past the time-out."""
    try:
        out, err = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        out, err = process.communicate()
        err += "\n(killed after %.0f s)" % timeout
    lines = [line for line in out.splitlines() if line.startswith(("{", "["))]
    return (json.loads(lines[-1]) if lines else None), err


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))] if ordered else float("nan")


@unittest.skipUnless(os.geteuid() == 0 and os.path.exists("/usr/bin/setpriv"),
                     "needs root and setpriv to run peers as other users")
class HostileFire(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.seed = int(os.environ.get("HOSTILE_FIRE_SEED") or random.SystemRandom().randrange(1 << 31))
        sys.stderr.write("seed %d (HOSTILE_FIRE_SEED=%d draws the same tricks again)\n" % (cls.seed, cls.seed))
        cls.cleanups = []
        cls.started = time.monotonic()
        try:
            cls.fire()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        while cls.cleanups:
            try:
                cls.cleanups.pop()()
            except Exception as error:  # noqa: BLE001 - the other cleanups still run
                sys.stderr.write("cleanup failed: %s\n" % error)

    @classmethod
    def add_cleanup(cls, function, *args):
        cls.cleanups.append(lambda: function(*args))

    @classmethod
    def fire(cls):
        # The sockets, the peers' copies and the honest user's notice sockets in a directory every user may enter.
        cls.dir = services.peer_scripts(cls.add_cleanup, "hostile_tricks.py", "passing_user.py", "notice_listener.py")
        notices = os.path.join(cls.dir, "notices")
        os.mkdir(notices)
        os.chown(notices, HONEST_USER, HONEST_USER)
        cls.paths = [os.path.join(cls.dir, name) for name in (".agent-a", ".agent-b")]
        # A socket only root may connect to, where the hostile user asks the agent to send its notices.
        root_only = NoticeSink(os.path.join(cls.dir, "root-only"), mode=0o600)
        cls.cleanups.append(root_only.close)

        # The default levels, which a flood of failing requests meets in the field.
        agent = services.AgentRun(extra={"Server": {"Address": ", ".join("local:" + p for p in cls.paths)},
                                         "Logging": {"Level": "info", "IPCLevel": "Alert"}})
        cls.agent = agent
        cls.cleanups.append(agent.stop)
        cls.pid = agent.process.pid
        # What the agent prints, a sanitizer's report included, read as it comes so that no pipe fills.
        cls.output = []
        cls.drains = [threading.Thread(target=lambda s=stream: cls.output.extend(iter(lambda: s.read1(4096), b"")),
                                       daemon=True) for stream in (agent.process.stdout, agent.process.stderr)]
        for drain in cls.drains:
            drain.start()
        listeners = len(sockets_of(cls.pid))
        log_path = os.path.join(agent.dir, "agent.log")

        # One round of every honest request on a quiet agent, root's and the user's, on each socket.
        cls.quiet = cls.honest_fire(0, notices)
        if not services.wait_until(lambda: len(sockets_of(cls.pid)) == listeners, WAIT):
            raise AssertionError("the quiet rounds' connections are still open: %s" % descriptors(cls.pid))
        cls.fds_before = descriptors(cls.pid)
        cls.log_before = os.path.getsize(log_path)
        oob_refused = out_of_band_on_unix_sockets()
        hostile = services.peer_as_user(cls.add_cleanup, HOSTILE, cls.dir, "hostile_tricks.py", "tricks", cls.seed,
                                        FIRE_SECONDS, HOSTILE_WORKERS, "no-oob" if oob_refused else "oob",
                                        root_only.path, *cls.paths)
        if hostile.stdout.readline().strip() != "firing":
            raise AssertionError("the hostile user never fired: " + hostile.stderr.read())
        cpu_before, began, cls.began = cpu_seconds(cls.pid), time.monotonic(), time.time()
        cls.honest = cls.honest_fire(FIRE_SECONDS, notices)
        cls.tricks, tricks_err = finish(hostile, FIRE_SECONDS + WAIT)
        cls.fire_took = time.monotonic() - began
        cls.cpu = (cpu_seconds(cls.pid) - cpu_before) / cls.fire_took
        cls.log_growth = os.path.getsize(log_path) - cls.log_before
        if cls.tricks is None:
            raise AssertionError("the hostile user printed no summary: " + tricks_err)
        cls.fds_back = services.wait_until(lambda: len(descriptors(cls.pid)) == len(cls.fds_before), WAIT)
        cls.fds_after = descriptors(cls.pid)

        cls.stop_agent()
        root_only.close()
        cls.root_only_connects = root_only.accepted
        cls.report(time.monotonic() - cls.started)

    @classmethod
    def honest_fire(cls, seconds, notices):
        """Root's daemons here and the honest user's in a peer of its own, for seconds (0: one round of each on each
        socket); the summaries of all of them."""
        user = services.peer_as_user(cls.add_cleanup, HONEST_USER, cls.dir, "hostile_tricks.py", "honest", cls.seed + 1,
                                     seconds, USER_DAEMONS, notices, *cls.paths)
        sinks = [NoticeSink(os.path.join(cls.dir, "root-notices-%d" % i)) for i in range(ROOT_DAEMONS)]
        daemons = [hostile_tricks.HonestDaemon("root daemon %d" % i, cls.paths, sinks[i].path, "root",
                                               cls.seed * 7 + i) for i in range(ROOT_DAEMONS)]
        threads = [threading.Thread(target=d.run, args=(seconds,), daemon=True) for d in daemons]
        for thread in threads:
            thread.start()
        # Root's daemons get the time the honest user's peer gives its own.
        deadline = time.monotonic() + seconds + hostile_tricks.JOIN_LIMIT
        for thread in threads:
            thread.join(max(0.0, deadline - time.monotonic()))
        for sink in sinks:
            sink.close()
        # The peer's own deadline came before this one; past it, it closes its notice sockets and prints.
        summaries, err = finish(user, max(0.0, deadline - time.monotonic()) + WAIT)
        if summaries is None:
            raise AssertionError("the honest user printed no summary: " + err)
        return [dict(d.summary(), ended=not t.is_alive()) for d, t in zip(daemons, threads)] + summaries

    @classmethod
    def stop_agent(cls):
        pid_file = os.path.join(cls.agent.dir, "run/quelt-agent.pid")
        cls.agent.process.send_signal(signal.SIGTERM)
        sent = time.monotonic()
        services.wait_until(lambda: not os.path.exists(pid_file) or cls.agent.process.poll() is not None, STOP_LIMIT)
        cls.stopped_in = time.monotonic() - sent
        try:
            # The leak check at a sanitized process's exit stops every thread and reads the whole heap.
            cls.status = cls.agent.process.wait(3 * WAIT)
        except subprocess.TimeoutExpired:
            cls.status = None
        cls.left = [p for p in [pid_file] + cls.paths if os.path.exists(p)]
        cls.log = cls.agent.log()
        for drain in cls.drains:
            drain.join(WAIT)
        cls.output_text = b"".join(cls.output).decode("latin-1")

    @classmethod
    def report(cls, took):
        def figures(summaries):
            answers = [took for s in summaries for _, took, _ in s["answers"]]
            connects = [took for s in summaries for took, _ in s["connects"]]
            return ("%d answers p50 %.3f s, p99 %.3f s, max %.3f s; connects max %.3f s; %d problems"
                    % (len(answers), percentile(answers, 0.5), percentile(answers, 0.99), max(answers or [0]),
                       max(connects or [0]), sum(len(s["problems"]) for s in summaries)))
        sys.stderr.write(
            "quiet agent: %s\nunder fire (%.1f s): root %s\n  user %d %s\n"
            "agent CPU under fire %.0f %% of a core; descriptors %d before, %d after; log +%d bytes\n"
            "stopped %.2f s after SIGTERM, exit status %s\ntricks played: %s\nplayed to their end: %s\n"
            "ended by the agent's side: %s\nbytes sent out of band: %d\npassed descriptors: %s\nleft out: %s\n"
            "the agent connected %d times to the root-only socket for the hostile user's subscriptions, which it "
            "answered %s\n"
            "the suite's processes (the agent's included) used %.0f s of CPU in %.0f s\n"
            % (figures(cls.quiet), cls.fire_took, figures([s for s in cls.honest if s["name"].startswith("root")]),
               HONEST_USER, figures([s for s in cls.honest if not s["name"].startswith("root")]),
               100 * cls.cpu, len(cls.fds_before), len(cls.fds_after), cls.log_growth,
               cls.stopped_in, cls.status, cls.tricks["rounds"], cls.tricks["completed"], cls.tricks["ended_by"],
               cls.tricks["oob_sent"], cls.tricks["passed"], cls.tricks["left_out"] or "none", cls.root_only_connects,
               cls.tricks["subscription_answers"], sum(os.times()[:4]), took))

    def test_every_honest_request_is_answered_byte_for_byte_within_its_bound(self):
        for phase, summaries in (("quiet", self.quiet), ("under fire", self.honest)):
            for summary in summaries:
                with self.subTest(phase=phase, daemon=summary["name"]):
                    slow = [self.beside("%s %.3f s" % (step, took), began)
                            for step, took, began in summary["answers"] if took > ANSWER_BOUND]
                    slow_connects = [self.beside("connect %.3f s" % took, began)
                                     for took, began in summary["connects"] if took > ANSWER_BOUND]
                    if summary["problems"] or slow or slow_connects:
                        self.fail("%d problems, %d of %d answers and %d of %d connects past %.1f s:\n%s"
                                  % (len(summary["problems"]), len(slow), len(summary["answers"]),
                                     len(slow_connects), len(summary["connects"]), ANSWER_BOUND,
                                     "\n".join(summary["problems"][:5] + slow[:10] + slow_connects[:5])))
                    self.assertTrue(summary["ended"], "the daemon still ran after the fire, %d answers in"
                                    % len(summary["answers"]))

    def beside(self, what, began):
        """What took long, when into the fire, and the tricks under way when it began."""
        during = [name for name, start, end in self.tricks["played"] if start <= began <= end]
        return "%s at %.1f s, beside %s" % (what, began - self.began, ", ".join(
            "%d x %s" % (during.count(name), name) for name in sorted(set(during))) or "no trick")

    def test_the_agent_uses_a_bounded_share_of_a_core(self):
        self.assertLess(self.cpu, CPU_BOUND, "the agent used %.0f %% of a core under fire" % (100 * self.cpu))

    def test_the_descriptors_of_the_fire_are_closed_after_it(self):
        before, after = sorted(self.fds_before), sorted(self.fds_after)
        self.assertTrue(self.fds_back, "%d descriptors before the fire, %d %.0f s after it; new: %s"
                        % (len(before), len(after), WAIT, sorted(set(after) - set(before))[:40]))

    def test_the_log_grows_within_its_bound(self):
        self.assertLess(self.log_growth, LOG_BOUND, "the log grew by %d bytes under fire" % self.log_growth)

    def test_no_sanitizer_report_and_the_orderly_stop(self):
        reports = services.sanitizer_reports(self.pid, self.output_text, self.log)
        self.assertEqual("", reports, "the sanitizer reported (exit status %s):\n%s" % (self.status, reports))
        stop = "the log from SIGTERM on:\n" + "\n".join(
            self.log[self.log.find("Got SIGTERM"):].splitlines()[:300]) + "\noutput:\n" + self.output_text[-4000:]
        # ThreadSanitizer makes it 66 after a report.
        self.assertEqual(0, self.status, stop)
        self.assertLess(self.stopped_in, STOP_LIMIT, stop)
        self.assertEqual([], [line for line in self.log.splitlines() if "did not return within" in line], stop)
        self.assertEqual([], self.left, stop)

    def test_every_trick_was_played_to_its_end(self):
        self.assertEqual([], self.tricks["broken"][:5])
        completed = {name: count for name, count in self.tricks["completed"].items() if not name.startswith("oob")}
        self.assertEqual([], [name for name, count in completed.items() if count == 0],
                         "rounds played to their end: %s; ended by the agent's side: %s"
                         % (completed, self.tricks["ended_by"]))

    def test_bytes_out_of_band_were_among_the_tricks(self):
        left_out = {name: why for name, why in self.tricks["left_out"].items() if name.startswith("oob")}
        if left_out:
            self.skipTest("left out: " + "; ".join(sorted(set(left_out.values()))))
        completed = {name: count for name, count in self.tricks["completed"].items() if name.startswith("oob")}
        self.assertEqual([], [name for name, count in completed.items() if count == 0],
                         "rounds played to their end: %s; ended by the agent's side: %s"
                         % (completed, self.tricks["ended_by"]))

    def test_passed_descriptors_reach_the_agent_only_where_it_takes_them(self):
        passed = self.tricks["passed"]
        if services.agent_refuses_passed_descriptors():
            self.assertEqual(0, passed["taken"], passed)
        else:
            self.assertEqual(0, passed["refused"], passed)
        self.assertLess(0, passed["taken"] + passed["refused"], passed)

    def test_the_hostile_subscriptions_are_refused_and_never_connect(self):
        self.assertEqual(0, self.root_only_connects, "the agent connected to the root-only socket for the user")
        answers = self.tricks["subscription_answers"]
        self.assertEqual({ipc.header(ipc.FAILURE).hex()}, set(answers),
                         "the answers to the hostile subscriptions (hex: count): %s" % answers)


if __name__ == "__main__":
    services.run_suite([sys.argv[0]])
