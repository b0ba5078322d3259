#!/usr/bin/env python3
"""Installs the Node and npm pinned in tools/node.lock into tools/node/.

Usage: tools/install_node.py [LOCK [DEST]]

Each tarball comes from the npm registry (or the registry in $npm_config_registry, npm's own
setting) and is checked against its pinned sha512 before anything in it is unpacked, let alone
run. DEST/.installed records the lock file and the installer the tree came from; while they
match, nothing is done. The new tree is built beside DEST and moved into place whole, so an
interrupted run leaves the previous one working.
"""

import base64
import hashlib
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
REGISTRY = os.environ.get("npm_config_registry") or "https://registry.npmjs.org"


def fail(message):
    sys.exit("setup: " + message)


def read_lock(path):
    """The lock's entries as (package, version, arch, integrity), comments and blanks skipped."""
    entries = []
    with open(path, encoding="utf-8") as lock:
        for number, line in enumerate(lock, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            fields = line.split()
            if len(fields) != 4 or not fields[3].startswith("sha512-"):
                fail(f"{path}:{number}: expected 'package version arch sha512-…', got {line!r}")
            entries.append(tuple(fields))
    return entries


def machine_arch():
    return subprocess.run(["dpkg", "--print-architecture"], check=True, capture_output=True,
                          text=True).stdout.strip()


def pick(entries, arch):
    """The Node binary package for this machine and the npm package, as a dict by role."""
    chosen = {}
    for package, version, for_arch, integrity in entries:
        role = "npm" if package == "npm" else "node"
        if for_arch in ("all", arch):
            chosen[role] = (package, version, integrity)
    if "node" not in chosen:
        fail(f"tools/node.lock pins no Node for this machine's architecture ({arch})")
    if "npm" not in chosen:
        fail("tools/node.lock pins no npm")
    return chosen


def download(package, version, integrity, directory):
    """Fetches package@version's tarball into directory; returns its path once the sha512 matches."""
    url = f"{REGISTRY.rstrip('/')}/{package}/-/{package}-{version}.tgz"
    path = os.path.join(directory, f"{package}-{version}.tgz")
    for attempt in range(1, 4):
        digest = hashlib.sha512()
        try:
            with urllib.request.urlopen(url, timeout=60) as response, open(path, "wb") as out:
                size = int(response.headers.get("Content-Length") or 0)
                print(f"setup: downloading {package}@{version} ({size / 1e6:.1f} MB) from {url}",
                      flush=True)
                while block := response.read(1 << 20):
                    digest.update(block)
                    out.write(block)
            break
        except OSError as error:
            if attempt == 3:
                fail(f"could not download {url}: {error}")
            print(f"setup: {url}: {error}; trying again", flush=True)
            time.sleep(2 * attempt)
    got = "sha512-" + base64.b64encode(digest.digest()).decode()
    if got != integrity:
        os.remove(path)
        fail(f"{url} does not match tools/node.lock: expected {integrity}, got {got}; "
             "nothing from it was unpacked")
    return path


def unpack(tarball, destination):
    """Unpacks the tarball's package/ folder into destination: plain files and folders only,
    every path inside destination."""
    with tarfile.open(tarball, "r:gz") as archive:
        for member in archive:
            parts = member.name.split("/")
            if parts[0] != "package" or ".." in parts or member.name.startswith("/"):
                fail(f"{tarball}: unexpected entry {member.name!r}")
            target = os.path.join(destination, *parts[1:])
            if member.isdir():
                os.makedirs(target, exist_ok=True)
            elif member.isfile():
                os.makedirs(os.path.dirname(target), exist_ok=True)
                with archive.extractfile(member) as source, open(target, "wb") as out:
                    shutil.copyfileobj(source, out)
                os.chmod(target, 0o755 if member.mode & 0o111 else 0o644)
            else:
                fail(f"{tarball}: {member.name!r} is neither a file nor a folder")


def version_of(command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout.strip()


def install(lock_path, dest):
    # What the tree was installed from: the lock and this installer, which decides its layout.
    with open(lock_path, encoding="utf-8") as lock:
        source_text = lock.read()
    with open(os.path.abspath(__file__), "rb") as installer:
        source_text += "# installer sha256 " + hashlib.sha256(installer.read()).hexdigest() + "\n"
    stamp = os.path.join(dest, ".installed")
    if os.path.exists(stamp):
        with open(stamp, encoding="utf-8") as installed:
            if installed.read() == source_text:
                return
    chosen = pick(read_lock(lock_path), machine_arch())

    staging, previous = dest + ".new", dest + ".old"
    shutil.rmtree(staging, ignore_errors=True)
    shutil.rmtree(previous, ignore_errors=True)
    with tempfile.TemporaryDirectory(prefix="qelvar-node-") as downloads:
        tarballs = {role: download(*chosen[role], downloads) for role in ("node", "npm")}
        unpack(tarballs["node"], staging)
        npm_dir = os.path.join(staging, "lib", "node_modules", "npm")
        unpack(tarballs["npm"], npm_dir)

    # The layout of Node's own release tarballs, so npm finds its prefix. npm and npx run on this
    # node and put it first on PATH for what they start, so `tools/node/bin/npx vite` works
    # without PATH set (the tools' scripts start with `#!/usr/bin/env node`).
    node = os.path.join(staging, "bin", "node")
    os.chmod(node, 0o755)
    for name in ("npm", "npx"):
        wrapper = os.path.join(staging, "bin", name)
        with open(wrapper, "w", encoding="utf-8") as out:
            out.write("#!/bin/sh\n"
                      'bin=$(dirname "$(readlink -f "$0")")\n'
                      'PATH="$bin:$PATH" exec "$bin/node" '
                      f'"$bin/../lib/node_modules/npm/bin/{name}-cli.js" "$@"\n')
        os.chmod(wrapper, 0o755)

    node_version, npm_version = chosen["node"][1], chosen["npm"][1]
    if (got := version_of([node, "--version"])) != "v" + node_version:
        fail(f"the unpacked node says {got}, expected v{node_version}")
    npm_cli = os.path.join(npm_dir, "bin", "npm-cli.js")
    if (got := version_of([node, npm_cli, "--version"])) != npm_version:
        fail(f"the unpacked npm says {got}, expected {npm_version}")
    with open(os.path.join(staging, ".installed"), "w", encoding="utf-8") as out:
        out.write(source_text)

    if os.path.exists(dest):
        os.rename(dest, previous)
    os.rename(staging, dest)
    shutil.rmtree(previous, ignore_errors=True)
    print(f"setup: Node v{node_version} and npm {npm_version} installed in {dest}", flush=True)


def main(argv):
    lock_path = argv[1] if len(argv) > 1 else os.path.join(HERE, "node.lock")
    dest = argv[2] if len(argv) > 2 else os.path.join(HERE, "node")
    install(os.path.abspath(lock_path), os.path.abspath(dest))


if __name__ == "__main__":
    main(sys.argv)
