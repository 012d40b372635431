"""Runs integration test modules for ctest: `run_suite.py MODULE...`.

unittest exits 0 when its tests were skipped, and ctest would then show a suite that tested
nothing as passed. The exit code here says what happened:

  0   every test ran and passed
  77  a test was skipped (ctest's SKIP_RETURN_CODE: the suite reads "Skipped"), or the suite was
      skipped on purpose (QM_SKIP_INTEGRATION=1)
  1   a test failed or could not be loaded, no test ran at all, or a test was skipped where the
      integration tests must run (CI=true, or QM_REQUIRE_INTEGRATION=1 as scripts/test sets it)

The reason for every skip is printed.
"""

import sys
import unittest

import harness

SKIPPED = 77


def main(argv) -> int:
    modules = argv[1:]
    if not modules:
        print("usage: run_suite.py MODULE...", file=sys.stderr)
        return 2
    names = " ".join(modules)
    required = harness.integration_required()
    if harness.skipped_on_purpose():
        if required:
            print(f"{names}: QM_SKIP_INTEGRATION is set, but with {required} the integration "
                  "tests must run", file=sys.stderr)
            return 1
        print(f"{names}: skipped on purpose (QM_SKIP_INTEGRATION=1)", file=sys.stderr)
        return SKIPPED

    suite = unittest.defaultTestLoader.loadTestsFromNames(modules)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        return 1
    if result.skipped:
        print(f"{names}: {len(result.skipped)} skipped:", file=sys.stderr)
        for test, reason in result.skipped:
            print(f"  {test}: {reason}", file=sys.stderr)
        if required:
            print(f"{names}: with {required} the integration tests must run; a skip fails",
                  file=sys.stderr)
            return 1
        return SKIPPED
    if result.testsRun == 0:
        print(f"{names}: no test ran", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
