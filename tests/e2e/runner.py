"""The end-to-end rows as CTest sees them: one test each.

  runner.py --list SUITE...  the ids of the suites' tests, one a line
                             (module.Class.method)
  runner.py ID               runs that test; exits 0 if it passed, 1 if
                             it failed, and 77 if it could not run here,
                             with the reason on standard output

CTest takes 77 as "Skipped" (SKIP_RETURN_CODE), so its summary names
every row that did not run on this machine.
"""

import os
import sys
import unittest

SKIPPED = 77


def tests_of(suite):
    """Every test of a suite, flattened."""
    pending = [suite]
    while pending:
        item = pending.pop(0)
        if isinstance(item, unittest.TestSuite):
            pending[:0] = list(item)
        else:
            yield item


class Result(unittest.TextTestResult):
    """Counts the rows that passed, subtests included, so that a test all
    of whose rows were skipped counts as skipped."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.rows_passed = 0

    def addSubTest(self, test, subtest, err):
        super().addSubTest(test, subtest, err)
        if err is None:
            self.rows_passed += 1

    def addSuccess(self, test):
        super().addSuccess(test)
        if not any(skipped is not test and getattr(skipped, "test_case",
                                                   None) is test
                   for skipped, _ in self.skipped):
            self.rows_passed += 1


def main(argv):
    loader = unittest.defaultTestLoader
    if argv[:1] == ["--list"]:
        for name in argv[1:]:
            for test in tests_of(loader.loadTestsFromName(f"test_{name}")):
                print(test.id())
        return 0
    (test_id,) = argv
    runner = unittest.TextTestRunner(verbosity=2, resultclass=Result,
                                     stream=sys.stdout)
    result = runner.run(loader.loadTestsFromName(test_id))
    for test, reason in result.skipped:
        print(f"skipped: {test}: {reason}")
    if not result.wasSuccessful():
        return 1
    if result.skipped and result.rows_passed == 0:
        return SKIPPED
    return 0


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    sys.exit(main(sys.argv[1:]))
