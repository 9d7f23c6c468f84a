#!/usr/bin/env python3
"""The format check judged on small git histories: each case builds an origin
repository with the house .clang-format, clones it the way a developer or a
CI runner does (a branch with its upstream, a fresh clone, shallow and
single-branch clones), changes something, and compares what
scripts/check-format answers."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
CHECKER = os.path.join(ROOT, "scripts", "check-format")

GOOD = "int add(int a, int b) { return a + b; }\n"
# Older code that predates the style: only what a change touches is held to it.
OLD = "int   old_style( int x ){return x;}\n\nint  other( ) {\n  return 2 ;}\n"
BAD_FN = "int  sub( int a,int b ){return a-b;}\n"
GOOD_FN = "int mul(int a, int b) { return a * b; }\n"


class Repo:
    def __init__(self, top):
        self.top = top
        self.env = dict(os.environ)
        for k in list(self.env):
            if k.startswith("GIT_") or k == "ODONIX_FORMAT_BASE":
                del self.env[k]
        self.env.update(HOME=top, GIT_CONFIG_NOSYSTEM="1", GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@example.invalid",
                        GIT_COMMITTER_NAME="t", GIT_COMMITTER_EMAIL="t@example.invalid")

    def git(self, cwd, *args):
        subprocess.run(["git", "-c", "init.defaultBranch=main", "-c", "protocol.file.allow=always", *args],
                       cwd=cwd, env=self.env, check=True, capture_output=True)

    def write(self, cwd, rel, text, mode="w"):
        path = os.path.join(cwd, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, mode) as f:
            f.write(text)

    def commit(self, cwd, msg):
        self.git(cwd, "add", "-A")
        self.git(cwd, "commit", "-q", "-m", msg)

    def origin(self, last_change=None):
        """origin/: a first commit with the style and the two files, then a
        commit that appends last_change to good.cpp."""
        o = os.path.join(self.top, "origin")
        os.makedirs(o)
        self.git(o, "init", "-q")
        shutil.copy(os.path.join(ROOT, ".clang-format"), o)
        self.write(o, "src/good.cpp", GOOD)
        self.write(o, "src/old.cpp", OLD)
        self.write(o, "README", "fixture\n")
        self.commit(o, "first")
        self.write(o, "src/good.cpp", last_change or GOOD_FN, "a")
        self.commit(o, "second")
        return o

    def clone(self, origin, *flags):
        c = os.path.join(self.top, "clone")
        self.git(self.top, "clone", "-q", *flags, "file://" + origin, c)
        return c

    def check(self, cwd):
        r = subprocess.run([sys.executable, CHECKER, cwd], env=self.env, capture_output=True, text=True)
        return r.returncode, r.stdout + r.stderr


def clone_of(last_change=None, *flags):
    """A clone of an origin whose last commit appended last_change to good.cpp."""
    return lambda r: r.clone(r.origin(last_change), *flags)


def clone_then_write(path, text, mode="a"):
    """A clean clone, then text written into path and left uncommitted."""
    def setup(r):
        c = r.clone(r.origin())
        r.write(c, path, text, mode)
        return c
    return setup


def branch_with_upstream_and_a_bad_commit(r):
    c = r.clone(r.origin())
    r.git(c, "checkout", "-q", "-b", "feature", "--track", "origin/main")
    r.write(c, "src/good.cpp", BAD_FN, "a")
    r.commit(c, "bad")
    r.write(c, "src/good.cpp", GOOD_FN.replace("mul", "mul2"), "a")
    r.commit(c, "good again")  # the bad line is older than the last commit
    return c


def branch_without_upstream(r):
    c = r.clone(r.origin())
    r.git(c, "checkout", "-q", "-b", "topic")
    r.write(c, "src/new_part.hpp", "#pragma once\nint  f( );\n")
    r.commit(c, "bad header")
    r.write(c, "README", "more\n", "a")
    r.commit(c, "no C++ in the last commit")
    return c


def old_code_moved_to_a_new_file(r):
    c = r.clone(r.origin())
    r.git(c, "checkout", "-q", "-b", "topic2")
    r.write(c, "src/old.cpp", "")
    r.write(c, "src/moved/old_part.cpp", "// moved here\n" + OLD)
    r.commit(c, "move")
    return c


def old_code_moved_with_a_new_bad_line(r):
    c = old_code_moved_to_a_new_file(r)
    r.write(c, "src/moved/old_part.cpp", BAD_FN, "a")
    return c


def not_a_git_checkout(r):
    d = os.path.join(r.top, "plain")
    os.makedirs(d)
    shutil.copy(os.path.join(ROOT, ".clang-format"), d)
    r.write(d, "x.cpp", BAD_FN)
    return d


SUB = "+int sub(int a, int b) { return a - b; }"
# name: (setup, exit code, texts the answer must hold)
CASES = {
    "fresh clone, last commit formatted": (clone_of(), 0, ["the last commit", "1 changed C++ file(s), 1 line(s)"]),
    "fresh clone, last commit not formatted": (clone_of(BAD_FN), 1, ["src/good.cpp", SUB]),
    "shallow clone of depth 1": (clone_of(BAD_FN, "--depth", "1"), 0, ["no parent of the last commit"]),
    "single-branch clone of depth 2": (clone_of(BAD_FN, "--depth", "2", "--single-branch"), 1, ["src/good.cpp"]),
    "branch with upstream, bad commit before the last": (
        branch_with_upstream_and_a_bad_commit, 1, ["merge-base with @{upstream}", SUB]),
    "branch without upstream": (branch_without_upstream, 1, ["merge-base with origin/HEAD", "+int f();"]),
    "uncommitted bad edit": (clone_then_write("src/good.cpp", BAD_FN), 1, ["src/good.cpp", SUB]),
    "untracked bad file": (clone_then_write("src/fresh.cpp", BAD_FN, "w"), 1, ["src/fresh.cpp", SUB]),
    "good line in an old file": (clone_then_write("src/old.cpp", GOOD_FN), 0, ["2 changed C++ file(s), 2 line(s)"]),
    "bad line in an old file": (clone_then_write("src/old.cpp", BAD_FN), 1, ["src/old.cpp", SUB, "need clang-format"]),
    "old code moved to a new file": (
        old_code_moved_to_a_new_file, 0, ["merge-base with origin/HEAD", "1 changed C++ file(s), 2 line(s)"]),
    "old code moved, with a new bad line": (old_code_moved_with_a_new_bad_line, 1, ["src/moved/old_part.cpp", SUB]),
    "not a git checkout": (not_a_git_checkout, 0, ["not a git checkout"]),
}


class FormatCheck(unittest.TestCase):
    def test_cases(self):
        for name, (setup, want_rc, want_texts) in CASES.items():
            with self.subTest(name), tempfile.TemporaryDirectory() as top:
                r = Repo(top)
                rc, out = r.check(setup(r))
                self.assertEqual(rc, want_rc, out)
                for t in want_texts:
                    self.assertIn(t, out)
                if want_rc == 1:
                    # only what the change wrote is named: the older lines are left alone
                    self.assertNotIn("old_style", out)
                    self.assertNotIn("other()", out)


if __name__ == "__main__":
    unittest.main()
