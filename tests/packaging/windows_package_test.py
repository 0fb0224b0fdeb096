#!/usr/bin/env python3
"""Checks the Windows zip against the README's steps for it.

    windows_package_test.py ZIP README

The files lie at the top of the archive, in no folder, so that unpacked
into the folder the README names they are where its PATH and $PROFILE lines
look for them: zelk.exe in the folder put on PATH, zelk.ps1 in the folder
the profile loads it from. The completion script in the zip is UTF-8 with a
byte-order mark (Windows PowerShell 5.1 reads a script without one in the
ANSI code page).
"""
import re
import sys
import zipfile

EXPECTED = ["LICENSE.txt", "README.md", "zelk.exe", "zelk.ps1"]


def fail(msg):
    print("windows package: " + msg, file=sys.stderr)
    sys.exit(1)


def windows_section(readme):
    m = re.search(r"^## Windows\n(.*?)^## ", readme, re.S | re.M)
    if not m:
        fail("the README has no Windows section")
    return m.group(1)


def one(pattern, text, what):
    found = re.findall(pattern, text)
    if not found:
        fail("the README's Windows section has no %s" % what)
    if len(set(found)) != 1:
        fail("the README's Windows section names more than one %s: %s" % (what, sorted(set(found))))
    return found[0]


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    zip_path, readme_path = sys.argv[1], sys.argv[2]
    with zipfile.ZipFile(zip_path) as z:
        infos = z.infolist()
        names = sorted(i.filename for i in infos)
        folders = [n for n in names if "/" in n or "\\" in n]
        if folders:
            fail("the archive holds folders, not files at its top: %s" % folders)
        if names != EXPECTED:
            fail("the archive holds %s, expected %s" % (names, EXPECTED))
        ps = z.read("zelk.ps1")
        if not ps.startswith(b"\xef\xbb\xbf"):
            fail("zelk.ps1 in the archive has no UTF-8 byte-order mark")
        if z.read("zelk.exe")[:2] != b"MZ":
            fail("zelk.exe in the archive is no Windows program")
    with open(readme_path, encoding="utf-8") as f:
        section = windows_section(f.read())

    # The folder the files are unpacked into, in both spellings the README uses.
    unpacked = one(r'Expand-Archive \S+\.zip "([^"]+)"', section, "Expand-Archive destination")
    named = one(r"`(%LOCALAPPDATA%[^`]*)`", section, "folder to unpack into")
    if named.replace("%LOCALAPPDATA%", "$env:LOCALAPPDATA") != unpacked:
        fail("the folder named (%s) is not the one Expand-Archive unpacks into (%s)" % (named, unpacked))
    on_path = one(r'\$env:Path \+= ";([^"]+)"', section, "PATH line")
    if on_path != unpacked:
        fail("PATH gets %s, but zelk.exe is unpacked into %s" % (on_path, unpacked))
    profile = one(r"Add-Content \$PROFILE '\. \"([^\"]+)\"'", section, "$PROFILE line")
    if profile != unpacked + "\\zelk.ps1":
        fail("the profile loads %s, but zelk.ps1 is unpacked to %s\\zelk.ps1" % (profile, unpacked))
    if "zelk-<version>-windows-amd64.zip" not in section:
        fail("the README does not name the archive")
    print("windows package: %s at the top of the archive; unpacked into %s they are where PATH and $PROFILE look"
          % (", ".join(names), unpacked))
    return 0


if __name__ == "__main__":
    sys.exit(main())
