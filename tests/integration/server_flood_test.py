#!/usr/bin/env python3
"""The real quelt-agent logged in at a fake central server (tests/peers/fake_server.py) that floods it with PINGs and
never reads the PONGs: the agent's answers may not pile up in its memory.

  server_flood_test.py <quelt-agent> <tests/peers dir> <common ini>

The link ends by the agent's idle limit of a ready session (120 s), so one case takes about two and a half minutes.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from enterprise_rig import PEERS, EnterpriseTestBase, memory_kib, wait_until

PINGS = 5000
PING_SIZE = 60 * 1024
READY_IDLE_LIMIT = 120


def status_answers(agent):
    """Whether the local socket answers a status request, through the command-line client."""
    address = agent.sections["Server"]["Address"]
    done = subprocess.run([sys.executable, os.path.join(PEERS, "ipc_client.py"), address, "status"],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30)
    return done.returncode == 0 and done.stdout.startswith(b"state ")


class ServerFloodTest(EnterpriseTestBase):
    def test_pings_never_read_hold_the_agent_back_until_the_idle_limit_ends_the_link(self):
        flood_dir = tempfile.mkdtemp(prefix="flood-")
        self.addCleanup(shutil.rmtree, flood_dir, ignore_errors=True)
        go = os.path.join(flood_dir, "go")
        script = os.path.join(flood_dir, "script")
        with open(script, "w") as f:
            f.write("handshake\nwait-file %s\nping-flood %d %d\n" % (go, PINGS, PING_SIZE))
        server = self.server("--script", script)
        # At the default level every command is logged whole, 60 KB a PING and a PONG.
        agent = self.agent(server.port, {"Logging": {"Level": "info"}})
        self.known_station(agent)
        # A sanitizer build keeps freed memory in its quarantine; what is measured is what the agent holds.
        agent.start(env=dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") +
                             ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0"
                             ":allocator_release_to_os_interval_ms=0"))
        server.wait_for(r"sent \d+ AUTHORIZE OK")
        pid = agent.process.pid
        idle = memory_kib(pid, "VmRSS")
        with open("/proc/%d/clear_refs" % pid, "w") as f:
            f.write("5")
        open(go, "w").close()
        server.wait_for(r"flood %d " % PINGS)

        # The flood stalls: the agent has stopped reading, and its local socket still answers meanwhile.
        self.assertTrue(status_answers(agent), agent.log())
        broken = server.wait_for(r"flood (sent|broken after) ", timeout=READY_IDLE_LIMIT + 60)[1]
        grown = memory_kib(pid, "VmHWM") - idle
        sys.stderr.write("agent resident size: idle %d KiB, grown by %d KiB under the flood; %s\n"
                         % (idle, grown, broken))
        self.assertLess(grown, 64 * 1024, "the agent grew by %d KiB" % grown)
        self.assertRegex(broken, r"^flood broken after \d+: ", "the agent read the whole flood")
        agent.wait_log("[Layer/Transport] tcp/127.0.0.1:%d: Nothing read for 00:02:00 while the peer reads nothing "
                       "of ours, disconnect" % server.port)
        self.assertTrue(status_answers(agent), agent.log())

        # The link is retried, and the next connection is flooded in turn.
        self.assertTrue(wait_until(lambda: len(server.connections()) >= 2, timeout=60), server.text())
        server.wait_for(r"flood %d " % PINGS, count=2)
        started = time.monotonic()
        agent.signal(signal.SIGTERM)
        agent.process.wait(30)
        self.assertLess(time.monotonic() - started, 10.0)
        self.assertEqual(agent.process.returncode, 0)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
