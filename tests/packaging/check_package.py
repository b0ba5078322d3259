#!/usr/bin/env python3
"""Makes the .deb from an already-built tree and checks what it installs, and that Debian's
package checker (lintian) and the software centres' (appstreamcli) accept it.

Usage: check_package.py CPACK BUILD_DIR VERSION INFO_PLIST BACKEND CONFIGURATION HARDENING

cpack runs with BUILD_DIR's CPackConfig.cmake (installing the tree as it is built, without
building) and writes the package into a temporary directory; dpkg-deb -x unpacks it into a
throwaway root. A release build's app (CONFIGURATION "release") is then started from that root
under Xvfb with nothing on the page address, and its page driven with the keyboard: it must draw
and connect, needing no checkout and no dev server. HARDENING is "hardened" for a build with the
distribution's hardening flags, "unhardened" for a sanitizer's, whose binary is not checked for them.
Prints one line per check and a final "N passed, M failed"; exits 1 on any failure.
"""

import glob
import gzip
import os
import plistlib
import re
import stat
import struct
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree
from xml.parsers.expat import ExpatError

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import harness  # noqa: E402
import window_test  # noqa: E402
PACKAGE = "qelvar-desktop"
DESKTOP_ENTRY = "usr/share/applications/qelvar-desktop.desktop"
EXECUTABLE = "usr/bin/qelvar-desktop"
ICON_SIZES = [32, 128, 256]
DOC_DIR = "usr/share/doc/qelvar-desktop"
COPYRIGHT = DOC_DIR + "/copyright"
CHANGELOG = DOC_DIR + "/changelog.gz"
MANUAL_PAGE = "usr/share/man/man1/qelvar-desktop.1.gz"
METAINFO_DIR = "usr/share/metainfo"
# The AppStream id is the app's own, the name it owns on the session bus.
APP_ID = re.search(r'config\.identifier = "([^"]+)"',
                   open(os.path.join(ROOT, "native", "context.cpp"), encoding="utf-8").read())[1]
METAINFO = "%s/%s.metainfo.xml" % (METAINFO_DIR, APP_ID)
# Where the text of our own program is, for telling a misspelt word of ours from one that lintian
# reads out of machine code.
OWN_SOURCES = ["shell", "native", "src"]
# Libraries the app cannot start without, by the window backend it was built with; the suffix is
# the soname version Debian puts in names, followed on Debian 13 by "t64" where the library was
# rebuilt for 64-bit time (libgtk-3-0t64). A package must not pull in the other backend's stack.
BACKEND_DEPENDS = {
    "gtk3": [r"libwebkit2gtk-4\.1-\d+(t64)?", r"libgtk-3-\d+(t64)?"],
    "gtk4": [r"libwebkitgtk-6\.0-\d+(t64)?", r"libgtk-4-\d+(t64)?"],
}
COMMON_DEPENDS = [r"libstdc\+\+6", r"libc6"]
# The release number is written only in project(); these are configured from it.
TEMPLATES = ["native/Info.plist.in", "native/qelvar-desktop.desktop.in", "native/changelog.in",
             "native/qelvar-desktop.1.in", "native/qelvar-desktop.metainfo.xml.in"]
PLIST_KEYS = ["CFBundleName", "CFBundleShortVersionString", "CFBundleVersion"]


class Bad(Exception):
    pass


def expect(cond, msg):
    if not cond:
        raise Bad(msg)


def icon_path(size, name=PACKAGE):
    return "usr/share/icons/hicolor/%dx%d/apps/%s.png" % (size, size, name)


def run(*cmd):
    proc = subprocess.run(cmd, capture_output=True, text=True)
    expect(proc.returncode == 0, "%s exited %d: %s" % (cmd[0], proc.returncode,
                                                      (proc.stderr or proc.stdout).strip()))
    return proc.stdout


def make_deb(cpack, build_dir, out_dir):
    run(cpack, "--config", os.path.join(build_dir, "CPackConfig.cmake"), "-G", "DEB",
        "-B", out_dir)
    debs = glob.glob(os.path.join(out_dir, "*.deb"))
    expect(len(debs) == 1, "cpack made %d .deb files: %s" % (len(debs), debs))
    return debs[0]


def make_and_unpack(cpack, build_dir, out_dir, root):
    deb = make_deb(cpack, build_dir, out_dir)
    run("dpkg-deb", "-x", deb, root)
    return deb, control_fields(deb)


def control_fields(deb):
    fields = {}
    for line in run("dpkg-deb", "-f", deb).splitlines():
        if line[:1].isspace():
            continue
        key, _, value = line.partition(":")
        fields[key] = value.strip()
    return fields


def depends_names(depends):
    """Package names in a Depends value: alternatives count, version constraints dropped."""
    return {re.sub(r"\s*\(.*\)$", "", alt.strip()) for group in depends.split(",")
            for alt in group.split("|") if alt.strip()}


def installed_files(root):
    found = set()
    for top, _, files in os.walk(root):
        for name in files:
            found.add(os.path.relpath(os.path.join(top, name), root))
    return found


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    expect(head[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG")
    expect(head[12:16] == b"IHDR", "first chunk is %r, want IHDR" % head[12:16])
    return struct.unpack(">II", head[16:24])


def desktop_entry(path):
    entry, group = {}, None
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line.startswith("["):
                group = line
            elif group == "[Desktop Entry]" and "=" in line and not line.startswith("#"):
                key, _, value = line.partition("=")
                entry[key.strip()] = value.strip()
    return entry


def check_name(deb, version, arch):
    want = "%s_%s_%s.deb" % (PACKAGE, version, arch)
    expect(os.path.basename(deb) == want, "named %s, want %s" % (os.path.basename(deb), want))


def check_field(fields, key, want):
    expect(fields.get(key) == want, "%s is %r, want %r" % (key, fields.get(key), want))


def check_depends(fields, pattern):
    names = depends_names(fields.get("Depends", ""))
    expect(any(re.fullmatch(pattern, n) for n in names),
           "Depends %r names no package matching %s" % (fields.get("Depends"), pattern))


def check_no_depends(fields, pattern):
    names = depends_names(fields.get("Depends", ""))
    expect(not any(re.fullmatch(pattern, n) for n in names),
           "Depends %r names %s" % (fields.get("Depends"), pattern))


def check_sandbox_reaches(fields, pattern):
    """bubblewrap, which runs the page's web process in its sandbox, comes with the package: named
    by our Depends, or by that of the WebKit package it names (as installed here)."""
    names = depends_names(fields.get("Depends", ""))
    if "bubblewrap" in names:
        return
    webkit = [name for name in names if re.fullmatch(pattern, name)]
    expect(webkit, "Depends names no WebKit package")
    theirs = subprocess.run(["dpkg-query", "-W", "-f", "${Depends}", webkit[0]],
                            capture_output=True, text=True).stdout
    expect("bubblewrap" in depends_names(theirs),
           "neither Depends nor %s's (%r) names bubblewrap" % (webkit[0], theirs))


def check_file_list(root):
    want = ({EXECUTABLE, DESKTOP_ENTRY, COPYRIGHT, CHANGELOG, MANUAL_PAGE, METAINFO}
            | {icon_path(s) for s in ICON_SIZES})
    have = installed_files(root)
    expect(have == want, "missing %s, unexpected %s" % (sorted(want - have), sorted(have - want)))


def check_executable(root):
    path = os.path.join(root, EXECUTABLE)
    mode = os.stat(path).st_mode
    expect(stat.S_ISREG(mode), "not a regular file")
    expect(mode & 0o111 == 0o111, "mode %o is not executable by all" % (mode & 0o777))
    with open(path, "rb") as f:
        expect(f.read(4) == b"\x7fELF", "not an ELF file")


def check_hardened(root):
    """Built with the distribution's hardening: position-independent, relocations read-only and
    bound at start, stack canaries and the checked string and memory functions in use. (lintian
    looks for most of it, but no longer for the canaries.)"""
    path = os.path.join(root, EXECUTABLE)
    dynamic, headers = run("readelf", "-dW", path), run("readelf", "-lhW", path)
    imports = set(re.findall(r"\s(\w+)@", run("readelf", "--dyn-syms", "-W", path)))
    have = {
        "PIE": "Position-Independent Executable" in headers,
        "RELRO": "GNU_RELRO" in headers,
        "BIND_NOW": re.search(r"\(FLAGS_1\).*\bNOW\b", dynamic) is not None,
        "stack protector": "__stack_chk_fail" in imports,
        "_FORTIFY_SOURCE": any(re.fullmatch(r"__\w+_chk", name) and name != "__stack_chk_fail"
                               for name in imports),
    }
    missing = [what for what, ok in have.items() if not ok]
    expect(not missing, "lacks %s" % ", ".join(missing))


def check_validates(root):
    proc = subprocess.run(["desktop-file-validate", os.path.join(root, DESKTOP_ENTRY)],
                          capture_output=True, text=True)
    complaints = [line for line in (proc.stdout + proc.stderr).splitlines()
                  if ": error: " in line or ": warning: " in line]
    expect(proc.returncode == 0 and not complaints,
           "exit %d: %s" % (proc.returncode, "; ".join(complaints) or proc.stderr.strip()))


def check_entry_launches(root):
    entry = desktop_entry(os.path.join(root, DESKTOP_ENTRY))
    expect(entry.get("Type") == "Application", "Type is %r" % entry.get("Type"))
    expect(entry.get("Name") == "Qelvar", "Name is %r" % entry.get("Name"))
    program = entry.get("Exec", "").split(" ")[0]
    expect(os.path.join("usr/bin", program) == EXECUTABLE,
           "Exec runs %r, the package installs %s" % (program, EXECUTABLE))
    icon = entry.get("Icon", "")
    expect(all(os.path.isfile(os.path.join(root, icon_path(s, icon))) for s in ICON_SIZES),
           "Icon %r is not installed in the hicolor theme at every size" % icon)


def check_icon(root, size):
    w, h = png_size(os.path.join(root, icon_path(size)))
    expect((w, h) == (size, size), "IHDR says %dx%d" % (w, h))


def check_runs(root):
    """The unpacked app's page draws and connects, with the page address free."""
    line = window_test.connecting("nd-de-01")
    with harness.Display() as display, harness.page_port():
        harness.expect_port_free()
        app = harness.App(os.path.join(root, EXECUTABLE), display)
        try:
            window = harness.find_window(display, "Qelvar", app)
            window_test.ProductPage.press_until(None, display, window, app, ["Tab", "Return"], line)
            harness.wait_until(lambda: window_test.ProductPage.shows_connected(display, window),
                               "the page to show the tunnel connected",
                               still_alive=app.still_alive)
            harness.close_window(display, window)
            expect(app.wait() == 0, "the app ended with status %d" % app.process.returncode)
            expect(app.stdout_lines() == [line], "standard output: %s" % app.stdout_lines())
            shell_lines = [line for line in app.stderr_lines()
                           if line.startswith(("web view:", "bridge:", "qelvar-desktop:"))]
            expect(shell_lines == [], "standard error: %s" % app.stderr_lines())
        finally:
            app.close()


def own_words():
    words = set()
    for top in OWN_SOURCES:
        for folder, _, files in os.walk(os.path.join(ROOT, top)):
            for name in files:
                with open(os.path.join(folder, name), encoding="utf-8", errors="ignore") as f:
                    words.update(w.lower() for w in re.findall(r"[A-Za-z]+", f.read()))
    return words


def lintian_tags(deb):
    """(severity letter, tag, the rest) for each tag lintian gives, the pedantic, informational and
    experimental ones too."""
    proc = subprocess.run(["lintian", "--pedantic", "--display-info", "--display-experimental",
                           "--show-overrides", "--fail-on", "error,warning", deb],
                          capture_output=True, text=True)
    tags = [(m[1], m[2], m[3] or "") for m in
            (re.match(r"([EWIPXO]): \S+: (\S+)(?: (.*))?$", line)
             for line in proc.stdout.splitlines()) if m]
    # 2: an error or a warning, listed in the output; 1: lintian itself failed.
    expect(proc.returncode == 0 or proc.returncode == 2 and tags,
           "lintian exited %d: %s" % (proc.returncode, proc.stderr.strip()))
    return tags


def unexplained_lintian_tag(tag, rest, words, hardened):
    """Why a tag is not among those docs/packaging.md explains, or None for one it does."""
    if tag.startswith("hardening-") and not hardened:
        return None  # a sanitizer's build, which is never shipped, goes without the hardening
    if tag == "spelling-error-in-binary":
        # Lintian reads words out of the machine code too, where the compiler stores short strings
        # as immediates that run into each other ("declares no wi" + "th..."); a misspelt word of
        # our own is in our sources.
        word = rest.split()[0].lower()
        return "%r is in our sources" % word if word in words else None
    return "not explained"


def check_lintian(deb, hardened):
    tags, words = lintian_tags(deb), own_words()
    bad = ["%s: %s %s (%s)" % (severity, tag, rest, why) for severity, tag, rest in tags
           for why in ["an error or a warning" if severity in "EW" else
                       unexplained_lintian_tag(tag, rest, words, hardened)] if why]
    expect(not bad, "; ".join(bad))


def appstream_version():
    out = run("appstreamcli", "--version")
    return tuple(int(n) for n in re.search(r"(\d+)\.(\d+)", out).groups())


def check_appstream_validates(root):
    path = os.path.join(root, METAINFO)
    expect(os.path.isfile(path), "no %s" % METAINFO)
    proc = subprocess.run(["appstreamcli", "validate", "--no-net", "--pedantic", path],
                          capture_output=True, text=True)
    issues = re.findall(r"^([EWIP]): [^:]*:[^:]*: (.*)$", proc.stdout, re.M)
    # AppStream before 1.0 (Debian 12's 0.16) does not know the developer block that 1.0
    # (Debian 13) asks for, and passes over it.
    explained = {"unknown-tag developer"} if appstream_version() < (1, 0) else set()
    bad = ["%s: %s" % issue for issue in issues if issue[1] not in explained]
    expect(proc.returncode == 0 and not bad,
           "exit %d: %s" % (proc.returncode, "; ".join(bad) or proc.stdout.strip()))


def metainfo(root):
    return ElementTree.parse(os.path.join(root, METAINFO)).getroot()


def check_metainfo_agrees(root, version):
    """What a software centre shows and launches is the package's own: its id is the app's, its
    launchable the installed desktop entry, its name that entry's, its release this version."""
    component, entry = metainfo(root), desktop_entry(os.path.join(root, DESKTOP_ENTRY))
    release = component.find("releases/release")
    have = {
        "type": component.get("type"),
        "id": component.findtext("id"),
        "launchable": component.findtext("launchable[@type='desktop-id']"),
        "name": component.findtext("name"),
        "binary": component.findtext("provides/binary"),
        "release": release.get("version") if release is not None else None,
    }
    want = {
        "type": "desktop-application",
        "id": APP_ID,
        "launchable": os.path.basename(DESKTOP_ENTRY),
        "name": entry.get("Name"),
        "binary": os.path.basename(EXECUTABLE),
        "release": version,
    }
    wrong = ["%s is %r, want %r" % (k, have[k], want[k]) for k in want if have[k] != want[k]]
    expect(not wrong, "; ".join(wrong))


def check_metainfo_shows(root):
    """A software centre lists the app with a description, a screenshot it can fetch and a
    content rating."""
    component = metainfo(root)
    paragraphs = [p.text or "" for p in component.findall("description/p")]
    expect(any("simulated" in p for p in paragraphs), "the description does not say the tunnel "
           "is simulated: %r" % paragraphs)
    image = component.findtext("screenshots/screenshot[@type='default']/image") or ""
    expect(image.startswith("https://"), "default screenshot at %r, want an https address" % image)
    rating = component.find("content_rating")
    expect(rating is not None and rating.get("type", "").startswith("oars-"),
           "no OARS content rating")


def check_documents_version(root, version):
    """The changelog's latest entry, and the manual page's title line, are of this version."""
    with gzip.open(os.path.join(root, CHANGELOG), "rt", encoding="utf-8") as f:
        first = f.readline()
    expect(first.startswith("%s (%s) " % (PACKAGE, version)), "changelog begins %r" % first)
    with gzip.open(os.path.join(root, MANUAL_PAGE), "rt", encoding="utf-8") as f:
        title = next(line for line in f if line.startswith(".TH"))
    expect('"%s %s"' % (PACKAGE, version) in title, "manual page's title line is %r" % title)


def check_copyright(root, fields):
    """Machine-readable, and the program's paragraph names the maintainer as the holder."""
    with open(os.path.join(root, COPYRIGHT), encoding="utf-8") as f:
        paragraphs = [dict(re.findall(r"^(\S+): (.*)$", p, re.M)) for p in f.read().split("\n\n")]
    expect(paragraphs[0].get("Format", "").startswith(
        "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0"),
        "Format is %r" % paragraphs[0].get("Format"))
    ours = next((p for p in paragraphs if p.get("Files") == "*"), {})
    holder = fields.get("Maintainer", "").split(" <")[0]
    expect(ours.get("Copyright") == holder,
           "Files: * has Copyright %r, want the maintainer %r" % (ours.get("Copyright"), holder))


def check_plist(path, version):
    with open(path, "rb") as f:
        plist = plistlib.load(f)
    expect(list(plist) == PLIST_KEYS, "keys %s, want %s" % (list(plist), PLIST_KEYS))
    want = ["Qelvar", version, version]
    expect(list(plist.values()) == want, "values %s, want %s" % (list(plist.values()), want))


def check_no_release_number(template, version):
    with open(os.path.join(ROOT, template), encoding="utf-8") as f:
        expect(version not in f.read(), "holds %s literally" % version)


def main(argv):
    cpack, build_dir, version, plist, backend, configuration, hardening = argv[1:8]
    hardened = hardening == "hardened"
    other_backend = next(b for b in BACKEND_DEPENDS if b != backend)
    arch = run("dpkg", "--print-architecture").strip()
    passed = failed = 0

    def check(name, fn):
        nonlocal passed, failed
        try:
            fn()
        except (Bad, AssertionError, OSError, plistlib.InvalidFileException, ExpatError,
                ElementTree.ParseError, StopIteration) as e:
            failed += 1
            print("FAIL %s: %s" % (name, e))
            return False
        passed += 1
        print("ok   %s" % name)
        return True

    with tempfile.TemporaryDirectory() as tmp:
        out, root = os.path.join(tmp, "out"), os.path.join(tmp, "root")
        made = []
        if check("cpack makes one .deb from %s and dpkg-deb unpacks it" % build_dir,
                 lambda: made.append(make_and_unpack(cpack, build_dir, out, root))):
            deb, fields = made[0]
            checks = [
                ("file name is %s_%s_%s.deb" % (PACKAGE, version, arch),
                 lambda: check_name(deb, version, arch)),
                *[("control field %s is %s" % (key, want),
                   lambda key=key, want=want: check_field(fields, key, want))
                  for key, want in [("Package", PACKAGE), ("Version", version),
                                    ("Architecture", arch)]],
                *[("Depends names %s" % pattern,
                   lambda pattern=pattern: check_depends(fields, pattern))
                  for pattern in BACKEND_DEPENDS[backend] + COMMON_DEPENDS],
                *[("Depends does not name %s (the %s backend's)" % (pattern, other_backend),
                   lambda pattern=pattern: check_no_depends(fields, pattern))
                  for pattern in BACKEND_DEPENDS[other_backend]],
                ("bubblewrap, for the web process's sandbox, reaches the installed system",
                 lambda: check_sandbox_reaches(fields, BACKEND_DEPENDS[backend][0])),
                ("installs the app, its desktop entry and its icons, nothing else",
                 lambda: check_file_list(root)),
                ("%s is an executable ELF file" % EXECUTABLE, lambda: check_executable(root)),
                ("desktop-file-validate accepts the desktop entry", lambda: check_validates(root)),
                ("desktop entry runs the installed program with the installed icon",
                 lambda: check_entry_launches(root)),
                ("lintian, pedantic and informational tags too, finds nothing but what "
                 "docs/packaging.md explains", lambda: check_lintian(deb, hardened)),
                ("appstreamcli validate --no-net accepts %s" % METAINFO,
                 lambda: check_appstream_validates(root)),
                ("the metainfo's id, launchable, name and release are the app's, its desktop "
                 "entry's and %s" % version, lambda: check_metainfo_agrees(root, version)),
                ("the metainfo has a description, an https screenshot and a content rating",
                 lambda: check_metainfo_shows(root)),
                ("the changelog and the manual page are of version %s" % version,
                 lambda: check_documents_version(root, version)),
                ("the copyright file is machine-readable and names the holder",
                 lambda: check_copyright(root, fields)),
                *[("hicolor %dx%d icon is %d px square" % (s, s, s),
                   lambda s=s: check_icon(root, s)) for s in ICON_SIZES],
            ]
            if hardened:
                checks.append(("%s is hardened (PIE, RELRO, BIND_NOW, stack protector, "
                               "_FORTIFY_SOURCE)" % EXECUTABLE, lambda: check_hardened(root)))
            if configuration == "release":
                checks.append(("the unpacked app runs with nothing on %s:%d: its page draws and "
                               "a connect prints its engine line"
                               % (harness.PAGE_HOST, harness.PAGE_PORT),
                               lambda: check_runs(root)))
            for name, fn in checks:
                check(name, fn)

    check("Info.plist has the three keys in order and version %s" % version,
          lambda: check_plist(plist, version))
    for template in TEMPLATES:
        check("%s takes the release number from the project" % template,
              lambda template=template: check_no_release_number(template, version))

    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
