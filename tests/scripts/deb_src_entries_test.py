#!/usr/bin/env python3
"""The deb-src entries install-deps adds, judged on made-up apt folders: each
case writes sources in the one-line and the deb822 forms, runs
scripts/deb-src-entries on them, and compares the stanzas it prints. The
mirrors are local folders that do not exist, so an entry can only show one if it was read from
the sources."""
import os
import re
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "..", "scripts", "deb-src-entries")
KEY = "/usr/share/keyrings/archive-keyring.gpg"

# name: (files under the apt folder, expected output)
CASES = {
    "the default deb822 sources of a release": (
        {
            "sources.list.d/main.sources": (
                "Types: deb\n"
                "# file:/srv/old.mirror/archive\n"
                "URIs: file:/srv/mirror-a/debian\n"
                "Suites: bookworm bookworm-updates\n"
                "Components: main contrib\n"
                f"Signed-By: {KEY}\n"
                "\n"
                "Types: deb\n"
                "URIs: file:/srv/mirror-b/debian-security\n"
                "Suites: bookworm-security\n"
                "Components: main\n"
                f"Signed-By: {KEY}\n"
            )
        },
        "Types: deb-src\nURIs: file:/srv/mirror-a/debian\nSuites: bookworm bookworm-updates\n"
        f"Components: main contrib\nSigned-By: {KEY}\n\n"
        "Types: deb-src\nURIs: file:/srv/mirror-b/debian-security\nSuites: bookworm-security\n"
        f"Components: main\nSigned-By: {KEY}\n\n",
    ),
    "one-line sources with options, comments and the old security suite": (
        {
            "sources.list": (
                "# deb file:/srv/commented/debian bookworm main\n"
                f"deb [arch=amd64 signed-by={KEY}] file:/srv/mirror-c/debian bookworm main non-free-firmware\n"
                "deb [ trusted=yes ] file:/srv/mirror-d/sec bookworm/updates main # security\n"
                "deb-src file:/srv/already-src/debian bookworm main\n"
            )
        },
        "Types: deb-src\nURIs: file:/srv/mirror-c/debian\nSuites: bookworm\n"
        f"Components: main non-free-firmware\nSigned-By: {KEY}\n\n"
        "Types: deb-src\nURIs: file:/srv/mirror-d/sec\nSuites: bookworm/updates\nComponents: main\n"
        "Trusted: yes\n\n",
    ),
    "other releases, third-party suites, disabled entries and files": (
        {
            "sources.list.d/vendor.sources": (
                "Types: deb\nURIs: file:/srv/vendor/node\nSuites: nodistro\nComponents: main\n\n"
                "Types: deb\nURIs: file:/srv/mirror-e/debian\nSuites: bookworm\nComponents: main\nEnabled: no\n\n"
                "Types: deb deb-src\nURIs: file:/srv/mirror-f/debian\nSuites: trixie bookworm-backports\n"
                "Components: main\n"
            ),
            "sources.list.d/cloud.list": "deb file:/srv/cloud/apt cloud-sdk-bookworm main\n",
            "sources.list.d/off.sources.disabled": "Types: deb\nURIs: file:/srv/off/d\nSuites: bookworm\n",
        },
        "Types: deb-src\nURIs: file:/srv/mirror-f/debian\nSuites: bookworm-backports\nComponents: main\n\n",
    ),
    "a key written into the entry keeps its lines": (
        {
            "sources.list.d/inline.sources": (
                "Types: deb\nURIs: file:/srv/mirror-g/debian\nSuites: bookworm\nComponents: main\n"
                "Signed-By:\n -----BEGIN PGP PUBLIC KEY BLOCK-----\n .\n mQINBGOLD\n -----END PGP PUBLIC KEY BLOCK-----\n"
            )
        },
        "Types: deb-src\nURIs: file:/srv/mirror-g/debian\nSuites: bookworm\nComponents: main\n"
        "Signed-By: \n -----BEGIN PGP PUBLIC KEY BLOCK-----\n .\n mQINBGOLD\n -----END PGP PUBLIC KEY BLOCK-----\n\n",
    ),
    "nothing of this release": (
        {"sources.list": "deb file:/srv/mirror-h/debian trixie main\n"},
        "",
    ),
}


class DebSrcEntries(unittest.TestCase):
    def test_cases(self):
        for name, (files, want) in CASES.items():
            with self.subTest(name), tempfile.TemporaryDirectory() as d:
                apt = os.path.join(d, "apt")
                os.makedirs(os.path.join(apt, "sources.list.d"))
                for rel, text in files.items():
                    with open(os.path.join(apt, rel), "w") as f:
                        f.write(text)
                osr = os.path.join(d, "os-release")
                with open(osr, "w") as f:
                    f.write('PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"\nVERSION_CODENAME=bookworm\nID=debian\n')
                r = subprocess.run(["bash", SCRIPT, apt, osr], capture_output=True, text=True)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout, want)
                # every address printed was read from the sources
                given = set(re.findall(r"https?://[^\s\]]+", "".join(files.values())))
                for uri in re.findall(r"https?://\S+", r.stdout):
                    self.assertIn(uri, given)


if __name__ == "__main__":
    unittest.main()
