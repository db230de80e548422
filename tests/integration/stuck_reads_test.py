#!/usr/bin/env python3
"""SIGTERM ends the real quelt-agent in bounded time whatever its bases check reads: a FIFO at the engine path, a FIFO
among the base files, and the engine on a file system that never answers a read (tests/peers/hung_fs.py, as a hung
network mount), each stopped by SIGTERM and by SIGHUP then SIGTERM; and whatever a reload reads: a FIFO in the place
of the configuration, of a metaconfiguration file or of the server's public key, SIGHUP then SIGTERM, and the
server's public key on the hung file system, SIGHUP then SIGTERM while the reload reads it; and whatever a stop
waits for: a request whose report is held in a sync of the queue's journal (tests/peers/slow_fs.py, a hung disk under
the cache), or is carried out in a slow one, and a config request of the standalone agent held in a read, SIGTERM.
When the process must end around what is held, it still ends the program its schedule started and removes its pid
file and its socket, and it ends though the removal of its pid file is held too (the pid file moved onto the hung file
system by a reload, or there from the start). A reload held back by such a read neither runs after a SIGTERM that
came while it waited nor loses a SIGHUP that came meanwhile.

  stuck_reads_test.py <quelt-agent> <tests/peers dir> <common ini>

The hung file system needs root and /dev/fuse; the suite then runs in a mount namespace of its own, so that nothing
else on the machine meets the mount. Without them that case is skipped.
"""

import contextlib
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from enterprise_rig import AS_ROOT, NOBODY, WAIT, free_port, wait_until
import hung_fs  # noqa: E402
import ipc_client as ipc  # noqa: E402
import slow_fs  # noqa: E402
from escan_scheduler_test import alive, schedule_text
from fake_server import escape
from updater_test import HUNG_FS, LOGIN_ANSWERS, STATION, UpdaterTestBase
# What the issue allows from SIGTERM to the end, reload included.
STOP_LIMIT = 15.0
# What a stop held in a subsystem's stop may take: that stop's bound and the rest of the stop.
HELD_STOP_LIMIT = 20.0
# What a forced end may take when its own steps are held: the 8 s before the stop, the 3 s for the tidy steps.
HELD_END_LIMIT = 30.0
# What a stop during a held start may take: the start's 60 s, the tidy steps' 3 s.
HELD_START_LIMIT = 90.0
STOPS = ("SIGTERM", "SIGHUP then SIGTERM")


class StuckReadsTest(UpdaterTestBase):
    def started_agent(self, arrange, server=None):
        server = server or self.answering_server()
        agent = self.engine_agent(server.port)
        arrange(agent)
        agent.start(env=agent.env)
        return agent

    def agent_reading_a_hung_engine(self, fs, engine, server=None):
        """An agent whose engine file lies on the hung file system, once a handler of its is held reading it."""
        def hung_engine(agent):
            agent.engine = engine
            self.write_common_ini(agent.lock_file, agent.bases, engine)

        agent = self.started_agent(hung_engine, server)
        self.assertTrue(fs.wait_read(WAIT), "nothing read the engine:\n" + agent.log())
        return agent

    def task_server(self):
        """A server whose schedule runs, at the agent's start and without waiting for it, a program that writes its
        process id and sleeps: a child of the agent's own. Returns the server and the path of the pid."""
        task_dir = tempfile.mkdtemp(prefix="task-")
        os.chmod(task_dir, 0o777)
        self.addCleanup(shutil.rmtree, task_dir, True)
        pid_path = os.path.join(task_dir, "pid")
        schedule = schedule_text("1", [
            ("Job", "State", 1), ("Action", "Class", "run_job_t"), ("Action", "Name", "sleeper"),
            ("Action", "Synchronous", False), ("Action", "Path", "/bin/sh"),
            ("Action", "Args", escape("-c 'echo $$ > %s; exec sleep 300'" % pid_path)),
            ("Time", "Class", "at_start_job_t")])
        rules = [rule for rule in LOGIN_ANSWERS if not rule.startswith("GETMYSCHEDULE")]
        rules += ["GETMYSCHEDULE reply SCHEDULE " + schedule, "JOBEXECUTED reply ACCEPTED"]
        return self.server(*(STATION + tuple(word for rule in rules for word in ("--rule", rule)))), pid_path

    def task_pid(self, agent, pid_path):
        """The scheduled program's process id, once the server has accepted the report of its start: a stop then
        waits for no command in flight."""
        def written():
            with open(pid_path) as f:
                return f.read().strip()

        self.assertTrue(wait_until(lambda: os.path.exists(pid_path) and written()),
                        "the scheduled program never ran:\n" + agent.log())
        agent.wait_log("[Msg queue] JOBEXECUTED command result: OK")
        return int(written())

    def assert_ended_around_what_is_held(self, agent, child):
        """What a forced end still does: the child it started is ended, the pid file and the socket are gone."""
        # The end is logged first, then carried out.
        pid_file = agent.sections["Agent"]["PidFile"]
        socket_path = agent.sections["Server"]["Address"][len("local:"):]
        self.assertTrue(wait_until(lambda: not alive(child), 5), "the agent's child still runs")
        self.assertTrue(wait_until(lambda: not os.path.exists(pid_file), 5), "the pid file stayed")
        self.assertTrue(wait_until(lambda: not os.path.exists(socket_path), 5), "the socket file stayed")

    @staticmethod
    def make_fifo(agent, path):
        os.mkfifo(path, 0o644)
        if AS_ROOT:
            os.chown(path, NOBODY, NOBODY)

    @staticmethod
    def send_stop(agent, stop):
        """Sends the stop; returns when SIGTERM went out."""
        if stop == "SIGHUP then SIGTERM":
            agent.signal(signal.SIGHUP)
            agent.wait_log("[Agent] SIGHUP received")
        agent.signal(signal.SIGTERM)
        return time.monotonic()

    def assert_ends_in_time(self, agent, sent):
        try:
            status = agent.process.wait(max(0.0, sent + STOP_LIMIT - time.monotonic()))
        except subprocess.TimeoutExpired:
            self.fail("the agent still runs %.0f s after SIGTERM; its log:\n%s" % (STOP_LIMIT, agent.log()))
        self.assertEqual(status, 0, agent.log())
        self.assertEqual(agent.log_lines("did not return within"), [], "no worker was held")

    def test_a_fifo_in_the_place_of_a_bases_file_holds_no_worker(self):
        def engine_fifo(agent):
            os.remove(agent.engine)
            self.make_fifo(agent, agent.engine)

        def base_fifo(agent):
            self.make_fifo(agent, os.path.join(agent.bases, "fifo.vdb"))

        # (case, arrangement, the line that shows the check went past the FIFO)
        cases = [("a FIFO at the engine path", engine_fifo,
                  lambda agent: "[Bases mgr] Failed to check engine version: %s is not a regular file" % agent.engine),
                 ("a FIFO among the base files", base_fifo,
                  lambda agent: 'Found virus base "%s/queltase.vdb"' % agent.bases)]
        for name, arrange, past_the_fifo in cases:
            for stop in STOPS:
                with self.subTest(name, stop=stop):
                    agent = self.started_agent(arrange)
                    agent.wait_log("[Bases mgr] Verifying virus bases")
                    # Not asserted yet: a check held by the FIFO must show as an agent that does not stop.
                    wait_until(lambda: agent.log_lines(past_the_fifo(agent)))
                    sent = self.send_stop(agent, stop)
                    self.assert_ends_in_time(agent, sent)
                    self.assertTrue(agent.log_lines(past_the_fifo(agent)), agent.log())

    def test_a_fifo_in_the_place_of_a_file_read_by_the_reload_holds_no_worker(self):
        # (what is replaced by a FIFO, the line that shows the reload went past it)
        cases = [("agent.conf", lambda agent: "[Agent] Cannot re-read the configuration, the old one stays in force: "
                                              "Failed to read file %s/agent.conf" % agent.dir),
                 ("amc/suite.amc", lambda agent: "[Metaconfig data] Reload failed, the previous tables stay in force: "
                                                 "Failed to read file %s/amc/suite.amc" % agent.dir),
                 ("server.pub", lambda agent: 'Failed to load public key (%s): cannot open file "%s": not a regular '
                                              'file' % (agent.key, agent.key))]
        for name, past_the_fifo in cases:
            with self.subTest(name):
                agent = self.started_agent(lambda agent: None)
                agent.wait_log("[Bases mgr] Verifying virus bases")
                path = os.path.join(agent.dir, name)
                os.remove(path)
                self.make_fifo(agent, path)
                agent.signal(signal.SIGHUP)
                agent.wait_log("[Agent] SIGHUP received")
                # Not asserted yet: a reload held by the FIFO must show as an agent that does not stop.
                wait_until(lambda: agent.log_lines(past_the_fifo(agent)))
                agent.signal(signal.SIGTERM)
                self.assert_ends_in_time(agent, time.monotonic())
                self.assertTrue(agent.log_lines(past_the_fifo(agent)), agent.log())

    @unittest.skipUnless(HUNG_FS, "needs root, /dev/fuse and mount namespaces")
    def test_a_reload_held_back_by_a_long_handler_is_applied_once_the_handler_returns(self):
        with hung_file("engine.dll") as (fs, path):
            agent = self.agent_reading_a_hung_engine(fs, path)
            agent.signal(signal.SIGHUP)
            agent.wait_log("the reload waits for it, the old configuration stays in force until then")
            reconfigured = "Reconfiguring subsystem: Server"
            self.assertEqual(agent.log_lines(reconfigured), [], agent.log())
            fs.release()
            agent.wait_log(reconfigured)
            self.assertRegex(agent.log(), r"\[Agent\] worker-\d returned; the reload it held back runs now")
            agent.signal(signal.SIGTERM)
            self.assertEqual(agent.process.wait(STOP_LIMIT), 0, agent.log())
            self.assertEqual(agent.log_lines("the process ends without it"), [], agent.log())

    @unittest.skipUnless(HUNG_FS, "needs root, /dev/fuse and mount namespaces")
    def test_signals_while_a_reload_waits_for_a_held_handler_fold_into_it_or_stop_it(self):
        # A SIGTERM keeps the reload from reconfiguring, also once it waits for the held handler, and the stop is
        # the orderly one when the handler returns; a SIGHUP meanwhile folds into one more reload after it.
        given_up = "the reload waits for it, the old configuration stays in force until then"

        def sigterm_while_parking(agent, fs):
            agent.signal(signal.SIGTERM)
            # The signal thread takes it at once; the reload gives up on the held handler only 3 s after the SIGHUP.
            self.assertTrue(wait_until(lambda: handed_on(agent.process.pid, signal.SIGTERM)), agent.log())
            self.assertEqual(agent.log_lines(given_up), [], "released too late:\n" + agent.log())
            fs.release()

        def sigterm_once_given_up(agent, fs):
            agent.wait_log(given_up)
            agent.signal(signal.SIGTERM)
            agent.wait_log("[Agent] Stopping subsystem: Log manager")
            fs.release()

        def sighup_once_given_up(agent, fs):
            agent.wait_log(given_up)
            agent.signal(signal.SIGHUP)
            agent.wait_log("[Agent] SIGHUP received", count=2)
            fs.release()
            agent.wait_log("Reconfiguring subsystem: Server", count=2)
            agent.signal(signal.SIGTERM)

        # (case, what follows the SIGHUP while a handler is held, reloads applied in the end)
        cases = [("SIGTERM while the reload parks the workers", sigterm_while_parking, 0),
                 ("SIGTERM once the reload waits for the handler", sigterm_once_given_up, 0),
                 ("SIGHUP once the reload waits for the handler", sighup_once_given_up, 2)]
        for name, follow, reloads in cases:
            with self.subTest(name), hung_file("engine.dll") as (fs, path):
                agent = self.agent_reading_a_hung_engine(fs, path)
                agent.signal(signal.SIGHUP)
                agent.wait_log("[Agent] SIGHUP received")
                follow(agent, fs)
                status = agent.process.wait(STOP_LIMIT)
                log = agent.log()
                self.assertEqual(status, 0, log)
                self.assertEqual(agent.log_lines("the process ends without it"), [], log)
                self.assertEqual(len(agent.log_lines("Reconfiguring subsystem: Server")), reloads, log)

    @unittest.skipUnless(HUNG_FS, "needs root, /dev/fuse and mount namespaces")
    def test_a_worker_held_by_a_hung_file_system_is_named_and_the_process_ends_around_it(self):
        for stop in STOPS:
            with self.subTest(stop=stop):
                with hung_file("engine.dll") as (fs, path):
                    self.held_agent_ends(fs, path, stop)

    @unittest.skipUnless(HUNG_FS, "needs root, /dev/fuse and mount namespaces")
    def test_a_stop_during_a_reload_held_by_a_hung_file_system_ends_the_process(self):
        with hung_file("server.pub") as (fs, path):
            server, pid_path = self.task_server()
            agent = self.started_agent(lambda agent: None, server)
            agent.wait_log("[Bases mgr] Verifying virus bases")
            child = self.task_pid(agent, pid_path)
            agent.sections["EnterpriseMode"]["PublicKeyFile"] = path
            agent.write_config()
            agent.signal(signal.SIGHUP)
            self.assertTrue(fs.wait_read(WAIT), "the reload read no key:\n" + agent.log())
            agent.signal(signal.SIGTERM)
            sent = time.monotonic()
            pattern = (r"\[Agent\] worker-\d did not return within 8 s of the stop from its reconfigure; the process "
                       r"ends without it")
            ended = wait_until(lambda: re.search(pattern, agent.log()), max(0.0, sent + STOP_LIMIT - time.monotonic()))
            self.assertTrue(ended, "no end %.0f s after SIGTERM; the log:\n%s" % (STOP_LIMIT, agent.log()))
            # The stop never ran beside the reconfigure.
            self.assertEqual(agent.log_lines("[Agent] Stopping subsystem"), [], agent.log())
            self.assert_ended_around_what_is_held(agent, child)
            fs.release()
            self.assertEqual(agent.process.wait(WAIT), 0, agent.log())

    def held_agent_ends(self, fs, engine, stop):
        server, pid_path = self.task_server()
        agent = self.agent_reading_a_hung_engine(fs, engine, server)
        child = self.task_pid(agent, pid_path)
        sent = self.send_stop(agent, stop)
        # The held read is never answered while the process ends: a thread waiting on it keeps the process from
        # being reaped, so the end is what the agent logs before the test lets the read go.
        pattern = r"\[Agent\] worker-\d(, worker-\d)* did not return within 8 s of the stop; the process ends"
        ended = wait_until(lambda: re.search(pattern, agent.log()), max(0.0, sent + STOP_LIMIT - time.monotonic()))
        self.assertTrue(ended, "no end %.0f s after SIGTERM; the log:\n%s" % (STOP_LIMIT, agent.log()))
        if stop == "SIGHUP then SIGTERM":
            # The stop ended the reload's wait for the held worker at once: the reload gave nothing up.
            self.assertNotRegex(agent.log(), r"did not return within 3 s of the reload")
        # Every subsystem stopped before the end: what they keep is written.
        self.assertTrue(agent.log_lines("[Agent] Stopping subsystem: Log manager"), agent.log())
        self.assert_ended_around_what_is_held(agent, child)
        fs.release()
        self.assertEqual(agent.process.wait(WAIT), 0, agent.log())

    def standalone_agent(self, extra=None):
        sections = {"EnterpriseMode": {"UseEnterpriseMode": "no"}}
        sections.update(extra or {})
        return self.agent(free_port(), sections)

    @unittest.skipUnless(HUNG_FS, "needs root, /dev/fuse and mount namespaces")
    def test_a_held_stop_that_comes_back_within_its_bound_ends_as_the_orderly_stop(self):
        # A config request of the standalone agent reads the component's file from the hung file system, so the
        # server's stop is held. Nothing is held after it: every other stop has ended, and so have the workers, when
        # the read is let go 14 s after SIGTERM, inside the held stop's 17 s.
        with hung_file("daemon.conf") as (fs, hung_conf):
            agent = self.standalone_agent()
            conf = os.path.join(agent.dir, "daemon.conf")
            agent.write(conf, b"[Main]\nLevel = 1\n")
            os.utime(conf, (1, 1))  # the file on the hung file system looks newer, and is read again
            agent.write_amc("application daemon id 7 conffile %s components daemon Main endcomponents "
                            "endapplication\n" % conf)
            agent.start()
            socket_path = agent.sections["Server"]["Address"][len("local:"):]
            self.assertTrue(wait_until(lambda: os.path.exists(socket_path)), "never listened:\n" + agent.log())
            os.symlink(hung_conf, conf + ".new")
            os.rename(conf + ".new", conf)
            threading.Thread(target=send_request, args=(socket_path, ipc.config(7, "daemon", 4321)),
                             daemon=True).start()
            self.assertTrue(fs.wait_read(WAIT), "the config request read nothing:\n" + agent.log())
            agent.signal(signal.SIGTERM)
            sent = time.monotonic()
            agent.wait_log("[Agent] The stop of subsystem Server did not return within 12 s; the stop goes on without "
                           "it", timeout=HELD_STOP_LIMIT)
            agent.wait_log("[Agent] Stopping subsystem: Log manager")
            time.sleep(max(0.0, sent + 14.0 - time.monotonic()))
            fs.release()
            status = agent.process.wait(HELD_STOP_LIMIT)
            ended = time.monotonic() - sent
            sys.stderr.write("ended %.2f s after SIGTERM\n" % ended)
            log = agent.log()
            self.assertEqual(agent.log_lines("the process ends without it"), [], log)
            self.assertEqual(status, 0, log)
            self.assertGreaterEqual(ended, 14.0, log)
            self.assertFalse(os.path.exists(agent.sections["Agent"]["PidFile"]), log)
            self.assertFalse(os.path.exists(socket_path), log)

    @unittest.skipUnless(HUNG_FS, "needs root, /dev/fuse and mount namespaces")
    def test_a_forced_end_ends_though_the_removal_of_the_pid_file_is_held(self):
        # A reload moves the pid file onto the hung file system, where its write is held; the forced end that follows
        # cannot remove it either.
        with hung_file("quelt-agent.pid") as (fs, pid_file):
            agent = self.standalone_agent()
            agent.start()
            socket_path = agent.sections["Server"]["Address"][len("local:"):]
            self.assertTrue(wait_until(lambda: os.path.exists(socket_path)), "never listened:\n" + agent.log())
            agent.sections["Agent"]["PidFile"] = pid_file
            agent.write_config()
            agent.signal(signal.SIGHUP)
            self.assertTrue(fs.wait_read(WAIT), "the reload wrote no pid file:\n" + agent.log())
            agent.signal(signal.SIGTERM)
            sent = time.monotonic()
            pid = agent.process.pid
            ended = wait_until(lambda: ended_but_for_held_threads(pid), HELD_END_LIMIT)
            sys.stderr.write("threads left %.2f s after SIGTERM: %s\n" % (time.monotonic() - sent, thread_states(pid)))
            self.assertTrue(ended, "still running %.0f s after SIGTERM, threads %s; the log:\n%s"
                            % (HELD_END_LIMIT, thread_states(pid), agent.log()))
            self.assertRegex(agent.log(), r"\[Agent\] worker-\d did not return within 8 s of the stop from its "
                                          r"reconfigure; the process ends without it")
            self.assertFalse(os.path.exists(socket_path), agent.log())
            fs.release()
            self.assertEqual(agent.process.wait(WAIT), 0, agent.log())

    @unittest.skipUnless(HUNG_FS, "needs root, /dev/fuse and mount namespaces")
    def test_a_stop_during_a_start_held_by_the_pid_file_ends_the_process(self):
        with hung_file("quelt-agent.pid") as (fs, pid_file):
            agent = self.standalone_agent({"Agent": {"PidFile": pid_file}})
            agent.start()
            self.assertTrue(fs.wait_read(WAIT), "the start wrote no pid file:\n" + agent.log())
            agent.signal(signal.SIGTERM)
            sent = time.monotonic()
            pid = agent.process.pid
            line = ("[Agent] the start (configuring subsystem Pid file manager) did not return within 60 s of the stop; "
                    "the process ends without it")
            agent.wait_log(line, timeout=HELD_START_LIMIT)
            logged = time.monotonic() - sent
            ended = wait_until(lambda: ended_but_for_held_threads(pid),
                               max(0.0, sent + HELD_START_LIMIT - time.monotonic()))
            sys.stderr.write("logged %.2f s after SIGTERM; threads left %.2f s after it: %s\n"
                             % (logged, time.monotonic() - sent, thread_states(pid)))
            self.assertTrue(ended, "still running %.0f s after SIGTERM, threads %s; the log:\n%s"
                            % (HELD_START_LIMIT, thread_states(pid), agent.log()))
            fs.release()
            self.assertEqual(agent.process.wait(WAIT), 1, agent.log())

    @unittest.skipUnless(HUNG_FS, "needs root, /dev/fuse and mount namespaces")
    def test_a_report_in_a_slow_sync_at_the_stop_is_answered_and_the_stop_is_orderly(self):
        # The sync takes 2 s, well inside the server's stop, or 14 s, past its 12 s and inside its 17 s.
        for sync in (2.0, 14.0):
            with self.subTest(sync=sync):
                rules = LOGIN_ANSWERS + ("BEGIN reply ACCEPTED", "VIRUS reply ACCEPTED", "END reply ACCEPTED")
                server = self.server(*(STATION + tuple(word for rule in rules for word in ("--rule", rule))))
                agent = self.engine_agent(server.port)
                journal = os.path.join(agent.cache, "stat-queue.journal")
                agent.write(journal, b"")
                with slow_fs.SlowFs(journal) as fs:
                    agent.start(env=agent.env)
                    agent.wait_log("[Bases mgr] Verifying virus bases")
                    address = agent.sections["Server"]["Address"]
                    answers = []
                    reporter = threading.Thread(target=lambda: answers.append(send_virus_report(address)))
                    reporter.start()
                    self.assertTrue(fs.wait_sync(WAIT), "the report was never synced:\n" + agent.log())
                    # The sync ends that long after it began; later ones at once.
                    timer = threading.Timer(sync, fs.release)
                    timer.start()
                    agent.signal(signal.SIGTERM)
                    sent = time.monotonic()
                    status = agent.process.wait(sync + STOP_LIMIT)
                    sys.stderr.write("%.0f s sync: ended %.2f s after SIGTERM\n" % (sync, time.monotonic() - sent))
                    timer.join()
                    reporter.join(WAIT)
                    log = agent.log()
                    self.assertEqual(status, 0, log)
                    self.assertEqual(agent.log_lines("the process ends without it"), [], log)
                    self.assertEqual(answers, [ipc.int32(1)], log)
                    with fs.lock:
                        self.assertGreater(len(fs.data), 0, "the report was answered but not stored")

    def stop_beside_a_report_in_a_sync(self, agent, pid_path, fs):
        """Starts the agent on the journal file system, has root's report wait in a journal sync, and sends SIGTERM:
        (the scheduled child, the time SIGTERM was sent)."""
        agent.start(env=agent.env)
        agent.wait_log("[Bases mgr] Verifying virus bases")
        child = self.task_pid(agent, pid_path)
        address = agent.sections["Server"]["Address"]
        threading.Thread(target=send_virus_report, args=(address,), daemon=True).start()
        self.assertTrue(fs.wait_sync(WAIT), "the report was never synced:\n" + agent.log())
        agent.signal(signal.SIGTERM)
        return child, time.monotonic()

    def journal_agent(self):
        """An agent whose schedule runs a child, with an empty statistics journal: (the agent, where the child's pid
        is written, the journal's path)."""
        server, pid_path = self.task_server()
        agent = self.engine_agent(server.port)
        journal = os.path.join(agent.cache, "stat-queue.journal")
        agent.write(journal, b"")
        return agent, pid_path, journal

    @unittest.skipUnless(HUNG_FS, "needs root, /dev/fuse and mount namespaces")
    def test_a_stop_whose_request_waits_on_a_hung_journal_ends_within_its_bound(self):
        # The stop of the local server waits for its threads, one of which stores a report whose sync never ends;
        # the stop goes on without it, and the process ends around it.
        agent, pid_path, journal = self.journal_agent()
        with slow_fs.SlowFs(journal) as fs:
            child, sent = self.stop_beside_a_report_in_a_sync(agent, pid_path, fs)
            # As with a held read, the process is reaped only once the sync is answered: the end is what the agent
            # logs before the test lets the sync go.
            pattern = (r"\[Agent\] the stop of Server(, the stop of [^,;]+)* did not return within 17 s of the stop; "
                       r"the process ends without it")
            ended = wait_until(lambda: re.search(pattern, agent.log()),
                               max(0.0, sent + HELD_STOP_LIMIT - time.monotonic()))
            self.assertTrue(ended, "no end %.0f s after SIGTERM; the log:\n%s" % (HELD_STOP_LIMIT, agent.log()))
            sys.stderr.write("ended %.2f s after SIGTERM\n" % (time.monotonic() - sent))
            self.assertRegex(agent.log(), r"\[Agent\] The stop of subsystem Server did not return within 12 s; the "
                                          r"stop goes on without it")
            # The stop went on past the held one.
            self.assertTrue(agent.log_lines("[Agent] Stopping subsystem: Scheduler"), agent.log())
            self.assert_ended_around_what_is_held(agent, child)
            fs.release()
            self.assertEqual(agent.process.wait(WAIT), 0, agent.log())

    @unittest.skipUnless(HUNG_FS, "needs root, /dev/fuse and mount namespaces")
    def test_a_stop_that_comes_back_after_its_bound_ends_as_the_orderly_stop(self):
        # The sync takes longer than the server's stop may, but ends: the stop is named, comes back, and the process
        # ends in order instead of around it.
        agent, pid_path, journal = self.journal_agent()
        with slow_fs.SlowFs(journal) as fs:
            child, sent = self.stop_beside_a_report_in_a_sync(agent, pid_path, fs)
            agent.wait_log("[Agent] The stop of subsystem Server did not return within 12 s; the stop goes on without "
                           "it", timeout=HELD_STOP_LIMIT)
            fs.release()
            status = agent.process.wait(HELD_STOP_LIMIT)
            log = agent.log()
            sys.stderr.write("ended %.2f s after SIGTERM\n" % (time.monotonic() - sent))
            self.assertEqual(status, 0, log)
            self.assertEqual(agent.log_lines("the process ends without it"), [], log)
            self.assertTrue(agent.log_lines("[Agent] Stopping subsystem: Log manager"), log)
            self.assertFalse(alive(child), "the agent's child still runs")
            self.assertFalse(os.path.exists(agent.sections["Agent"]["PidFile"]), log)


@contextlib.contextmanager
def hung_file(name):
    """A file of that name on a hung file system of its own: (the file system, the file's path). The mount and its
    directory go at the end."""
    mount_point = tempfile.mkdtemp(prefix="hung-")
    os.chmod(mount_point, 0o755)
    fs = hung_fs.HungFs(mount_point, name)
    try:
        yield fs, os.path.join(mount_point, name)
    finally:
        fs.close()
        shutil.rmtree(mount_point, ignore_errors=True)


def send_virus_report(address):
    """Root's report of one infected object: the agent's answer, or None when it gives none."""
    return send_request(address[len("local:"):], ipc.virstat_ex([("/obj", 0, "", "Test.Virus", 1, 0)]), 4)


def send_request(socket_path, request, answer_size=4):
    """Root's request: the first answer_size bytes of the agent's answer, or None when it gives none."""
    try:
        with ipc.Connection("unix:" + socket_path, timeout=60) as connection:
            return connection.exchange(request, answer_size)
    except (OSError, ipc.Closed):
        return None


def handed_on(pid, number):
    """Whether the agent's signal thread has taken the signal sent to the process and is back waiting for the next:
    what it does with one it has taken is then done. It takes the signal inside its wait and runs until it waits
    again, so a signal no longer pending and the thread in its wait mean the signal went through it."""
    with open("/proc/%d/status" % pid) as f:
        pending = next(int(line.split()[1], 16) for line in f if line.startswith("ShdPnd:"))
    if pending & (1 << (number - 1)):
        return False
    return any(wait.startswith("do_sigtimedwait") for wait in thread_waits(pid).values())


def thread_waits(pid):
    """{thread id: the kernel function it sleeps in, or "0" while it runs} of the process's threads."""
    waits = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/wchan" % (pid, tid)) as f:
                waits[int(tid)] = f.read()
        except (FileNotFoundError, ProcessLookupError):
            pass
    return waits


def thread_states(pid):
    """{thread id: its state letter} of the process's threads; empty once the process is gone."""
    states = {}
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except FileNotFoundError:
        return states
    for tid in tids:
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                states[int(tid)] = f.read().rsplit(")", 1)[1].split()[0]
        except (FileNotFoundError, ProcessLookupError):
            pass
    return states


def ended_but_for_held_threads(pid):
    """Whether the process has exited as far as the kernel lets it: the main thread has exited (Z) unless a file
    system holds it, and every other thread left waits uninterruptibly (D), as one whose file system request is held
    does once its process has exited."""
    return all(state in "DZ" for state in thread_states(pid).values())


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]])
