#!/usr/bin/env python3
"""Stored items that the real quelt-agent finds damaged or left behind in its cache directory at start: a queue item
and a journal entry whose archive names a class id the item never introduced, job sets, rights and configurations
that the reader refuses or that fail their check, and the temporary file of a write that was killed before its
rename. The agent sets the damaged ones aside as "<name>.bad", removes the temporary file, and keeps running. A job
set set aside costs none of the others: they run, and the stop writes them back as they were and nothing in the
damaged one's place.

  stored_items_test.py <quelt-agent> <tests/peers dir> <common ini>
"""

import hashlib
import os
import sys
import unittest

from enterprise_rig import EnterpriseTestBase, free_port, wait_until
from escan_scheduler_test import LOGIN_RULES, rule_arguments, schedule_text
import cache_items  # noqa: E402  (found through the peers directory the rig puts on the path)
from fake_server import escape  # noqa: E402

HEADER = "22 serialization::archive 18 "
# A statistics queue of one record whose pointer carries class id 3000 where 1 belongs.
BAD_CLASS_QUEUE = HEADER + "0 0 1 0 3000 16 statistics_cmd_t 1 0\n0 0 0 0 0 17 20240102030405678 3 1 2\n"
# A job report entry whose pointer carries class id 3000 where 0 belongs.
BAD_CLASS_ENTRY = "add " + HEADER + "3000 1 0\n0 0 0 17 20240102030405678 1 3 job 1 m\n"
# An every-N-minutes job whose period is 0: it could never be scheduled.
ZERO_PERIOD_SET = (HEADER + "0 0 1 0 0 0 2 29 scheduler::every_n_mins_job_t 1 0\n0 0 0 0 0 0 0 6 "
                   "21 scheduler::log_task_t 1 0\n1 0 0 3 job 2 hi 0 0 0 0 0 15 not-a-date-time "
                   "15 not-a-date-time 0\n")
SET_ASIDE = "[Msg queue] Failed to load message queues from cache:"
SCHEDULE_REFUSED = "[Scheduler] Failed to load schedule from cache:"
RIGHTS_REFUSED = "[Status monitor] Cannot load rights from cache: "
CONFIG_REFUSED = "[Status monitor] Cannot load config for app 8 from cache: "
# Rights and a configuration whose map announces more entries than the item has bytes.
MAP_PAST_THE_END = HEADER + "0 0 0 0 9999 0\n"
# A job set that announces more jobs than the item has bytes.
SET_PAST_THE_END = HEADER + "0 0 9999 0\n"
RIGHTS = HEADER + "0 0 0 0 1 0 0 0 1 5\n"
CONFIG = HEADER + "0 0 0 0 1 0 0 0 0 0 9 Mail/Size 2 10\n"
EMPTY_SET = HEADER + "0 0 0 0\n"
JOB_SET_ITEMS = ("start-schedule", "end-schedule", "periodic-schedule")


def joined(*texts):
    """One schedule text of the items of several: the count of all their token groups, then the groups."""
    heads = [text.split(" ", 1) for text in texts]
    return " ".join([str(sum(int(count) for count, _ in heads))] + [groups for _, groups in heads])


def run_item(item_id, name, time_class, command):
    return schedule_text(item_id, [("Job", "State", 1), ("Action", "Class", "run_job_t"), ("Action", "Name", name),
                                   ("Action", "Synchronous", True), ("Action", "Path", "/bin/sh"),
                                   ("Action", "Args", escape("-c '%s'" % command)), ("Time", "Class", time_class)])


def one_job_of_each_kind(marks):
    """At start and at end a program that leaves a mark in the directory; a periodic job not due for a day."""
    return joined(run_item("1", "start", "at_start_job_t", "echo > %s/start" % marks),
                  run_item("2", "end", "at_end_job_t", "echo > %s/end" % marks),
                  schedule_text("3", [("Job", "State", 1), ("Action", "Class", "log_job_t"),
                                      ("Action", "Name", "daily"), ("Action", "Log", "once%Sa%Sday"),
                                      ("Time", "Class", "every_N_mins_job_t"), ("Time", "Every", 1440)]))


def journal_frame(key_text, entry):
    return cache_items.protect(key_text, b"%08x" % len(entry) + entry)


class StoredItemsTest(EnterpriseTestBase):
    def started_agent(self):
        agent = self.agent(free_port())
        self.known_station(agent)
        return agent

    def test_items_with_ids_they_never_introduced_are_set_aside_and_the_agent_keeps_running(self):
        agent = self.started_agent()
        agent.put_item("stat-queue", BAD_CLASS_QUEUE.encode())
        agent.put_item("periodic-schedule", ZERO_PERIOD_SET.encode())
        key = cache_items.dir_key(agent.cache)
        journal = journal_frame(key, b"base " + hashlib.md5(b"").hexdigest().encode())
        journal += journal_frame(key, BAD_CLASS_ENTRY.encode())
        agent.write(os.path.join(agent.cache, "jobx-queue.journal"), journal)
        agent.start()
        agent.wait_log(SET_ASIDE, count=2)
        agent.wait_log(SCHEDULE_REFUSED)
        bad = ("stat-queue.bad", "jobx-queue.journal.bad")
        self.assertTrue(wait_until(lambda: all(os.path.exists(os.path.join(agent.cache, name)) for name in bad)),
                        agent.log())
        self.assertFalse(agent.has_item("stat-queue"))
        # The agent runs on: it answers SIGTERM with a clean stop.
        self.assertIsNone(agent.process.poll(), agent.log())
        agent.stop()
        self.assertIn("Failed to load schedule from cache: Damaged item: a period of 0 minutes", agent.log())

    def test_a_stored_item_that_cannot_be_read_is_never_written_over_and_the_agent_keeps_running(self):
        # The server is away: the data holder reads the rights and the configuration of application 8 from the
        # cache, the scheduler its three sets. An item whose text the reader refuses is set aside as "<name>.bad".
        # One that fails its check (here: scrambled under another key) stays where it is when only the server's next
        # copy replaces it; a job set, which the scheduler writes again at its stop, is set aside.
        cases = [
            ("rights past the end", "rights", MAP_PAST_THE_END, None, RIGHTS_REFUSED + "Damaged item: ", True),
            ("configuration past the end", "8.conf", MAP_PAST_THE_END, None, CONFIG_REFUSED + "Damaged item: ",
             True),
            ("at-start set past the end", "start-schedule", SET_PAST_THE_END, None,
             SCHEDULE_REFUSED + " Damaged item: ", True),
            ("at-end set past the end", "end-schedule", SET_PAST_THE_END, None, SCHEDULE_REFUSED + " Damaged item: ",
             True),
            ("period of 0", "periodic-schedule", ZERO_PERIOD_SET, None,
             SCHEDULE_REFUSED + " Damaged item: a period of 0 minutes", True),
            ("rights under another key", "rights", RIGHTS, b"another key",
             RIGHTS_REFUSED + "Stored key digest mismatch", False),
            ("configuration under another key", "8.conf", CONFIG, b"another key",
             CONFIG_REFUSED + "Stored key digest mismatch", False),
            ("periodic set under another key", "periodic-schedule", EMPTY_SET, b"another key",
             SCHEDULE_REFUSED + " Stored key digest mismatch", True),
        ]
        for what, item, payload, key, line, set_aside in cases:
            with self.subTest(what):
                agent = self.started_agent()
                key = key or cache_items.key_of(agent.cache, item)
                stored = cache_items.protect(key, payload.encode())
                agent.write(os.path.join(agent.cache, item), stored)
                agent.start()
                agent.wait_log(line)
                process = agent.process
                agent.stop()
                self.assertEqual(process.returncode, 0, agent.log())
                kept = os.path.join(agent.cache, item + ".bad" if set_aside else item)
                with open(kept, "rb") as f:
                    self.assertEqual(f.read(), stored, agent.log())
                self.assertEqual(len(agent.log_lines(line)), 1, agent.log())

    def test_a_refused_job_set_costs_none_of_the_others_and_the_stop_writes_nothing_in_its_place(self):
        # The server gives one job of each kind; the agent stores the three sets at its stop.
        server = self.server("--id", "station-1", "--password", "secret-1", *rule_arguments(LOGIN_RULES))
        first = self.agent(server.port)
        marks = os.path.join(first.dir, "marks")
        os.makedirs(marks)
        server.control("rule GETMYSCHEDULE reply SCHEDULE " + one_job_of_each_kind(marks))
        self.known_station(first)
        first.start()
        self.assertTrue(wait_until(lambda: os.path.exists(os.path.join(marks, "start"))), first.log())
        first.stop()
        self.assertTrue(os.path.exists(os.path.join(marks, "end")), first.log())
        payloads = {name: first.item(name) for name in JOB_SET_ITEMS}
        server.stop()

        # Started again with the server away, the agent runs the stored schedule; one set is damaged.
        def cut_short(agent, name, payload):
            agent.put_item(name, payload[:len(payload) // 2])

        def under_another_key(agent, name, payload):
            agent.write(os.path.join(agent.cache, name), cache_items.protect(b"another key", payload))

        damages = [("the reader refuses it", cut_short), ("its check fails", under_another_key)]
        for damaged in JOB_SET_ITEMS:
            for how, damage in damages:
                with self.subTest(set=damaged, damage=how):
                    for mark in os.listdir(marks):
                        os.remove(os.path.join(marks, mark))
                    agent = self.started_agent()
                    for name in JOB_SET_ITEMS:
                        agent.put_item(name, payloads[name])
                    damage(agent, damaged, payloads[damaged])
                    with open(os.path.join(agent.cache, damaged), "rb") as f:
                        damaged_bytes = f.read()
                    agent.start()
                    agent.wait_log("[Scheduler] Starting scheduling")
                    if damaged != "start-schedule":
                        self.assertTrue(wait_until(lambda: os.path.exists(os.path.join(marks, "start"))),
                                        agent.log())
                    process = agent.process
                    agent.stop()
                    self.assertEqual(process.returncode, 0, agent.log())
                    self.assertEqual(len(agent.log_lines(SCHEDULE_REFUSED)), 1, agent.log())
                    self.assertEqual(sorted(os.listdir(marks)),
                                     sorted(m for m, item in (("start", "start-schedule"), ("end", "end-schedule"))
                                            if item != damaged), agent.log())
                    with open(os.path.join(agent.cache, damaged + ".bad"), "rb") as f:
                        self.assertEqual(f.read(), damaged_bytes)
                    self.assertFalse(agent.has_item(damaged), "the stop wrote a set it had not read")
                    for name in JOB_SET_ITEMS:
                        if name != damaged:
                            # Read at the start and written back by the stop as it was.
                            self.assertEqual(agent.item(name), payloads[name], name)
                            stored = '[Cache] Store "%s"' % os.path.join(agent.cache, name)
                            self.assertEqual(len(agent.log_lines(stored)), 1, agent.log())
                    agent.cleanup()
                    self.agents.remove(agent)

    def test_the_temporary_file_of_a_killed_write_is_removed_at_start(self):
        agent = self.started_agent()
        leftover = os.path.join(agent.cache, ".quelt-tmp.99999.0")
        agent.write(leftover, b"half an item")
        agent.start()
        self.assertTrue(wait_until(lambda: not os.path.exists(leftover)), agent.log())
        self.assertIsNone(agent.process.poll(), agent.log())
        self.assertIn('[Cache] Drop "%s"' % leftover, agent.log())


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
