"""run_suite.py, which runs the integration suites for ctest: a suite that skipped reads as skipped
(exit 77), never as passed, and fails where the integration tests must run. Needs no root."""

import os
import subprocess
import sys
import tempfile
import textwrap
import unittest
from pathlib import Path

RUNNER = Path(__file__).resolve().parent / "run_suite.py"

PASSES = """
class T(unittest.TestCase):
    def test_a(self):
        pass
"""
SKIPS_ONE = """
class T(unittest.TestCase):
    def test_a(self):
        pass

    def test_b(self):
        self.skipTest("no frobnicator here")
"""
ENVIRONMENT_UNAVAILABLE = """
class T(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        raise harness.unavailable("integration tests need root")

    def test_a(self):
        pass
"""
FAILS = """
class T(unittest.TestCase):
    def test_a(self):
        self.fail("wrong")
"""
HAS_NO_TESTS = """
class T(unittest.TestCase):
    pass
"""
DOES_NOT_LOAD = """
import no_such_module_here
"""

REQUIRING = ({"CI": "true"}, {"QM_REQUIRE_INTEGRATION": "1"})


class RunSuiteTest(unittest.TestCase):
    def run_module(self, body: str, env: dict) -> subprocess.CompletedProcess:
        with tempfile.TemporaryDirectory() as folder:
            Path(folder, "suite_under_test.py").write_text(
                "import unittest\nimport harness\n" + textwrap.dedent(body))
            clean = {k: v for k, v in os.environ.items()
                     if k not in ("CI", "QM_REQUIRE_INTEGRATION", "QM_SKIP_INTEGRATION")}
            return subprocess.run([sys.executable, str(RUNNER), "suite_under_test"],
                                  capture_output=True, text=True, timeout=60,
                                  env={**clean, "PYTHONPATH": folder,
                                       "PYTHONDONTWRITEBYTECODE": "1", **env})

    def test_exit_codes(self):
        cases = [
            # (module, environment, exit code, text that the output must hold)
            (PASSES, {}, 0, "OK"),
            (SKIPS_ONE, {}, 77, "no frobnicator here"),
            (ENVIRONMENT_UNAVAILABLE, {}, 77, "integration tests need root"),
            (FAILS, {}, 1, "wrong"),
            (HAS_NO_TESTS, {}, 1, "no test ran"),
            (DOES_NOT_LOAD, {}, 1, "no_such_module_here"),
            (PASSES, {"QM_SKIP_INTEGRATION": "1"}, 77, "skipped on purpose"),
            (PASSES, {"QM_SKIP_INTEGRATION": "0"}, 0, "OK"),
            (PASSES, {"QM_REQUIRE_INTEGRATION": "0"}, 0, "OK"),
        ]
        for env in REQUIRING:
            name = next(iter(env))
            cases += [
                (PASSES, env, 0, "OK"),
                (SKIPS_ONE, env, 1, "no frobnicator here"),
                (ENVIRONMENT_UNAVAILABLE, env, 1, "integration tests need root"),
                (PASSES, {**env, "QM_SKIP_INTEGRATION": "1"}, 1, f"with {name}="),
            ]
        for body, env, code, text in cases:
            with self.subTest(module=body.strip().splitlines()[0:3], env=env):
                result = self.run_module(body, env)
                output = result.stdout + result.stderr
                self.assertEqual(result.returncode, code, output)
                self.assertIn(text, output)

    def test_a_skip_where_the_tests_must_run_names_the_reason(self):
        result = self.run_module(ENVIRONMENT_UNAVAILABLE, {"CI": "true"})
        self.assertIn("integration environment unavailable (CI=true): integration tests need root",
                      result.stderr)


if __name__ == "__main__":
    unittest.main()
