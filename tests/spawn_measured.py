"""Starts one program and reports its exit and its peak memory.

    python3 -I -S spawn_measured.py REPORT_FD ACTIONS COUNT PROGRAM ARG...
        ENTRY...

COUNT arguments (argument zero first) follow PROGRAM; the remaining words
are the program's whole environment, each NAME=VALUE. ACTIONS ("-" for
none) is a comma-separated list of what to do to the program's descriptors
before it starts: "close:N" closes N, "dup:M:N" makes N a copy of M (M is
closed in the program afterwards); or "limit-as:BYTES", which limits the
program's address space (alone: no descriptor actions with it). SIGPIPE is back at its default action
in the program, as a web server leaves it, whatever Python did to it here.

On REPORT_FD this writes "pid N" once the program runs, then "exit W R":
the raw wait status and the peak resident set size in kilobytes.

The program is spawned from this small process rather than from the test,
because the kernel's peak-memory figure for a process also covers the image
it was forked from before its exec: measured from here, that floor is the
few megabytes of this interpreter, not the size of the test process.
"""

import os
import resource
import signal
import subprocess
import sys


def main():
    report = int(sys.argv[1])
    os.set_inheritable(report, False)
    actions = []
    address_space = None
    for action in [] if sys.argv[2] == "-" else sys.argv[2].split(","):
        kind, *descriptors = action.split(":")
        descriptors = [int(d) for d in descriptors]
        if kind == "limit-as":
            address_space = descriptors[0]
        elif kind == "close":
            actions.append((os.POSIX_SPAWN_CLOSE, descriptors[0]))
        else:
            actions += [(os.POSIX_SPAWN_DUP2, descriptors[0], descriptors[1]),
                        (os.POSIX_SPAWN_CLOSE, descriptors[0])]
    count = int(sys.argv[3])
    program = os.fsencode(sys.argv[4])
    arguments = [os.fsencode(a) for a in sys.argv[5:5 + count]]
    environment = {}
    for entry in sys.argv[5 + count:]:
        name, _, value = os.fsencode(entry).partition(b"=")
        environment[name] = value
    if address_space is None:
        pid = os.posix_spawn(
            program, arguments, environment,
            file_actions=actions,
            setsigdef=(signal.SIGPIPE,))
    else:
        def limit():
            resource.setrlimit(resource.RLIMIT_AS,
                               (address_space, address_space))
        # Popen builds everything the exec needs before it forks, so the
        # child has nothing left to allocate under the limit; it is reaped
        # below, not by Popen. A program that cannot even start under the
        # limit ends with status 127.
        try:
            # Kept, so that no collection of it reaps the child first.
            child = subprocess.Popen(arguments, executable=program,
                                     env=environment, preexec_fn=limit,
                                     close_fds=False)
            pid = child.pid
        except (OSError, subprocess.SubprocessError):
            os.write(report, b"pid 0\nexit %d 0\n" % (127 << 8))
            return
    os.write(report, b"pid %d\n" % pid)
    while True:
        try:
            _, status, usage = os.wait4(pid, 0)
            break
        except InterruptedError:
            continue
    os.write(report, b"exit %d %d\n" % (status, usage.ru_maxrss))
    os.close(report)


if __name__ == "__main__":
    main()
