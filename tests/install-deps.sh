#!/bin/sh
# Installs, from Debian's packages, everything the build and the tests use.
set -eu
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends \
    build-essential g++ binutils cmake ninja-build libgtest-dev ncurses-bin ncurses-term \
    python3 python3-pyte util-linux e2fsprogs strace \
    dosbox mtools dosfstools \
    dpkg-dev man-db mandoc lintian \
    exfatprogs exfat-fuse fuse3 \
    mingw-w64 wine wine64 tmux
