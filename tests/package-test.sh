#!/bin/sh
# Builds the Debian package the way the README says, from a release build
# without the tests, and checks it on this machine: what it holds and
# declares, then dpkg -i, the installed tool on a terminal, its manual page
# and dpkg -r. Then the same once more on a machine whose dpkg drops manual
# pages and documentation, as minimal container images do, made here in a
# mount namespace so that the real configuration is never touched.
# A treeax package already installed is put aside first and installed again
# at the end (tests/package/preinstalled.py), even when a check fails.
# Installs into the system: run as root.
set -eu
cd "$(dirname "$0")/.."

if [ "$(id -u)" != 0 ]; then
    echo "tests/package-test.sh installs a package with dpkg and must run as root" >&2
    exit 1
fi

cmake -S . -B build-pkg -G Ninja -DCMAKE_BUILD_TYPE=Release -DTREEAX_TESTS=OFF
cmake --build build-pkg
rm -f build-pkg/*.deb
(cd build-pkg && cpack -G DEB)
set -- build-pkg/treeax_*.deb
if [ $# != 1 ] || [ ! -f "$1" ]; then
    echo "cpack made no single treeax package: $*" >&2
    exit 1
fi
export TREEAX_DEB="$PWD/$1"

cd tests/package
aside=$(mktemp -d)
cfg=$(mktemp -d)
# The exit status is the tests' unless putting treeax back fails.
trap 'rc=$?; python3 preinstalled.py restore "$aside" || rc=1; rm -rf "$aside" "$cfg"; exit $rc' EXIT
python3 preinstalled.py save "$aside"

python3 -m unittest -v test_package

cp -a /etc/dpkg/dpkg.cfg.d/. "$cfg"/
cat > "$cfg/excludes" <<'END'
path-exclude /usr/share/man/*
path-exclude /usr/share/doc/*
path-include /usr/share/doc/*/copyright
END
TREEAX_EXPECT_DROPPED=/usr/share/man/man1/treeax.1.gz:/usr/share/doc/treeax/README.md.gz:/usr/share/doc/treeax/changelog.gz \
    unshare -m sh -c 'mount --bind "$1" /etc/dpkg/dpkg.cfg.d && exec python3 -m unittest -v test_package.InstalledTest' \
    sh "$cfg"
