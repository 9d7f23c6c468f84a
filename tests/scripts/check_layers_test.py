#!/usr/bin/env python3
"""The layer check judged on small trees: each case writes an app/ folder into
a temporary directory, runs scripts/check-layers on it as the build does, and
compares the exit code and the edges it names."""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECKER = os.path.join(HERE, "..", "..", "scripts", "check-layers")

# A small tree that follows the order: every case starts from it.
BASE = {
    "app/platform/files.hpp": "#pragma once\n#include <string>\n",
    "app/platform/win32/files_win32.cpp": '#include "platform/files.hpp"\n',
    "app/core/db.hpp": '#pragma once\n#include "platform/files.hpp"\n',
    "app/core/text.cpp": '#include "core/db.hpp"\n#include "table.inc"\n',
    "app/core/table.inc": "{1, 2},\n",
    "app/security/access.hpp": '#pragma once\n#include "core/db.hpp"\n',
    "app/clinic/chart.cpp": '#include "clinic/chart.hpp"\n#include "security/access.hpp"\n',
    "app/clinic/chart.hpp": '#pragma once\n#include "core/db.hpp"\n',
    "app/network/changes.cpp": '#include "clinic/chart.hpp"\n',
    "app/maintenance/backup.cpp": '#include "network/changes.hpp"\n',
    "app/network/changes.hpp": "#pragma once\n",
    "app/components.hpp": '#pragma once\n#include "core/db.hpp"\n',
    "app/components.cpp": '#include "components.hpp"\n#include "network/changes.hpp"\n#include "messaging/bot.hpp"\n',
    "app/static/app.js": 'import "./x.js"; // #include "clinic/chart.hpp"\n',
}

# name: (files changed or added, exit code, texts the report must hold)
CASES = {
    "the tree in order": ({}, 0, ["every one points to its own layer or below"]),
    "an upward include": (
        {"app/core/text.cpp": '#include "core/db.hpp"\n#include "clinic/chart.hpp"\n'},
        1,
        ['app/core/text.cpp:2: core includes "clinic/chart.hpp" of clinic, which lies above it'],
    ),
    "one step up, security to clinic": (
        {"app/security/access.hpp": '#pragma once\n#include "clinic/chart.hpp"\n'},
        1,
        ['app/security/access.hpp:2: security includes "clinic/chart.hpp" of clinic'],
    ),
    "a layer not built yet is judged by its folder": (
        {"app/network/changes.hpp": '#pragma once\n  #  include "messaging/bot.hpp"\n'},
        1,
        ['app/network/changes.hpp:2: network includes "messaging/bot.hpp" of messaging'],
    ),
    "a relative path that climbs into a higher layer": (
        {"app/core/db.hpp": '#pragma once\n#include "../clinic/chart.hpp"\n'},
        1,
        ['app/core/db.hpp:2: core includes "../clinic/chart.hpp" of clinic'],
    ),
    "a layer that includes the wiring": (
        {"app/clinic/chart.cpp": '#include "components.hpp"\n'},
        1,
        ['app/clinic/chart.cpp:1: clinic includes "components.hpp" of the wiring in app/'],
    ),
    "a folder that is not a layer": (
        {"app/reports/pnl.cpp": '#include "core/db.hpp"\n'},
        1,
        ["app/reports/pnl.cpp:1: app/reports is not a layer"],
    ),
    "an include that leads nowhere": (
        {"app/core/text.cpp": '#include "nowhere.hpp"\n'},
        1,
        ['app/core/text.cpp:1: "nowhere.hpp" is not a file under app/ nor in a layer'],
    ),
    "a commented-out include is no edge": (
        {"app/core/text.cpp": '#include "core/db.hpp"\n// #include "clinic/chart.hpp"\n'},
        0,
        [],
    ),
    "every wrong edge is named, not only the first": (
        {
            "app/platform/files.hpp": '#pragma once\n#include "core/db.hpp"\n',
            "app/clinic/chart.hpp": '#pragma once\n#include "network/changes.hpp"\n',
        },
        1,
        ["app/platform/files.hpp:2: platform includes", "app/clinic/chart.hpp:2: clinic includes"],
    ),
}


def write_tree(root, files):
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


class LayerCheck(unittest.TestCase):
    def test_cases(self):
        for name, (changes, want_rc, want_texts) in CASES.items():
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                tree = dict(BASE)
                tree.update(changes)
                write_tree(root, tree)
                run = subprocess.run([sys.executable, CHECKER, root], capture_output=True, text=True)
                out = run.stdout + run.stderr
                self.assertEqual(run.returncode, want_rc, out)
                for t in want_texts:
                    self.assertIn(t, out)
                if want_rc == 0:
                    self.assertNotIn("lies above", out)


if __name__ == "__main__":
    unittest.main()
