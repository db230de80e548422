#!/usr/bin/env python3
"""A reload of the real quelt-agent waits only on the agent's own work, and a stop always ends. A local peer holding
a request half sent (root, and another user at a request time-out of an hour) holds neither a SIGHUP nor a SIGTERM
that follows it; a report whose journal sync takes 10 s is answered through a reload and through a stop that comes
during it; a monitor address that the name server never answers (tests/peers/silent_name_server.py) holds no reload;
a pid file or a socket whose removal its file system holds (tests/peers/held_removal_fs.py) holds no end of the
process; an agent whose user may start no thread more (RLIMIT_NPROC) still stops; and a monitor whose accept queue is
full, which holds the connect of a request to reload a daemon, holds no stop.

  reload_stop_waits_test.py <quelt-agent> <tests/peers dir> <common ini>

Peers run as other users, RLIMIT_NPROC binds only an unprivileged agent, the file systems need /dev/fuse and the name
server replaces the resolver configuration: each case but the monitor's needs root, and those two also mount
namespaces, in which the suite then runs. Cases that cannot run here are skipped; with none left the suite exits with
77, which CTest counts as skipped.
"""

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from enterprise_rig import AS_ROOT, WAIT, AgentDir, free_port, run_suite, wait_until
import held_removal_fs  # noqa: E402
import ipc_client as ipc  # noqa: E402
import silent_name_server  # noqa: E402
import slow_fs  # noqa: E402
from local_services_test import config_request, peer_as_user, peer_scripts
from local_users_test import HOSTILE_USER_PEER, SERVER_RULES
from slow_name_server_test import PRIVATE_RESOLVER, SILENT_HOST
from stuck_reads_test import ended_but_for_held_threads, send_virus_report, thread_states, thread_waits
from updater_test import HUNG_FS, LOGIN_ANSWERS, STATION, FakeMonitor, UpdaterTestBase

# What the issue allows beside a request held half sent: from SIGHUP to the new configuration, from SIGTERM to the
# end.
HALF_SENT_RELOAD_LIMIT = 2.0
HALF_SENT_STOP_LIMIT = 3.0
# Between the SIGHUP and the SIGTERM of a stop that comes during a reload.
STOP_AFTER_RELOAD = 1.0
# What the issue allows from SIGHUP to the rest of a reload whose monitor address the name server never answers.
LOOKUP_RELOAD_LIMIT = 7.0
# What the issue allows from SIGTERM to the end of an orderly stop, reload included.
STOP_LIMIT = 15.0
# How long the report's journal sync takes: slow work of the agent's own, which a reload waits for and a stop, at 12 s
# for the server's, has room for.
SYNC = 10.0
# What the issue allows from SIGTERM to the end of the process when the removal of its pid file or socket is held.
HELD_REMOVAL_LIMIT = 25.0
# What the issue allows from SIGTERM to the end of an agent that can start no thread, or one.
NO_THREAD_STOP_LIMIT = 20.0
# What the issue allows from SIGTERM to the end of a stop while a request to the monitor waits for its connect.
MONITOR_STOP_LIMIT = 3.0
# The agent's user under RLIMIT_NPROC, which counts every thread of that user on the machine: one that no other test
# runs anything as (the harness runs agents as 65534, local_users_test.py peers as 65529 to 65534).
OWN_USER = 65521


def rule_words(rules):
    return tuple(word for rule in rules for word in ("--rule", rule))


def socket_paths(agent):
    return [address.strip()[len("local:"):] for address in agent.sections["Server"]["Address"].split(",")]


def listen_also_on_a_new_socket(agent):
    """Writes a configuration whose local server also listens on a new socket: its path, there once applied."""
    path = os.path.join(agent.dir, "ipc/.agent-new")
    agent.sections["Server"]["Address"] += ", local:" + path
    agent.write_config()
    return path


def threads_of_user(uid):
    """The threads on the machine whose real user is uid, as RLIMIT_NPROC counts them."""
    count = 0
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            for tid in os.listdir("/proc/%s/task" % pid):
                with open("/proc/%s/task/%s/status" % (pid, tid)) as f:
                    count += next(int(line.split()[1]) for line in f if line.startswith("Uid:")) == uid
        except (FileNotFoundError, ProcessLookupError):
            pass
    return count


def limit_threads(pid, limit):
    """Sets the process's RLIMIT_NPROC, soft and hard, as its own user: root may lack CAP_SYS_RESOURCE."""
    subprocess.check_call(["setpriv", "--reuid=%d" % OWN_USER, "--regid=%d" % OWN_USER, "--clear-groups", "prlimit",
                           "--pid", str(pid), "--nproc=%d:%d" % (limit, limit)])


def full_accept_queue(test):
    """A loopback listener whose accept queue one connection of its own fills: the kernel leaves every further connect
    to it unanswered until the connect's own time-out. Its port; closed with the test."""
    listener = socket.socket()
    test.addCleanup(listener.close)
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    filler = socket.create_connection(listener.getsockname())
    test.addCleanup(filler.close)
    return listener.getsockname()[1]


def held_connects(port):
    """The connects to the loopback port that wait unanswered (SYN_SENT in this network namespace)."""
    with open("/proc/net/tcp") as table:
        rows = [line.split() for line in list(table)[1:]]
    return sum(1 for row in rows if int(row[2].split(":")[1], 16) == port and row[3] == "02")


class AgentOfItsOwnUser(AgentDir):
    """An agent run as OWN_USER, so that the threads of its user are its own."""

    def command(self, *options, hidden=()):
        self.write_config()
        subprocess.check_call(["chown", "-R", "%d:%d" % (OWN_USER, OWN_USER), self.dir])
        return (["setpriv", "--reuid=%d" % OWN_USER, "--regid=%d" % OWN_USER, "--clear-groups", self.binary] +
                list(options) + ["-c", os.path.join(self.dir, "agent.conf")])


class ReloadStopWaitsTest(UpdaterTestBase):
    def assert_orderly_stop(self, agent, sent, limit):
        try:
            status = agent.process.wait(max(0.0, sent + limit - time.monotonic()))
        except subprocess.TimeoutExpired:
            self.fail("the agent still runs %.0f s after SIGTERM; its log:\n%s" % (limit, agent.log()))
        sys.stderr.write("ended %.2f s after SIGTERM\n" % (time.monotonic() - sent))
        log = agent.log()
        self.assertEqual(status, 0, "its output:\n%s\nits log:\n%s" % (agent.output_text(), log))
        self.assertEqual(agent.log_lines("did not return within"), [], "nothing was held:\n" + log)
        self.assertFalse(os.path.exists(agent.sections["Agent"]["PidFile"]), log)
        for path in socket_paths(agent):
            self.assertFalse(os.path.exists(path), log)

    def stop_during_the_reload(self, agent):
        """SIGHUP, then SIGTERM a second later; returns when SIGTERM was sent."""
        agent.signal(signal.SIGHUP)
        sighup = time.monotonic()
        agent.wait_log("[Agent] SIGHUP received")
        time.sleep(max(0.0, sighup + STOP_AFTER_RELOAD - time.monotonic()))
        agent.signal(signal.SIGTERM)
        return time.monotonic()

    def logged_in_agent(self, server_section=None, agent_section=None):
        server = self.server(*(STATION + rule_words(SERVER_RULES)))
        agent = self.agent(server.port, {"Server": server_section or {}, "Agent": agent_section or {}})
        self.known_station(agent)
        return server, agent

    def standalone_agent(self, agent_class=AgentDir, extra=None):
        sections = {"EnterpriseMode": {"UseEnterpriseMode": "no"}}
        sections.update(extra or {})
        agent = agent_class(free_port(), sections)
        self.agents.append(agent)
        return agent

    def wait_listening(self, agent):
        path = socket_paths(agent)[0]
        self.assertTrue(wait_until(lambda: os.path.exists(path)), "the local server never listened:\n" + agent.log())
        return path

    def agent_beside_a_request_held_half_sent(self, uid, server_section):
        """A logged-in agent whose server holds a request of which the peer, run as uid, sent one byte."""
        server, agent = self.logged_in_agent(server_section)
        agent.start()
        server.wait_for(r"app 1 GETMYSCHEDULE$")
        path = self.wait_listening(agent)
        scripts = peer_scripts(self.addCleanup, HOSTILE_USER_PEER)
        holder = peer_as_user(self.addCleanup, uid, scripts, HOSTILE_USER_PEER, "held", "unix:" + path)
        if holder.stdout.readline().strip() != "held":
            self.fail("the holding peer ended: " + holder.stderr.read())
        return agent

    @unittest.skipUnless(AS_ROOT, "needs root to run peers as other users")
    def test_a_request_held_half_sent_holds_neither_a_reload_nor_a_stop_during_it(self):
        # (who holds the request, the peer's user, the agent's [Server] section)
        holders = [("root", 0, {}), ("user 65533 at a request time-out of an hour", 65533, {"Timeout": "3600"})]
        for name, uid, server_section in holders:
            with self.subTest(name, signals="SIGHUP"):
                agent = self.agent_beside_a_request_held_half_sent(uid, server_section)
                new_socket = listen_also_on_a_new_socket(agent)
                agent.signal(signal.SIGHUP)
                sent = time.monotonic()
                applied = wait_until(lambda: os.path.exists(new_socket),
                                     max(0.0, sent + HALF_SENT_RELOAD_LIMIT - time.monotonic()))
                sys.stderr.write("%s: the new socket %s %.2f s after SIGHUP\n"
                                 % (name, "listened" if applied else "was not there", time.monotonic() - sent))
                self.assertTrue(applied, "the new configuration was not applied %.0f s after SIGHUP; the log:\n%s"
                                % (HALF_SENT_RELOAD_LIMIT, agent.log()))
                agent.signal(signal.SIGTERM)
                self.assert_orderly_stop(agent, time.monotonic(), HALF_SENT_STOP_LIMIT)
            with self.subTest(name, signals="SIGHUP then SIGTERM"):
                agent = self.agent_beside_a_request_held_half_sent(uid, server_section)
                listen_also_on_a_new_socket(agent)
                sent = self.stop_during_the_reload(agent)
                self.assert_orderly_stop(agent, sent, HALF_SENT_STOP_LIMIT)

    @unittest.skipUnless(HUNG_FS, "needs root, /dev/fuse and mount namespaces")
    def test_a_report_in_a_slow_journal_sync_is_answered_through_a_reload_and_a_stop_during_it(self):
        for signals in ("SIGHUP", "SIGHUP then SIGTERM"):
            with self.subTest(signals=signals):
                # The server takes no report: the queue keeps it. The stop writes the queue whole and cannot remove
                # the journal, which the journal's file system, mounted on the file itself, holds: it logs that and
                # ends as usual.
                server = self.server(*(STATION + rule_words(LOGIN_ANSWERS)))
                agent = self.engine_agent(server.port)
                journal = os.path.join(agent.cache, "stat-queue.journal")
                agent.write(journal, b"")
                with slow_fs.SlowFs(journal) as fs:
                    agent.start(env=agent.env)
                    agent.wait_log("[Bases mgr] Verifying virus bases")
                    answers = []
                    reporter = threading.Thread(
                        target=lambda: answers.append(send_virus_report(agent.sections["Server"]["Address"])))
                    reporter.start()
                    self.assertTrue(fs.wait_sync(WAIT), "the report was never synced:\n" + agent.log())
                    # The report's sync ends that long after it began; later ones at once.
                    timer = threading.Timer(SYNC, fs.release)
                    timer.start()
                    if signals == "SIGHUP":
                        agent.signal(signal.SIGHUP)
                        agent.wait_log("Reconfiguring subsystem: Server", timeout=SYNC + WAIT)
                        agent.signal(signal.SIGTERM)
                        self.assert_orderly_stop(agent, time.monotonic(), STOP_LIMIT)
                    else:
                        sent = self.stop_during_the_reload(agent)
                        self.assert_orderly_stop(agent, sent, SYNC + STOP_LIMIT)
                        # The stop came while the reload waited for the report: it is dropped.
                        self.assertEqual(agent.log_lines("Reconfiguring subsystem: "), [], agent.log())
                    timer.join()
                    reporter.join(WAIT)
                    self.assertEqual(answers, [ipc.int32(1)], agent.log())

    def monitored_agent_to_be_reloaded_to(self, address):
        """A logged-in agent connected to the fake monitor, whose configuration now names the monitor at the inet
        address and a new socket for the local server: (the agent, the monitor, the new socket's path)."""
        server, agent = self.logged_in_agent(agent_section={"UseMonitor": "yes"})
        monitor = FakeMonitor(agent.sections["Agent"]["MonitorAddress"][len("local:"):])
        self.addCleanup(monitor.stop)
        agent.start()
        server.wait_for(r"app 1 GETMYSCHEDULE$")
        self.assertTrue(wait_until(lambda: {"event": "accepted", "conn": 1} in monitor.events), agent.log())
        agent.sections["Agent"]["MonitorAddress"] = "inet:" + address
        return agent, monitor, listen_also_on_a_new_socket(agent)

    @unittest.skipUnless(PRIVATE_RESOLVER, "replacing the resolver configuration needs root and mount namespaces")
    def test_a_monitor_address_the_name_server_never_answers_holds_neither_the_reload_nor_a_stop_during_it(self):
        names = silent_name_server.SilentNameServer(silent=SILENT_HOST)
        self.addCleanup(names.close)
        address = "18124@" + SILENT_HOST
        with self.subTest(signals="SIGHUP"):
            agent, monitor, new_socket = self.monitored_agent_to_be_reloaded_to(address)
            agent.signal(signal.SIGHUP)
            sent = time.monotonic()
            applied = wait_until(lambda: os.path.exists(new_socket),
                                 max(0.0, sent + LOOKUP_RELOAD_LIMIT - time.monotonic()))
            sys.stderr.write("the new socket %s %.2f s after SIGHUP\n"
                             % ("listened" if applied else "was not there", time.monotonic() - sent))
            self.assertTrue(applied, "the rest of the reload was not applied %.0f s after SIGHUP; the log:\n%s"
                            % (LOOKUP_RELOAD_LIMIT, agent.log()))
            given_up = (r"\[Monitor client\] Cannot resolve address <%s>: no answer from the name server within 5 s"
                        % re.escape(address))
            self.assertTrue(wait_until(lambda: re.search(given_up, agent.log())), agent.log())
            # The client keeps its previous address: the monitor there is still connected.
            ended = [event for event in monitor.events if event["event"] in ("closed", "dropped")]
            accepted = [event for event in monitor.events if event["event"] == "accepted"]
            self.assertGreater(len(accepted), len(ended), monitor.events)
            agent.signal(signal.SIGTERM)
            self.assert_orderly_stop(agent, time.monotonic(), STOP_LIMIT)
        with self.subTest(signals="SIGHUP then SIGTERM"):
            names.forget()
            agent, _, _ = self.monitored_agent_to_be_reloaded_to(address)
            agent.signal(signal.SIGHUP)
            self.assertTrue(names.wait_asked(SILENT_HOST, sockets=1, timeout=WAIT),
                            "the new monitor address was not looked up:\n" + agent.log())
            agent.signal(signal.SIGTERM)
            self.assert_orderly_stop(agent, time.monotonic(), STOP_LIMIT)

    def agent_whose_request_waits_for_the_monitor_to_connect(self, connect_timeout):
        """A standalone agent that asks the monitor, now at an address whose accept queue is full, to reload a daemon
        whose configuration changed; returns once the request waits in its connect."""
        port = full_accept_queue(self)
        agent = self.standalone_agent(extra={"Agent": {"UseMonitor": "yes"}})
        daemon_conf = os.path.join(agent.dir, "daemon.conf")
        agent.write(daemon_conf, b"[Main]\nLevel = 1\n")
        agent.write_amc("application daemon id 7 conffile %s components daemon Main endcomponents endapplication\n"
                        % daemon_conf)
        env = dict(os.environ)
        if connect_timeout:
            env["QU_CONNECT_TIMEOUT"] = connect_timeout
        agent.start(env=env)
        address = "local:" + self.wait_listening(agent)
        # Nothing listens at the first address: the start holds no session, so the request opens one to the new.
        agent.sections["Agent"]["MonitorAddress"] = "inet:%d@127.0.0.1" % port
        agent.write_config()
        agent.signal(signal.SIGHUP)
        agent.wait_log("[Server] Server session resumed")
        with ipc.Connection(address) as daemon, ipc.Connection(address) as other:
            self.assertEqual(config_request(daemon, 7, "daemon", 4242, False)[0], ipc.SUCCESS, agent.log())
            agent.write(daemon_conf, b"[Main]\nLevel = 2\n")
            future = time.time() + 5
            os.utime(daemon_conf, (future, future))
            # Another daemon's request makes the agent read the file again.
            self.assertEqual(config_request(other, 7, "daemon", 0, False)[0], ipc.SUCCESS, agent.log())
            agent.wait_log("[Client keeper] Will be notified via monitor")
            self.assertTrue(wait_until(lambda: held_connects(port) == 1),
                            "the request never connected to the monitor:\n" + agent.log())
        return agent

    def test_a_monitor_that_holds_the_connect_of_a_request_holds_no_stop(self):
        # The agent's QU_CONNECT_TIMEOUT: how long the connect would wait on its own (unset: 10 s).
        for connect_timeout in (None, "30"):
            with self.subTest(QU_CONNECT_TIMEOUT=connect_timeout or "unset"):
                agent = self.agent_whose_request_waits_for_the_monitor_to_connect(connect_timeout)
                agent.signal(signal.SIGTERM)
                self.assert_orderly_stop(agent, time.monotonic(), MONITOR_STOP_LIMIT)
                self.assertTrue(agent.log_lines("[Monitor client] Monitor connection error: cannot connect to inet:"),
                                agent.log())

    @unittest.skipUnless(HUNG_FS, "needs root, /dev/fuse and mount namespaces")
    def test_a_stop_ends_the_process_though_its_file_system_holds_the_removal_of_its_pid_file_or_socket(self):
        # (what is held, its name, the agent's configuration that puts it at a path, the line that names it)
        cases = [("the pid file", "quelt-agent.pid", lambda path: {"Agent": {"PidFile": path}},
                  r"\[Agent\] the destruction of subsystem Pid file manager did not return within \d+ s"),
                 ("the socket", ".agent", lambda path: {"Server": {"Address": "local:" + path}},
                  r"\[Agent\] .*\bServer did not return within \d+ s")]
        for name, file_name, sections, held_line in cases:
            with self.subTest(name):
                self.check_stop_beside_a_held_removal(file_name, sections, held_line)

    def check_stop_beside_a_held_removal(self, file_name, sections, held_line):
        mount_point = tempfile.mkdtemp(prefix="held-removal-")
        os.chmod(mount_point, 0o755)
        self.addCleanup(shutil.rmtree, mount_point, True)
        with held_removal_fs.HeldRemovalFs(mount_point, file_name) as fs:
            agent = self.standalone_agent(extra=sections(os.path.join(mount_point, file_name)))
            agent.start()
            self.wait_listening(agent)
            self.assertTrue(fs.wait_created(WAIT), "the agent made nothing on the file system:\n" + agent.log())
            agent.signal(signal.SIGTERM)
            sent = time.monotonic()
            self.assertTrue(fs.wait_removal(WAIT), "the stop removed nothing there:\n" + agent.log())
            pid = agent.process.pid

            def ended():
                # The main thread too may be the one held: it must have exited.
                return thread_states(pid).get(pid) == "Z" and ended_but_for_held_threads(pid)

            ended_in_time = wait_until(ended, max(0.0, sent + HELD_REMOVAL_LIMIT - time.monotonic()))
            sys.stderr.write("threads left %.2f s after SIGTERM: %s\n" % (time.monotonic() - sent, thread_states(pid)))
            self.assertTrue(ended_in_time, "still running %.0f s after SIGTERM, threads %s waiting in %s; the log:\n%s"
                            % (HELD_REMOVAL_LIMIT, thread_states(pid), thread_waits(pid), agent.log()))
            self.assertRegex(agent.log(), held_line)
            fs.release()
            log = agent.log()
            self.assertEqual(agent.process.wait(WAIT), 0, log)
            for path in [agent.sections["Agent"]["PidFile"]] + socket_paths(agent):
                self.assertFalse(os.path.exists(path), "%s stayed; the log:\n%s" % (path, log))

    @unittest.skipUnless(AS_ROOT, "RLIMIT_NPROC binds only an unprivileged agent")
    def test_a_stop_without_a_thread_to_be_had_still_ends(self):
        # (threads the agent's user may start beyond those it has)
        for room in (0, 1):
            with self.subTest(threads_left=room):
                agent = self.standalone_agent(AgentOfItsOwnUser)
                try:
                    self.check_stop_under_a_thread_limit(agent, room)
                finally:
                    # One left running by a failure would count against the next case's user.
                    if agent.process.poll() is None:
                        agent.process.kill()
                        agent.process.wait(WAIT)

    def check_stop_under_a_thread_limit(self, agent, room):
        agent.start()
        socket_path = self.wait_listening(agent)
        agent.wait_log("[Agent] Reporting start to monitor")
        pid = agent.process.pid
        threads = threads_of_user(OWN_USER)
        limit_threads(pid, threads + room)
        self.assertEqual(threads_of_user(OWN_USER), threads,
                         "the agent's threads changed while its limit was set:\n" + agent.log())
        agent.signal(signal.SIGTERM)
        sent = time.monotonic()

        def output():
            return b"".join(agent.output).decode("latin-1")

        try:
            status = agent.process.wait(NO_THREAD_STOP_LIMIT)
        except subprocess.TimeoutExpired:
            self.fail("the agent still runs %.0f s after SIGTERM at a limit of %d threads, threads %s; its output:\n%s"
                      "\nits log:\n%s" % (NO_THREAD_STOP_LIMIT, threads + room, thread_states(pid), output(),
                                           agent.log()))
        sys.stderr.write("%d threads, limit %d: ended %.2f s after SIGTERM\n"
                         % (threads, threads + room, time.monotonic() - sent))
        agent.drain.join(WAIT)
        log = "its output:\n%s\nits log:\n%s" % (output(), agent.log())
        self.assertNotIn("terminate called", output(), log)
        self.assertEqual(status, 0, log)
        self.assertFalse(os.path.exists(agent.sections["Agent"]["PidFile"]), log)
        self.assertFalse(os.path.exists(socket_path), log)


if __name__ == "__main__":
    run_suite([sys.argv[0]])
