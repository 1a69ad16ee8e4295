#!/usr/bin/env python3
"""The include-direction check on small trees: each case is one include in
one file, and whether the check must refuse it. The first case is the climb
that once went unseen: operations/ and isolated/ on one floor, each
including the other."""
import importlib.util
import pathlib
import sys
import tempfile
import unittest

CHECK = pathlib.Path(__file__).with_name("check_include_direction.py")
spec = importlib.util.spec_from_file_location("check_include_direction", CHECK)
check = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check)

# (file below lyr/lyr_python, the header it includes, refused)
CASES = [
    ("operations/bitstream.cpp", "isolated/operation_codec.h", True),
    ("isolated/operation_codec.cpp", "operations/operation_body.h", False),
    ("core/call_protocol.cpp", "operations/operation_table.h", True),
    ("core/py_values.cpp", "lyr_python_mgr.h", True),
    ("operations/mif.cpp", "lyr_python_mgr.h", True),
    ("isolated/worker_main.cpp", "lyr_python_mgr.h", True),
    ("lyr_python_mgr.cpp", "isolated/operation_codec.h", False),
    ("lyr_python_mgr.cpp", "host/ozk_py.h", False),
    ("host/ozk_py.cpp", "reporting/messages.h", True),
    ("operations/mif.cpp", "key_files.h", False),  # its own directory
]


class IncludeDirection(unittest.TestCase):
    def test_each_include(self):
        for including, included, refused in CASES:
            with self.subTest(including=including, included=included):
                with tempfile.TemporaryDirectory() as root:
                    library = pathlib.Path(root) / "lyr" / "lyr_python"
                    path = library / including
                    path.parent.mkdir(parents=True)
                    path.write_text(f'#include "{included}"\n')
                    problems = list(check.library_violations(library))
                    self.assertEqual(bool(problems), refused, problems)

    def test_no_two_directories_share_a_floor(self):
        self.assertEqual(len(set(check.FLOORS.values())), len(check.FLOORS))
        self.assertGreater(check.TOP, max(check.FLOORS.values()))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
