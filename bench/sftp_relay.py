#!/usr/bin/env python3
"""A slow link between sshfs and a local sftp-server.

sshfs runs this in place of ssh (-o ssh_command=...), with ssh's own
arguments after ours, which are ignored: there is no ssh, no host and no
network, only the server started here on a pair of pipes.  Every byte is
held DELAY_MS milliseconds on its way in each direction, in order, as a
link with that latency would hold it; nothing limits the bandwidth.

    sftp_relay.py DELAY_MS SERVER [ignored ssh arguments ...]
"""

import collections
import os
import subprocess
import sys
import threading
import time


def carry(src, dst, delay):
    """Copy SRC to DST, each chunk DELAY seconds after it was read; end
    DST when SRC ends."""
    held = collections.deque()
    cv = threading.Condition()
    done = []

    def read():
        while True:
            try:
                chunk = os.read(src, 1 << 16)
            except OSError:
                chunk = b""
            with cv:
                if not chunk:
                    done.append(True)
                else:
                    held.append((time.monotonic() + delay, chunk))
                cv.notify()
            if not chunk:
                return

    threading.Thread(target=read, daemon=True).start()
    try:
        while True:
            with cv:
                while not held and not done:
                    cv.wait()
                if not held:
                    break
                due, chunk = held.popleft()
            wait = due - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            view = memoryview(chunk)
            while view:
                view = view[os.write(dst, view):]
    except OSError:
        pass
    finally:
        os.close(dst)


def main():
    if len(sys.argv) < 3:
        sys.exit("usage: sftp_relay.py DELAY_MS SERVER [ssh arguments]")
    delay = float(sys.argv[1]) / 1000
    server = subprocess.Popen([sys.argv[2]], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, close_fds=True)
    up = threading.Thread(target=carry, args=(
        sys.stdin.fileno(), os.dup(server.stdin.fileno()), delay))
    up.start()
    server.stdin.close()
    # What the server says goes back on our own stdout; when sshfs goes,
    # our stdin ends, the server's input with it, and then its output.
    carry(server.stdout.fileno(), os.dup(sys.stdout.fileno()), delay)
    up.join()
    server.wait()


if __name__ == "__main__":
    main()
