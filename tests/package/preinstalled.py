"""Puts a treeax package that is already installed on this machine aside
before the package test, and back afterwards, so that the test installs
into a machine without treeax and leaves the machine as it found it.

    preinstalled.py save DIR     notes what is installed, rebuilds its .deb
                                 from the installed files, then dpkg -r
    preinstalled.py restore DIR  installs that .deb again and checks that
                                 the package's status and files are as noted

Without an installed treeax both do nothing. Run as root, by
tests/package-test.sh."""

import hashlib
import json
import os
import shutil
import subprocess
import sys

PACKAGE = "treeax"
INFO = "/var/lib/dpkg/info"
# Maintainer scripts and control files dpkg keeps of an installed package,
# as they go into the DEBIAN directory of a package.
CONTROL_FILES = ("preinst", "postinst", "prerm", "postrm", "md5sums", "conffiles", "triggers", "shlibs")
# What dpkg notes about an installation, not part of the package.
STATUS_ONLY = ("Status", "Config-Version")


def run(*cmd):
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if p.returncode != 0:
        sys.exit("%s: %s" % (" ".join(cmd), p.stderr.decode().strip()))
    return p.stdout.decode()


def installed():
    p = subprocess.run(["dpkg-query", "-W", "-f", "${db:Status-Status}", PACKAGE],
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return p.returncode == 0 and p.stdout == b"installed"


def paragraph():
    """The installed package's status paragraph, as (field, value) pairs."""
    fields = []
    for line in run("dpkg-query", "-s", PACKAGE).splitlines():
        if line[:1] in (" ", "\t") and fields:
            fields[-1][1] += "\n" + line
        elif line:
            name, _, value = line.partition(":")
            fields.append([name, value.strip()])
    return fields


def files():
    """Every path the package owns that is on the disk, with what it is."""
    found = {}
    for path in run("dpkg-query", "-L", PACKAGE).splitlines():
        if path in ("", "/.") or not os.path.lexists(path):
            continue
        if os.path.islink(path):
            found[path] = "link " + os.readlink(path)
        elif os.path.isdir(path):
            found[path] = "dir %o" % os.lstat(path).st_mode
        else:
            with open(path, "rb") as f:
                found[path] = "file %o %s" % (os.lstat(path).st_mode, hashlib.sha256(f.read()).hexdigest())
    return found


def auto():
    p = subprocess.run(["apt-mark", "showauto", PACKAGE], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return p.returncode == 0 and p.stdout.strip() == PACKAGE.encode()


def snapshot():
    return {"paragraph": paragraph(), "files": files(), "auto": auto()}


def repack(where):
    """A .deb of the installed package, made from its installed files."""
    stage = os.path.join(where, "stage")
    control = os.path.join(stage, "DEBIAN")
    os.makedirs(control)
    for path in sorted(files()):
        target = stage + path
        if os.path.islink(path):
            os.symlink(os.readlink(path), target)
        elif os.path.isdir(path):
            os.makedirs(target, exist_ok=True)
            os.chmod(target, os.lstat(path).st_mode & 0o7777)
        else:
            shutil.copy2(path, target)
    for name in CONTROL_FILES:
        kept = os.path.join(INFO, "%s.%s" % (PACKAGE, name))
        if os.path.isfile(kept):
            shutil.copy2(kept, os.path.join(control, name))
    with open(os.path.join(control, "control"), "w") as f:
        for name, value in paragraph():
            if name not in STATUS_ONLY and name != "Conffiles":
                f.write("%s: %s\n" % (name, value))
    deb = os.path.join(where, "saved.deb")
    run("dpkg-deb", "--root-owner-group", "--build", stage, deb)
    shutil.rmtree(stage)
    return deb


def save(where):
    state = {"installed": installed()}
    if state["installed"]:
        state["before"] = snapshot()
        state["deb"] = repack(where)
        print("treeax %s is installed: put aside as %s until the test is over"
              % (dict(state["before"]["paragraph"])["Version"], state["deb"]))
    with open(os.path.join(where, "state.json"), "w") as f:
        json.dump(state, f)
    if state["installed"]:
        run("dpkg", "-r", PACKAGE)


def restore(where):
    path = os.path.join(where, "state.json")
    if not os.path.isfile(path):
        return
    with open(path) as f:
        state = json.load(f)
    if not state["installed"]:
        return
    if installed():
        run("dpkg", "-r", PACKAGE)
    run("dpkg", "-i", state["deb"])
    if state["before"]["auto"]:
        run("apt-mark", "auto", PACKAGE)
    after = snapshot()
    if after != state["before"]:
        sys.exit("treeax is not back as it was:\nbefore %s\nafter  %s"
                 % (json.dumps(state["before"], indent=1), json.dumps(after, indent=1)))
    print("treeax %s is back as it was" % dict(after["paragraph"])["Version"])


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("save", "restore"):
        sys.exit(__doc__)
    {"save": save, "restore": restore}[sys.argv[1]](sys.argv[2])
