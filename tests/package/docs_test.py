"""What an operator reads agrees with the agent: the manual page renders
without a warning; --help, the manual page and the README give the same exit
statuses; both name every environment variable that the agent reads; the
example settings file shows the same keys and defaults as the README, and
with every line uncommented it passes the agent's own --check-settings.

Run: python3 docs_test.py SOURCE_DIR BUILD_DIR
"""

import os
import re
import subprocess
import sys
import tempfile
import unittest

SOURCE, BUILD = sys.argv[1], sys.argv[2]
AGENT = os.path.join(BUILD, "app", "Ventorelle")
MAN = os.path.join(SOURCE, "packaging", "Ventorelle.8")
EXAMPLE = os.path.join(SOURCE, "packaging", "ventorelle.conf.example")
EXIT_STATUSES = {0, 1, 2, 3, 4, 9, 10, 73, 78}


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def section(text, start, end):
    """The lines of `text` from the line matching `start` to the next one
    matching `end`."""
    lines = text.splitlines()
    first = next(i for i, line in enumerate(lines) if re.match(start, line))
    rest = lines[first + 1:]
    last = next((i for i, line in enumerate(rest) if re.match(end, line)), len(rest))
    return rest[:last]


def readme_table(heading_pattern):
    """First-column and second-column cells of the first table after a line
    matching heading_pattern in the README."""
    lines = section(read(os.path.join(SOURCE, "README.md")), heading_pattern, r"^#")
    rows = [line for line in lines if line.startswith("|")][2:]
    return [[cell.strip() for cell in row.strip("|").split("|")] for row in rows]


class ManualPage(unittest.TestCase):
    def test_renders_without_warnings(self):
        run = subprocess.run(["groff", "-man", "-ww", "-z", MAN], capture_output=True, text=True)
        self.assertEqual((run.returncode, run.stdout + run.stderr), (0, ""))


class ExitStatuses(unittest.TestCase):
    def test_help_manual_and_readme_agree(self):
        help_text = subprocess.run([AGENT, "--help"], capture_output=True, text=True,
                                   check=True).stdout
        from_help = {int(m.group(1)) for line in section(help_text, r"^Exit statuses:", r"^\S")
                     for m in [re.match(r"^  (\d+) ", line)] if m}
        man = section(read(MAN), r"^\.SH EXIT STATUS", r"^\.SH")
        from_man = {int(man[i + 1].split()[1]) for i, line in enumerate(man) if line == ".TP"}
        from_readme = {int(row[0]) for row in readme_table(r"^Exit statuses:")}
        self.assertEqual(from_help, EXIT_STATUSES)
        self.assertEqual(from_man, EXIT_STATUSES)
        self.assertEqual(from_readme, EXIT_STATUSES)


class Environment(unittest.TestCase):
    def test_every_variable_the_agent_reads_is_documented(self):
        code = read(os.path.join(SOURCE, "state", "paths.cpp"))
        variables = set(re.findall(r'from_env\("([A-Z_]+)"', code)) | {"SSL_CERT_FILE"}
        self.assertGreaterEqual(len(variables), 4, "no variables found in state/paths.cpp")
        help_text = subprocess.run([AGENT, "--help"], capture_output=True, text=True,
                                   check=True).stdout
        man = read(MAN)
        for name in sorted(variables):
            self.assertIn(name, help_text)
            self.assertIn(".B " + name, man)


class ExampleSettings(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lines = read(EXAMPLE).splitlines()
        cls.shown = {}
        for line in cls.lines:
            m = re.match(r"^#([a-z_]+) = (.*)$", line)
            if m:
                cls.shown[m.group(1)] = m.group(2)

    def test_same_keys_and_defaults_as_the_readme(self):
        documented = {}
        for row in readme_table(r"^### Settings file"):
            for key in re.findall(r"`([a-z_]+)`", row[0]):
                documented[key] = row[1].strip("`")
        self.assertEqual(set(self.shown), set(documented))
        for key, default in documented.items():
            if default not in ("required", "none"):
                self.assertEqual(self.shown[key], default, key)

    def test_uncommented_it_passes_the_agents_check(self):
        with tempfile.TemporaryDirectory(prefix="ventorelle-example-") as top:
            pki = os.path.join(top, "pki")
            subprocess.run(["sh", os.path.join(SOURCE, "tests", "peers", "make_pki.sh"), pki],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            files = {"client_cert_file": os.path.join(pki, "client.pem"),
                     "client_key_file": os.path.join(pki, "client.key")}
            text = ""
            for line in self.lines:
                m = re.match(r"^#([a-z_]+) = (.*)$", line)
                if m:
                    line = "%s = %s" % (m.group(1), files.get(m.group(1), m.group(2)))
                text += line + "\n"
            settings = os.path.join(top, "ventorelle.conf")
            with open(settings, "w") as f:
                f.write(text)
            # The PKI's folder is private: no service user's access is tried.
            run = subprocess.run([AGENT, "--check-settings", settings], capture_output=True,
                                 text=True, env=dict(os.environ, VENTORELLE_SERVICE_USER=""))
            self.assertEqual((run.returncode, run.stdout, run.stderr),
                             (0, "settings OK: %s\n" % settings, ""))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
