#!/bin/sh
# Builds the tool and runs every test: the release build (its end-to-end
# tests on all CPUs and on one), the same suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, the engine's tests under ThreadSanitizer, the
# MS-DOS build in DOSBox, the Windows build under wine, and the Debian
# package, installed on this machine and removed again.
set -eu
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DTREEAX_TESTS=ON
cmake --build build
ctest --test-dir build --no-tests=error --output-on-failure -j "$jobs"
# The end-to-end tests once more on one CPU, where the same engine runs
# without workers, every mark done at once on the walk's own thread. The CPU
# is one this run may use already: a caller that narrowed the mask (taskset,
# a container's cpuset) may not have CPU 0, and must not be escaped.
cpu=$(python3 -c 'import os; print(min(os.sched_getaffinity(0)))')
taskset -c "$cpu" ctest --test-dir build --no-tests=error --output-on-failure -j "$jobs" -R '^e2e[.]'

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTREEAX_SANITIZE=ON -DTREEAX_TESTS=ON
cmake --build build-asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --no-tests=error --output-on-failure -j "$jobs"

# The deletion engine's own tests (with workers and without) once more
# under ThreadSanitizer, which cannot share a build with AddressSanitizer.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTREEAX_TSAN=ON -DTREEAX_TESTS=ON
cmake --build build-tsan
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir build-tsan --no-tests=error --output-on-failure -j "$jobs" -R '^Engine[./]'

cmake --preset dos
cmake --build --preset dos
ctest --preset dos --output-on-failure -j "$jobs"

cmake --preset windows
cmake --build --preset windows
ctest --preset windows --output-on-failure -j "$jobs"

./tests/package-test.sh
