"""The launchd job: parsed as launchd reads it (plistlib), it runs the agent
in the foreground from where `cmake --install` puts it on macOS (prefix
/usr/local), is started again only after a failure, and logs under
/Library/Logs.

Run: python3 plist_test.py SOURCE_DIR BUILD_DIR
"""

import os
import plistlib
import subprocess
import sys
import tempfile
import unittest

SOURCE, BUILD = sys.argv[1], sys.argv[2]
PLIST = os.path.join(SOURCE, "packaging", "macos", "com.morvandel.Ventorelle.plist")
MACOS_PREFIX = "/usr/local"  # CMake's default install prefix on macOS


class LaunchdJob(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(PLIST, "rb") as f:
            cls.job = plistlib.load(f)

    def test_label_is_the_file_name(self):
        self.assertEqual(self.job["Label"] + ".plist", os.path.basename(PLIST))

    def test_runs_the_agent_in_the_foreground(self):
        self.assertEqual(self.job["ProgramArguments"][1:], ["--foreground"])
        self.assertNotIn("Program", self.job)

    def test_program_is_where_the_installation_puts_it(self):
        program = self.job["ProgramArguments"][0]
        with tempfile.TemporaryDirectory(prefix="ventorelle-plist-") as dest:
            subprocess.run(["cmake", "--install", BUILD, "--prefix", MACOS_PREFIX],
                           env=dict(os.environ, DESTDIR=dest), check=True,
                           stdout=subprocess.DEVNULL)
            installed = dest + program
            self.assertTrue(os.path.isfile(installed) and os.access(installed, os.X_OK),
                            "%s is not installed at %s" % (program, MACOS_PREFIX))
            version = subprocess.run([installed, "--version"], capture_output=True, text=True)
            self.assertEqual(version.stdout, "Ventorelle 1.2.2.2\n")

    def test_kept_alive_only_after_a_failure(self):
        # An orderly stop (SIGUSR1, status 0) must leave it stopped.
        self.assertIs(self.job["RunAtLoad"], True)
        self.assertEqual(self.job["KeepAlive"], {"SuccessfulExit": False})
        self.assertGreater(self.job.get("ThrottleInterval", 10), 0)

    def test_log_goes_under_library_logs(self):
        path = self.job["StandardErrorPath"]
        self.assertTrue(path.startswith("/Library/Logs/") and path.endswith(".log"), path)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
