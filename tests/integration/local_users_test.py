#!/usr/bin/env python3
"""The real quelt-agent's local server against hostile local users: requests that never end, users that stall
requests to hold the workers, and users that open connections until their descriptors run out. The hostile users
run as other users through setpriv (the tests must run as root, as in CI; otherwise they are skipped). One flood
meets an agent in enterprise mode, logged in at the fake central server (tests/peers/fake_server.py), and so do the
reports of an honest daemon beside a stalling user while the agent's statistics queue syncs to a slow disk
(tests/peers/slow_fs.py; that case also needs /dev/fuse, and the suite then runs in a mount namespace of its own).

  local_users_test.py <quelt-agent> <tests/peers dir> <common ini>
"""

import os
import re
import select
import signal
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import local_services_test as services  # noqa: E402  (takes the same arguments)
import enterprise_rig as enterprise  # noqa: E402
import hung_fs  # noqa: E402
import slow_fs  # noqa: E402

ipc = services.ipc
HOSTILE = 65534  # "nobody"
OTHER = 65533
# A uid that some directory services' identity mappings give to ordinary accounts; negative as a signed int.
HIGH_UID = 3000000000
# A standalone agent counts the infections reported only with a statistics server to post them to; here nothing
# answers there, and the first post would come only after five minutes anyway.
REPORTS_COUNTED = {"StandaloneMode": {"StatisticsServer": "http://127.0.0.1:9/stat"}}
MIB = 1024.0 * 1024.0
# How far above idle the agent may go under a flood of a user, and how near idle it must be again once it is over.
MEMORY_ROOM = 64 << 20
MEMORY_SETTLED = 10 << 20
# A report of 4 MiB takes the agent well under a second to read and count; room for a sanitizer build and a busy
# machine.
LARGE_REPORT_LIMIT = 10.0
# Made while the process has one thread: a mount namespace is only made for a whole process.
SLOW_FS = hung_fs.private_mounts()


# The peer that these cases run as other users, from the copy that services.peer_scripts makes.
HOSTILE_USER_PEER = "hostile_user.py"


def memory(agent, field):
    """VmRSS or VmHWM of the agent's process, in bytes."""
    with open("/proc/%d/status" % agent.process.pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no %s for the agent" % field)


def seconds_of(lines):
    return [float(line) if not line.startswith("failed") else line for line in lines]


@unittest.skipUnless(os.geteuid() == 0, "needs root to run peers as other users")
class HostileUsers(unittest.TestCase):
    def start_agent(self, server=None, descriptor_limit=None, extra=None, environment=None):
        sections = dict(extra or {}, Server=server or {})
        self.agent = services.agent_for_local_users(self, sections, descriptor_limit=descriptor_limit,
                                                    environment=environment)
        self.scripts = services.peer_scripts(self.addCleanup, HOSTILE_USER_PEER)
        self.address = "unix:" + self.agent.address

    def peer(self, uid, *args):
        return services.peer_as_user(self.addCleanup, uid, self.scripts, HOSTILE_USER_PEER, *args)

    def status_ok(self):
        return services.status_ok(self.address)

    def test_a_request_whose_bytes_keep_coming_is_cut_at_the_time_out(self):
        self.start_agent({"Timeout": "1"})
        # A config request whose component name announces 15 MiB (within the reader's bounds), sent far slower
        # than the server reads but with bytes waiting at most reads, or one byte at a time: either would take
        # seconds to complete.
        head = ipc.message(ipc.CONFIG, ipc.int32(1), ipc.int32(7), ipc.int32(15 << 20))
        for name, chunk, pause in (("streamed", 4096, 0.001), ("dribbled", 1, 0.01)):
            with self.subTest(name):
                with ipc.Connection(self.address, timeout=20.0) as connection:
                    start = time.monotonic()
                    connection.send(head)
                    try:
                        while time.monotonic() - start < 10:
                            connection.send(b"a" * chunk)
                            if pause:
                                time.sleep(pause)
                    except OSError:
                        pass
                    self.assertLess(time.monotonic() - start, 1.0 + 1.0)
        self.assertTrue(self.agent.logged("[Server] Exception in worker thread: a waiting of the request of "
                                          "connection (fd->"))
        self.assertTrue(self.agent.logged("(uid %d, pid %d): timed out (timeout=" % (os.geteuid(), os.getpid())))
        self.assertTrue(self.status_ok())

    def stall_as(self, *uids, count=10):
        """count stalled requests of each user, made before this returns."""
        stallers = [self.peer(uid, "stall", self.address, str(count)) for uid in uids]
        for staller in stallers:
            if staller.stdout.readline().strip() != "stalling":
                self.fail("the stalling peers ended: " + staller.stderr.read())
        return stallers

    def root_trials(self, stallers, count):
        """Root's status, count trials a second apart, each answered within 3 s. The trials outlast the default 15 s
        time-out: stalled requests are cut and their peers connect again while they go on. Returns the seconds each
        took and how many came after a staller had connected again."""
        times = []
        after_a_cut = 0
        for trial in range(count):
            if trial:
                time.sleep(1.0)
            if after_a_cut or select.select([staller.stdout for staller in stallers], [], [], 0)[0]:
                after_a_cut += 1
            with self.subTest(user="root", trial=trial):
                start = time.monotonic()
                self.assertTrue(self.status_ok())
                times.append(time.monotonic() - start)
                self.assertLess(times[-1], 3.0)
        return times, after_a_cut

    def test_users_that_stall_requests_leave_other_users_served_at_the_defaults(self):
        self.start_agent()
        stallers = self.stall_as(HOSTILE)
        self.assertTrue(self.agent.logged("is placed into r-pool; size=9"))  # one served, nine waiting
        other = self.peer(OTHER, "status", self.address, "20", "1")
        root_times, trials_after_a_cut = self.root_trials(stallers, 20)
        times = seconds_of(other.stdout.read().split())
        self.assertEqual(20, len(times), times)
        for trial, took in enumerate(times):
            with self.subTest(user=OTHER, trial=trial):
                self.assertIsInstance(took, float)
                self.assertLess(took, 3.0)
        self.assertGreater(trials_after_a_cut, 0, "no stalled request was cut and made again during the trials")
        self.assertEqual("reconnected", stallers[0].stdout.readline().strip())
        self.assertTrue(services.wait_until(
            lambda: re.search(r"\(uid %d, pid \d+\): timed out" % HOSTILE, self.agent.log())))
        sys.stderr.write("status behind 10 stalling peers, 20 trials: root worst %.3f s, user %d worst %.3f s; "
                         "%d root trials after a cut\n" % (max(root_times), OTHER,
                                                           max([t for t in times if isinstance(t, float)] or [0]),
                                                           trials_after_a_cut))

    def test_a_user_is_lent_the_thread_in_turn_with_users_that_stall_many_requests(self):
        # At the defaults one of the two stalling users holds a thread for the whole time-out; the other's requests
        # and the third user's take turns on the lent thread, a second of waiting for their peer each. The third
        # user's request waits for one of the five held requests ahead of it at most, not for all of them.
        self.start_agent()
        self.stall_as(HOSTILE, OTHER, count=5)
        third = self.peer(65532, "status", self.address, "6", "0.5")
        times = seconds_of(third.stdout.read().split())
        self.assertEqual(6, len(times), times)
        for trial, took in enumerate(times):
            with self.subTest(trial=trial):
                self.assertIsInstance(took, float)
                self.assertLess(took, 2.5)
        sys.stderr.write("status of a third user beside two users stalling 5 requests each: worst of 6 trials "
                         "%.3f s\n" % max([t for t in times if isinstance(t, float)] or [0]))

    def check_stalling_users_leave_root_served(self, server, users, trials, cut_by, served):
        # Each user may hold one worker; together they must still leave one to root. cut_by: the time-out text of
        # a cut that must come during the trials; served: how many of the users must have had a request served
        # (and cut) by then.
        self.start_agent(server)
        stallers = self.stall_as(*users)
        # Two served at most, the rest waiting.
        self.assertTrue(self.agent.logged("is placed into r-pool; size=%d" % (10 * len(users) - 2)))
        root_times, trials_after_a_cut = self.root_trials(stallers, trials)
        self.assertGreater(trials_after_a_cut, 0, "no stalled request was cut and made again during the trials")
        self.assertIn("timed out (timeout=%s)" % cut_by, self.agent.log())
        def served_users():
            return [uid for uid in users if re.search(r"\(uid %d, pid \d+\): timed out" % uid, self.agent.log())]
        self.assertTrue(services.wait_until(lambda: len(served_users()) >= served),
                        "of the users %s, only %s were served" % (users, served_users()))
        sys.stderr.write("status behind 10 stalling peers of each of %d users (%s): root worst of %d trials %.3f s, "
                         "median %.3f s, %d trials after a cut\n"
                         % (len(users), server or "defaults", trials, max(root_times),
                            sorted(root_times)[len(root_times) // 2], trials_after_a_cut))

    def test_two_users_that_stall_requests_leave_root_served_at_the_defaults(self):
        # The trials outlast the 15 s time-out of the request one user holds a worker with.
        self.check_stalling_users_leave_root_served(None, (HOSTILE, OTHER), 20, " 15 s", 2)

    def test_two_users_that_stall_requests_leave_root_served_by_a_single_worker(self):
        # The only worker is lent to the users' requests a second at a time.
        self.check_stalling_users_leave_root_served({"Threads": "1"}, (HOSTILE, OTHER), 20, " 1 s", 2)

    def test_six_users_that_stall_requests_leave_root_served(self):
        # One user holds a worker of the default two for the whole time-out; the other five, and all six with one
        # worker, take turns on the lent worker, a second of waiting for their peer each.
        users = (HOSTILE, OTHER, 65532, 65531, 65530, 65529)
        for server, served in ((None, 5), ({"Threads": "1"}, 6)):
            with self.subTest(server=server or "defaults"):
                self.check_stalling_users_leave_root_served(server, users, 8, " 1 s", served)
                self.agent.stop()

    def test_a_uid_of_two_to_the_31_or_more_is_held_to_a_users_bounds(self):
        # A time-out well above the lent second, so that a user taken for root would keep both threads that long.
        self.start_agent({"Timeout": "6"})
        self.scripts = services.peer_scripts(self.addCleanup, HOSTILE_USER_PEER, "bad_requests.py")
        flood = self.peer(HIGH_UID, "flood", self.address, "200")
        held = flood.stdout.readline().strip()
        if not held.isdigit():
            self.fail("the flood ended: " + flood.stderr.read())
        self.assertTrue(self.agent.logged("of user %d: 64 connections of that user are open (limit 64)" % HIGH_UID))
        descriptors = len(os.listdir("/proc/%d/fd" % self.agent.process.pid))
        self.assertLess(descriptors, 64 + 64, "the agent holds %d descriptors" % descriptors)
        services.end_process(flood)

        stallers = self.stall_as(HIGH_UID, count=4)
        start = time.monotonic()
        self.assertTrue(self.status_ok())
        root_wait = time.monotonic() - start
        self.assertLess(root_wait, 3.0, "root waited for the user's stalled requests")
        # Its own stalled requests would hold its failing ones back: it has one serving thread.
        for staller in stallers:
            services.end_process(staller)

        bad = services.peer_as_user(self.addCleanup, HIGH_UID, self.scripts, "bad_requests.py", self.address,
                                    "4242", "2", "4")
        said = bad.stdout.read().split()
        self.assertEqual("done", said[-2] if len(said) > 1 else "", bad.stderr.read())
        self.assertGreater(int(said[-1]), 10, "too few requests to spend the user's burst of lines")
        # Every failed request here is the user's: its stalled ones ended by their peer, and its unknown ids.
        worker_lines = self.agent.log().count("[Server] Exception in worker thread: ")
        self.assertEqual(10, worker_lines, "the user's failure lines are not limited to its burst")
        self.assertIn("[Server] Exception in worker thread: server: unsupported protocol ID -> 4242\n", self.agent.log())
        sys.stderr.write("uid %d: flood held %s connections, the agent %d descriptors; root's status beside its 4 "
                         "stalled requests %.3f s\n" % (HIGH_UID, held, descriptors, root_wait))

    def test_a_connection_flood_of_one_user_leaves_the_agent_and_other_users_served(self):
        # The agent runs with a common descriptor limit, which the flood alone would use up.
        self.start_agent(descriptor_limit=1024)
        flood = self.peer(HOSTILE, "flood", self.address, "1024")
        held = flood.stdout.readline().strip()
        if not held.isdigit():
            self.fail("the flood ended: " + flood.stderr.read())
        self.assertTrue(self.agent.logged("of user %d: 64 connections of that user are open (limit 64)" % HOSTILE))
        descriptors = len(os.listdir("/proc/%d/fd" % self.agent.process.pid))
        self.assertLess(descriptors, 64 + 64, "the agent holds %d descriptors" % descriptors)
        self.assertTrue(self.status_ok())
        other = self.peer(OTHER, "status", self.address, "3")
        self.assertEqual(3, len([t for t in seconds_of(other.stdout.read().split()) if isinstance(t, float)]))
        reloads = self.agent.log().count("[Server] Address: ")
        self.agent.process.send_signal(signal.SIGHUP)
        self.assertTrue(services.wait_until(lambda: self.agent.log().count("[Server] Address: ") > reloads),
                        "no reload during the flood")
        self.assertTrue(self.status_ok())
        refusals = self.agent.log().count("of user %d: " % HOSTILE)
        self.assertEqual(1, refusals, "a refusal line for each refused connection")
        services.end_process(flood)
        mine = self.peer(HOSTILE, "status", self.address, "1")
        self.assertRegex(mine.stdout.read().strip(), r"^\d+\.\d+$", "the user is not served after its flood")

    @unittest.skipIf(enterprise.THREAD_SANITIZED, enterprise.NO_MEMORY_MEASURE)
    def test_a_flood_of_new_infection_names_keeps_the_agents_memory_near_idle(self):
        # The counts wait for a post that never gets through. A sanitizer build keeps freed memory in its
        # quarantine; it gives it back here as the allocator of a plain build would.
        # name, reports, infections a report, bytes of a name
        cases = (("48,000 new names of 1 KiB, 800 a report", 60, 800, 1000),
                 ("one report of 30 MB", 1, 32000, 900))
        for name, reports, records, name_bytes in cases:
            with self.subTest(name):
                self.start_agent(extra=dict(REPORTS_COUNTED, Logging={"Level": "info"}), environment={
                    "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0:"
                    "thread_local_quarantine_size_kb=0:allocator_release_to_os_interval_ms=0"})
                idle = memory(self.agent, "VmRSS")
                flood = self.peer(HOSTILE, "names", self.address, str(reports), str(records), str(name_bytes))
                said = flood.stdout.read().split()
                self.assertEqual("named", said[0] if said else "", flood.stderr.read())
                peak = memory(self.agent, "VmHWM")
                settled = services.wait_until(lambda: memory(self.agent, "VmRSS") <= idle + MEMORY_SETTLED, 10.0)
                after = memory(self.agent, "VmRSS")
                sys.stderr.write("%s infections of user %d (%s) in %s s: resident idle %.1f MiB, peak %.1f MiB, "
                                 "%.1f MiB after\n" % (said[1], HOSTILE, name, said[2], idle / MIB, peak / MIB,
                                                         after / MIB))
                self.assertLessEqual(peak, idle + MEMORY_ROOM, "the flood took the agent from %.1f to %.1f MiB"
                                     % (idle / MIB, peak / MIB))
                self.assertTrue(settled, "the agent holds %.1f MiB of its flood, idle %.1f MiB"
                                % (after / MIB, idle / MIB))
                self.assertTrue(self.status_ok())
                self.agent.stop()

    def test_a_large_report_of_an_unprivileged_user_is_answered_within_seconds(self):
        # One report of 4 MiB: 40,000 infections of some 70 bytes each, timed from its making to its answer; alone,
        # and on the thread lent beside a user that holds the other one.
        for name, holder in (("alone", None), ("on the lent thread", OTHER)):
            with self.subTest(name):
                self.start_agent(extra=dict(REPORTS_COUNTED, Logging={"Level": "info"}))
                if holder is not None:
                    held = self.peer(holder, "held", self.address)
                    if held.stdout.readline().strip() != "held":
                        self.fail("the holding peer ended: " + held.stderr.read())
                report = self.peer(HOSTILE, "names", self.address, "1", "40000", "40")
                said = report.stdout.read().split()
                self.assertEqual("named", said[0] if said else "", report.stderr.read())
                sys.stderr.write("a report of 40,000 infections of user %d %s: answered %s s after its making "
                                 "began\n" % (HOSTILE, name, said[2]))
                self.assertLess(float(said[2]), LARGE_REPORT_LIMIT)
                self.agent.stop()


# Under root the enterprise agent runs as "nobody", whose connections are its own user's and never limited, so
# that flood comes from another user.
FLOODER = OTHER
# Every request a connection brings is answered, and every report accepted, so that none waits behind another.
SERVER_RULES = ("GETRIGHTS reply RIGHTS 1 5 1", "GETCONFIG echo CONFIG 0", "GETINSTALL reply INSTALLLIST",
                "GETMYSCHEDULE reply SCHEDULE", "BEGIN reply ACCEPTED", "END reply ACCEPTED",
                "STATISTICS reply ACCEPTED")
# How long the statistics queue's disk takes to sync: above a lent worker's second and a request time-out of 1 s.
SLOW_SYNC = 2.0
# The user whose daemon reports beside the stalling FLOODER; the agent's own user (NOBODY) is never limited.
REPORTER = 65532
# A stop cuts what a peer holds at once: what is left is the orderly stop, well under a second here.
HALF_SENT_STOP_LIMIT = 3.0


@unittest.skipUnless(os.geteuid() == 0, "needs root to run peers as other users")
class HostileUserOfAnEnterpriseAgent(enterprise.EnterpriseTestBase):
    def tearDown(self):
        if services.failed(self):
            for agent in self.agents:
                print("agent log:\n" + agent.log())
        super().tearDown()

    def start_daemon_agent(self, server, logged_in):
        """Starts an agent of the one application 9 at the server, waits for the server to log the line logged_in
        and for the local socket; returns the agent and the socket's path."""
        agent = self.agent(server.port)
        agent.write_amc("application daemon id 9 components daemon Main endcomponents endapplication\n")
        self.known_station(agent)
        agent.start()
        server.wait_for(logged_in)
        path = os.path.join(agent.dir, "ipc/.agent")
        self.assertTrue(enterprise.wait_until(lambda: os.path.exists(path)), "the local server never listened")
        return agent, path

    def test_a_connection_flood_leaves_the_server_link_and_the_cache_working(self):
        server = self.server("--id", "station-1", "--password", "secret-1",
                             *[arg for rule in SERVER_RULES for arg in ("--rule", rule)])
        agent = self.agent(server.port, {"Logging": {"IPCLevel": "info"}})
        agent.write_amc("application daemon id 9 components daemon Main endcomponents endapplication\n")
        self.known_station(agent)
        agent.start(descriptor_limit=1024)
        server.wait_for(r"app 1 GETMYSCHEDULE$")
        path = os.path.join(agent.dir, "ipc/.agent")
        self.assertTrue(enterprise.wait_until(lambda: os.path.exists(path)), "the local server never listened")
        address = "unix:" + path

        scripts = services.peer_scripts(self.addCleanup, HOSTILE_USER_PEER)
        flood = services.peer_as_user(self.addCleanup, FLOODER, scripts, HOSTILE_USER_PEER, "flood", address, "1024")
        held = flood.stdout.readline().strip()
        if not held.isdigit():
            self.fail("the flood ended: " + flood.stderr.read())
        agent.wait_log("of user %d: 64 connections of that user are open (limit 64)" % FLOODER)
        descriptors = len(os.listdir("/proc/%d/fd" % agent.process.pid))
        self.assertLess(descriptors, 64 + 64, "the agent holds %d descriptors" % descriptors)
        sys.stderr.write("enterprise agent at a limit of 1,024 descriptors: user %d holds %s connections, the agent "
                         "%d descriptors\n" % (FLOODER, held, descriptors))

        # The server link takes new data during the flood, and the cache stores it.
        server.control("rule GETRIGHTS reply RIGHTS 2 1 5 2 7")
        server.control("push RIGHTSCHANGED")
        server.wait_for(r"app 1 GETRIGHTS$", count=2)
        stored = enterprise.archive("0 0 0 0 2 0 0 0 1 5 2 7")
        self.assertTrue(enterprise.wait_until(lambda: agent.has_item("rights") and agent.item("rights") == stored),
                        "the rights the server sent during the flood are not in the cache")
        # A daemon as root is served, and its report reaches the server.
        with ipc.Connection(address, timeout=enterprise.WAIT) as daemon:
            self.assertEqual(ipc.status_reply(2, 0), daemon.exchange(ipc.agent_status(), 16))
            self.assertEqual(ipc.header(ipc.SUCCESS), daemon.exchange(ipc.iam(9, "daemon", 4321, "ann", "d"), 8))
            self.assertEqual(ipc.int32(1), daemon.exchange(ipc.globalstat([(0, 4242)]), 4))
            statistics = server.wait_for(r"params 1 STATISTICS ")[1].split(" ")
            self.assertEqual(b"4242", bytes.fromhex(statistics[6]), statistics)
        self.assertEqual(1, agent.log().count("of user %d: " % FLOODER), "a refusal line for each refused connection")

        services.end_process(flood)
        mine = services.peer_as_user(self.addCleanup, FLOODER, scripts, HOSTILE_USER_PEER, "status", address, "1")
        self.assertRegex(mine.stdout.read().strip(), r"^\d+\.\d+$", "the user is not served after its flood")

    def test_a_request_held_half_sent_holds_no_stop(self):
        # name, the user whose peer holds the request (root's peer runs as root), the agent's [Server] section
        cases = (("root", 0, {}), ("an unprivileged user", OTHER, {}),
                 ("root, at a request time-out of an hour", 0, {"Timeout": "3600"}))
        for name, uid, server_section in cases:
            with self.subTest(name):
                server = self.server("--id", "station-1", "--password", "secret-1",
                                     *[arg for rule in SERVER_RULES for arg in ("--rule", rule)])
                agent = self.agent(server.port, {"Server": server_section})
                self.known_station(agent)
                agent.start()
                server.wait_for(r"app 1 GETMYSCHEDULE$")
                path = os.path.join(agent.dir, "ipc/.agent")
                self.assertTrue(enterprise.wait_until(lambda: os.path.exists(path)), "the local server never listened")
                scripts = services.peer_scripts(self.addCleanup, HOSTILE_USER_PEER)
                holder = services.peer_as_user(self.addCleanup, uid, scripts, HOSTILE_USER_PEER, "held", "unix:" + path)
                if holder.stdout.readline().strip() != "held":
                    self.fail("the holding peer ended: " + holder.stderr.read())
                agent.signal(signal.SIGTERM)
                sent = time.monotonic()
                try:
                    status = agent.process.wait(HALF_SENT_STOP_LIMIT)
                except subprocess.TimeoutExpired:
                    self.fail("the agent still runs %.0f s after SIGTERM" % HALF_SENT_STOP_LIMIT)
                sys.stderr.write("a request held half sent by %s: stopped %.2f s after SIGTERM\n"
                                 % (name, time.monotonic() - sent))
                log = agent.log()
                self.assertEqual(status, 0, log)
                self.assertEqual(agent.log_lines("did not return within"), [], log)
                self.assertFalse(os.path.exists(agent.sections["Agent"]["PidFile"]), log)
                self.assertFalse(os.path.exists(path), log)

    def test_a_users_flood_of_virus_reports_leaves_root_and_other_users_reports_stored(self):
        # The server takes no infection report, so that everything reported stays pending: one user reports ever
        # shorter infection names until each size is refused, which would fill the statistics queue to its last
        # bytes. Root's report of an object of a long name and another user's daemon must still be stored.
        server = self.server("--id", "station-1", "--password", "secret-1",
                             *[arg for rule in SERVER_RULES + ("VIRUS withhold ACCEPTED",) for arg in ("--rule", rule)])
        agent, path = self.start_daemon_agent(server, r"app 1 GETMYSCHEDULE$")
        address = "unix:" + path
        scripts = services.peer_scripts(self.addCleanup, HOSTILE_USER_PEER)
        flooder = services.peer_as_user(self.addCleanup, FLOODER, scripts, HOSTILE_USER_PEER, "virus_flood", address)
        rounds = [line.split() for line in flooder.stdout.read().splitlines()]
        sys.stderr.write("user %d's virus reports, (name bytes, requests stored, last answer): %s\n"
                         % (FLOODER, rounds))
        self.assertEqual(5, len(rounds), flooder.stderr.read())
        self.assertIn(ipc.int32(0).hex(), [answer for _, _, answer in rounds], "the flood was never refused")

        with ipc.Connection(address, timeout=enterprise.WAIT) as daemon:
            record = ("/home/ann/" + "o" * 1000, 0, "", "Eicar-Test", 1, 0)
            self.assertEqual(ipc.int32(1), daemon.exchange(ipc.virstat_ex([record]), 4), "root's report not stored")
        reporter = services.peer_as_user(self.addCleanup, REPORTER, scripts, HOSTILE_USER_PEER, "reports", address)
        answers = {line.split(" ")[0]: line.split(" ")[-1] for line in reporter.stdout.read().splitlines()}
        self.assertEqual({"iam": ipc.header(ipc.SUCCESS).hex(), "virstat_ex": ipc.int32(1).hex(),
                          "globalstat": ipc.int32(1).hex()}, answers, "user %d's reports" % REPORTER)

        refusals = agent.log_lines("[Msg queue] Report not stored: the pending reports of user %d hold " % FLOODER)
        self.assertGreater(len(refusals), 0, agent.log())
        self.assertLessEqual(len(refusals), 10, "the refusals are not limited: %d lines" % len(refusals))

    def test_reports_of_every_connection_are_held_once_while_the_server_withholds_its_reply(self):
        # The server answers none of the requests the agent makes at every connection, so everything the agent sends
        # after the first is held back; the agent reports each live run and its own states again at every
        # connection, and asks for every application's configuration. Once the server answers, none of them may go
        # out once a connection.
        requests = ("GETRIGHTS", "GETCONFIG", "GETINSTALL", "GETMYSCHEDULE")
        server = self.server("--id", "station-1", "--password", "secret-1",
                             *[arg for rule in tuple(name + " none" for name in requests) + SERVER_RULES[4:]
                               for arg in ("--rule", rule)])
        _, path = self.start_daemon_agent(server, r"app 1 GETRIGHTS$")
        with ipc.Connection("unix:" + path, timeout=enterprise.WAIT) as daemon:
            self.assertEqual(ipc.header(ipc.SUCCESS), daemon.exchange(ipc.iam(9, "daemon", 4321, "ann", "d"), 8))
            reconnects = 4
            for connection in range(2, reconnects + 2):
                server.control("drop")
                server.wait_for(r"app %d GET" % connection)
                time.sleep(0.3)  # the connection's re-reports are handed in at once, before the next drop
            for rule in SERVER_RULES[:4]:
                server.control("rule " + rule)
            server.control("drop")
            server.wait_for(r"app %d GETMYSCHEDULE$" % (reconnects + 2))
            server.wait_for(r"params %d CSTART " % (reconnects + 2))
            time.sleep(0.5)
            # At most the one held back since an earlier connection, which may leave first, and this connection's.
            last = reconnects + 2
            for sent in (r"params %d CSTART \S+ %s " % (last, b"4321".hex()), r"app %d GETCONFIG 9$" % last,
                         r"app %d ANF_STATE " % last):
                self.assertLessEqual(len(server.matching(sent)), 2, sent + "\n" + server.text())

    @unittest.skipUnless(SLOW_FS, "needs root, /dev/fuse and mount namespaces")
    def test_reports_carried_out_on_a_slow_disk_are_answered_and_reach_the_server_once(self):
        # name, the agent's [Server] section, whether another user stalls a request first
        cases = (("beside a user that stalls a request", {}, True),
                 ("on the only worker, at a request time-out of 1 s", {"Threads": "1", "Timeout": "1"}, False))
        for name, server_section, stalling in cases:
            with self.subTest(name):
                self.check_reports_on_a_slow_disk(server_section, stalling)

    def check_reports_on_a_slow_disk(self, server_section, stalling):
        server = self.server("--id", "station-1", "--password", "secret-1",
                             *[arg for rule in SERVER_RULES + ("VIRUS reply ACCEPTED",) for arg in ("--rule", rule)])
        agent = self.agent(server.port, {"Server": server_section, "Logging": {"IPCLevel": "info"}})
        agent.write_amc("application daemon id 9 components daemon Main endcomponents endapplication\n")
        self.known_station(agent)
        journal = os.path.join(agent.cache, "stat-queue.journal")
        agent.write(journal, b"")
        os.chmod(journal, 0o600)
        disk = slow_fs.SlowFs(journal, sync_delay=SLOW_SYNC)
        peers = []

        def end_agent():
            for peer in peers:
                # A worker reading the stalled request would hold the agent's stop until its time-out.
                services.end_process(peer)
            agent.stop()

        try:
            agent.start()
            server.wait_for(r"app 1 GETMYSCHEDULE$")
            path = os.path.join(agent.dir, "ipc/.agent")
            self.assertTrue(enterprise.wait_until(lambda: os.path.exists(path)), "the local server never listened")
            address = "unix:" + path
            scripts = services.peer_scripts(self.addCleanup, HOSTILE_USER_PEER)
            if stalling:
                # A worker holds the stalled request before the daemon's come.
                peers.append(services.peer_as_user(self.addCleanup, FLOODER, scripts, HOSTILE_USER_PEER, "held",
                                                   address))
                if peers[-1].stdout.readline().strip() != "held":
                    self.fail("the stalling peer ended: " + peers[-1].stderr.read())
            peers.append(services.peer_as_user(self.addCleanup, REPORTER, scripts, HOSTILE_USER_PEER, "reports",
                                               address))
            answers = {}
            for line in peers[-1].stdout.read().splitlines():
                name, seconds, answer = line.split(" ", 2)
                answers[name] = (float(seconds), answer)
            sys.stderr.write("reports of user %d on a disk syncing in %.1f s (%s): %s\n"
                             % (REPORTER, SLOW_SYNC, server_section or "defaults", answers))
            expected = {"iam": ipc.header(ipc.SUCCESS).hex(), "virstat_ex": ipc.int32(1).hex(),
                        "globalstat": ipc.int32(1).hex()}
            self.assertEqual(expected, {name: answer for name, (_, answer) in answers.items()})
            for name, (seconds, _) in answers.items():
                self.assertGreaterEqual(seconds, SLOW_SYNC, "%s was not stored on the slow disk" % name)
            for report in ("BEGIN", "VIRUS", "STATISTICS"):
                server.wait_for(r"params \d+ %s " % report)
            self.assertNotRegex(agent.log(), r"\(uid %d, pid \d+\): timed out" % REPORTER)
            # Once the agent has ended, nothing more can reach the server: a report sent twice has come by then.
            end_agent()
            for report in ("BEGIN", "VIRUS", "STATISTICS"):
                self.assertEqual(1, len(server.matching(r"params \d+ %s " % report)), server.text())
        finally:
            end_agent()
            disk.close()

if __name__ == "__main__":
    enterprise.run_suite([sys.argv[0]] + sys.argv[4:])
