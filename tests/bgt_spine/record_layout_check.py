#!/usr/bin/env python3
"""Independent check of the shared record between the host and LumethBGT.

The layout below is written from the record's documented offset table, not
from the C++ headers: requests are written with mmap and ctypes straight into
the host's shared memory object, the process is woken with `bgthost signal`
(which only sets Start and waits for Done), and the answers are read back the
same way.  Standard library only.
"""
import ctypes
import mmap
import os
import re
import shutil
import subprocess
import sys
import tempfile

RECORD_SIZE = 1744

# (offset, ctypes type, field) as the table gives them.
TABLE = [
    (0, ctypes.c_uint32, "command"),
    (4, ctypes.c_uint32, "flags"),
    (8, ctypes.c_char * 260, "job_id"),
    (268, ctypes.c_char * 64, "extra"),
    (332, ctypes.c_int32, "job_index"),
    (336, ctypes.c_char * 520, "message"),
    (856, ctypes.c_int32, "value"),
    (860, ctypes.c_uint64 * 3, "reserved"),
    (884, ctypes.c_char * 260, "name"),
    (1144, ctypes.c_char * 40, "construct_uuid"),
    (1184, ctypes.c_char * 260, "destination"),
    (1444, ctypes.c_uint32, "pending_jobs"),
    (1448, ctypes.c_uint32, "thread_records"),
    (1452, ctypes.c_char * 260, "reply_job_id"),
    (1712, ctypes.c_uint32, "state"),
    (1716, ctypes.c_double, "progress"),
    (1724, ctypes.c_uint64, "timestamp"),
    (1732, ctypes.c_uint32, "job_type"),
    (1736, ctypes.c_uint64, "bytes_to_copy"),
]
REQUEST_END = 884


class Record(ctypes.LittleEndianStructure):
    _pack_ = 1
    _fields_ = [(name, kind) for _, kind, name in TABLE]


FAILURES = []


def check(condition, what):
    if not condition:
        FAILURES.append(what)
        print("FAIL:", what)


def object_name(name):
    """The POSIX name the OS layer gives a platform object name."""
    clean = lambda text: re.sub(r"[^A-Za-z0-9._-]", "_", text)
    namespace = os.environ.get("KORV_OS_NAMESPACE", "")
    return "korv." + (clean(namespace) + "." if namespace else "") + clean(name)


def main():
    bin_dir = os.environ.get("KORV_BIN_DIR", ".")
    host = os.path.join(bin_dir, "bgthost")
    os.environ["KORV_OS_NAMESPACE"] = "layout%d" % os.getpid()

    for offset, _, name in TABLE:
        check(getattr(Record, name).offset == offset, "offset of %s" % name)
    check(ctypes.sizeof(Record) == RECORD_SIZE, "record size")

    work = tempfile.mkdtemp(prefix="bgt-layout-")
    log_path = os.path.join(work, "bgprocess.log")
    subprocess.run([host, "open"], check=True, stdout=subprocess.DEVNULL)
    shm_path = "/dev/shm/" + object_name("Local\\ShMem_BGTMemShare")
    check(os.stat(shm_path).st_size >= RECORD_SIZE, "mapping size")
    check(os.stat(shm_path).st_mode & 0o777 == 0o600, "mapping private to its user")

    process = subprocess.Popen([os.path.join(bin_dir, "LumethBGT"), work],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    fd = os.open(shm_path, os.O_RDWR)
    view = mmap.mmap(fd, RECORD_SIZE)
    record = Record.from_buffer(view)

    def send(command, flags=0x8000, **fields):
        for name, value in fields.items():
            if name in ("job_id", "extra", "message"):
                raw = value.encode()
                offset = getattr(Record, name).offset
                size = getattr(Record, name).size
                view[offset:offset + len(raw)] = raw
                if len(raw) < size:
                    view[offset + len(raw)] = 0
            else:
                setattr(record, name, value)
        record.command = command
        record.flags = flags  # last: a marked request is a complete one
        answer = subprocess.run([host, "signal"], stdout=subprocess.PIPE)
        check(answer.returncode == 0, "command %d answered" % command)

    def log_messages():
        with open(log_path, encoding="utf-8") as log:
            return [line.rstrip("\n").split(" : ", 1)[1] for line in log]

    # The reply half is the process's to write, and none of the commands sent
    # here answers in it.  Fill it with a pattern that must stay.
    view[REQUEST_END:RECORD_SIZE] = b"\x5a" * (RECORD_SIZE - REQUEST_END)
    record.reserved[0], record.reserved[1], record.reserved[2] = 1, 2, 3

    send(2, job_id=os.path.join(work, "base"), extra="7.7.7", message="stale", value=9, job_index=77)
    check("KORVANE Product Suite Version: 7.7.7" in log_messages(), "extra read at 268")
    check(record.command == 0 and record.flags == 0, "request cleared at 0 and 4")
    check(record.job_id[:1] == b"" and record.extra[:1] == b"", "first bytes of job_id and extra cleared")
    check(record.job_index == 0, "job_index cleared at 332")
    check(record.message == b"" and record.value == 0, "message and value cleared by command 2")

    # A job id filling all of its 260 bytes, with the extra text right after it.
    send(6, job_id="B" * 260, extra="EXTRA")
    check(log_messages()[-1] == "Aborting job, id <%s>" % ("B" * 260), "job_id read within its 260 bytes")

    # A message filling all of its 520 bytes, with the value right after it.
    send(3, message="M" * 520, value=0x41414141)
    check(log_messages()[-1] == "Error: " + "M" * 520, "message read within its 520 bytes")
    check(record.value == 0, "value cleared at 856")

    # Command 4 leaves message and value as the host wrote them.
    send(4, job_id="J", message="keep", value=1234, job_index=5)
    check(record.message == b"keep" and record.value == 1234, "command 4 keeps message and value")
    check(record.job_index == 0, "job_index cleared after command 4")

    check(bytes(view[REQUEST_END:RECORD_SIZE]) == b"\x5a" * (RECORD_SIZE - REQUEST_END),
          "reply half untouched by commands that do not answer in it")
    check(list(record.reserved) == [1, 2, 3], "reserved words not read or written while running")

    send(1)
    check(process.wait(timeout=30) == 0, "exit code 0 after the host quit")
    check(record.command == 1, "command 1 is not cleared")
    check(list(record.reserved) == [0, 0, 0], "reserved words cleared when the link closes")

    del record
    view.close()
    os.close(fd)
    subprocess.run([host, "close"], check=True)
    check(not os.path.exists(shm_path), "link removed")
    shutil.rmtree(work, ignore_errors=True)
    runtime = os.environ.get("XDG_RUNTIME_DIR") or "/tmp"
    for leaf in os.listdir(runtime):
        if leaf.startswith(object_name("")):  # the instance guard's lock file
            os.remove(os.path.join(runtime, leaf))
    if FAILURES:
        print("%d check(s) failed" % len(FAILURES))
        return 1
    print("record layout: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
