#!/usr/bin/env python3
"""The README's demo (tools/demo.sh) run non-interactively on the staged
tree, checked for what it claims to show: files installed from the server
with owner, mode and the server's times, the log lines, the SNMP counters,
a change on the server picked up after an apply, and an orderly stop."""
import os
import subprocess
import sys
import unittest

SOURCE = os.environ.get("QZ_SOURCE_DIR", os.path.join(os.path.dirname(__file__), ".."))
STAGE = os.path.dirname(os.path.dirname(os.environ.get("QZUP2D_BIN", "")))


class DemoTest(unittest.TestCase):
    def test_demo_shows_what_it_claims(self):
        self.assertTrue(os.path.isfile(os.path.join(STAGE, "sbin", "qzup2d")), STAGE)
        env = dict(os.environ, QZ_DEMO_STAGE=STAGE)
        run = subprocess.run(["bash", os.path.join(SOURCE, "tools", "demo.sh")], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=180,
                             text=True)
        out = run.stdout
        self.assertEqual(run.returncode, 0, out)
        for claim in [
            "nobody root 777 2026-01-15 09:30:00  etc/motd.txt",
            "nobody root 777 2026-01-15 09:30:00  etc/lists/blocked/ads.txt",
            "Successfully updated file ",
            ".1.9.1.7 = Counter32: 1",
            ".1.9.1.4 = Counter32: 6",
            "Maintenance tonight at 22:00.",
            "WEBDB: applysettings check file updates",
            "Update pass 2 started.",
            "=== exit status 0",
            "Shutdown Completed",
        ]:
            self.assertIn(claim, out)
        # It fits a screen or two.
        self.assertLess(len(out.splitlines()), 120, out)


if __name__ == "__main__":
    sys.exit(unittest.main())
