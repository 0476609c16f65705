"""Reading the test kernel's serial report (format in report.h).

The kernel prints one block between "testkernel-report-begin" and
"testkernel-report-end" on COM1 and then leaves QEMU through isa-debug-exit
(-device isa-debug-exit,iobase=0xf4,iosize=0x04): exit status 33 after a
complete report, 35 after an exception or when it cannot map itself (it
prints "testkernel: ..." first).

>>> r = parse_report("noise\\r\\ntestkernel-report-begin\\r\\nphys_base=0x1000000\\r\\n"
...                  "cmdline=a\\\\x5cb\\r\\ntestkernel-report-end\\r\\n")
>>> r["phys_base"], number(r["phys_base"]), text(r["cmdline"])
('0x1000000', 16777216, 'a\\\\b')
>>> parse_report("testkernel-report-begin\\nphys_base=0x1\\n") is None
True
"""
import re

BEGIN = "testkernel-report-begin"
END = "testkernel-report-end"
EXIT_REPORT_DONE = 33
EXIT_FAILURE = 35


def parse_report(output):
    """The key/value pairs of the last complete report in `output`, or None."""
    lines = [line.rstrip("\r") for line in output.split("\n")]
    ends = [i for i, line in enumerate(lines) if line == END]
    if not ends:
        return None
    begins = [i for i, line in enumerate(lines[:ends[-1]]) if line == BEGIN]
    if not begins:
        return None
    values = {}
    for line in lines[begins[-1] + 1:ends[-1]]:
        key, _, value = line.partition("=")
        values[key] = value
    return values


def number(value):
    return int(value, 0)


def text(value):
    """An escaped text value back as a string (latin-1 for the escaped bytes)."""
    return re.sub(r"\\x([0-9a-f]{2})", lambda m: chr(int(m.group(1), 16)), value)
