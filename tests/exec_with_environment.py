"""Replaces itself with a program whose environment list is given byte for byte.

    python3 exec_with_environment.py PLAN_FILE

PLAN_FILE holds u32 big-endian counted texts: the program path, the number
of arguments, the arguments, the number of environment entries, the entries.
Unlike os.execve this passes entries that have no "=" at all, entries that
begin with "=" and empty entries, exactly as listed, via the C library's
execve. Standard streams, working directory and open descriptors 0-2 pass
through unchanged. Exit status 127 if execve fails.
"""

import ctypes
import os
import struct
import sys


def _read_plan(data):
    offset = 0

    def number():
        nonlocal offset
        (value,) = struct.unpack_from(">I", data, offset)
        offset += 4
        return value

    def text():
        nonlocal offset
        length = number()
        value = data[offset:offset + length]
        offset += length
        return value

    program = text()
    arguments = [text() for _ in range(number())]
    entries = [text() for _ in range(number())]
    return program, arguments, entries


def write_plan(path, program, arguments, entries):
    """Writes the plan file that this launcher reads."""
    def text(value):
        return struct.pack(">I", len(value)) + value
    parts = [text(program), struct.pack(">I", len(arguments))]
    parts += [text(argument) for argument in arguments]
    parts.append(struct.pack(">I", len(entries)))
    parts += [text(entry) for entry in entries]
    with open(path, "wb") as plan:
        plan.write(b"".join(parts))


def _string_array(values):
    array = (ctypes.c_char_p * (len(values) + 1))()
    for index, value in enumerate(values):
        array[index] = value
    array[len(values)] = None
    return array


def main():
    with open(sys.argv[1], "rb") as plan:
        program, arguments, entries = _read_plan(plan.read())
    libc = ctypes.CDLL(None, use_errno=True)
    libc.execve.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_char_p),
                            ctypes.POINTER(ctypes.c_char_p)]
    sys.stdout.flush()
    sys.stderr.flush()
    libc.execve(program, _string_array(arguments), _string_array(entries))
    error = ctypes.get_errno()
    os.write(2, b"exec_with_environment: execve failed: %s\n" %
             os.strerror(error).encode())
    os._exit(127)


if __name__ == "__main__":
    main()
