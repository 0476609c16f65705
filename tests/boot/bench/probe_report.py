"""The probe's serial report (format in tests/probe/README.md), parsed, and the TCG2 event log
and device paths inside it."""

from __future__ import annotations

import dataclasses
import hashlib
import re
import struct
import uuid
from typing import Optional, Sequence


LOADER_VARIABLE_GUID = "4a67b082-0a4c-41cf-b6c7-440b29bb8c4f"
RANDOM_SEED_TABLE_GUID = "1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b"
DEVICETREE_TABLE_GUID = "b1b621d5-f19c-41a5-830b-d9152c69aae0"
PROBE_REPORT_BEGIN = "PROBE-REPORT-BEGIN"
PROBE_REPORT_END = "PROBE-REPORT-END"


@dataclasses.dataclass
class InitrdInfo:
    size: int
    sha256: bytes
    data: Optional[bytes] = None  # with probe.dump-initrd


@dataclasses.dataclass
class Variable:
    attributes: int
    data: bytes


@dataclasses.dataclass
class TpmEvent:
    pcr: int
    type: int
    digests: dict  # algorithm id -> digest bytes
    data: bytes


TPM_ALG_SHA1 = 0x0004
TPM_ALG_SHA256 = 0x000B
TPM_ALG_SHA384 = 0x000C
TPM_ALG_SHA512 = 0x000D
_TPM_HASHES = {TPM_ALG_SHA1: "sha1", TPM_ALG_SHA256: "sha256", TPM_ALG_SHA384: "sha384", TPM_ALG_SHA512: "sha512"}


@dataclasses.dataclass
class TpmInfo:
    active_banks: int
    event_log: bytes
    truncated: bool
    pcrs: dict  # PCR index -> SHA-256 value

    @property
    def events(self) -> list:
        return parse_event_log(self.event_log)


def parse_event_log(raw: bytes) -> list:
    """Parses a crypto-agile TCG2 event log. The first event (the Spec ID
    event, SHA-1 record layout) comes back with digests {TPM_ALG_SHA1: ...}."""
    if len(raw) < 32:
        return []
    pcr, etype, digest, size = struct.unpack_from("<II20sI", raw, 0)
    header = raw[32:32 + size]
    events = [TpmEvent(pcr, etype, {TPM_ALG_SHA1: digest}, header)]
    if not header.startswith(b"Spec ID Event03"):
        raise ValueError("event log is not in the crypto-agile format")
    (count,) = struct.unpack_from("<I", header, 24)
    sizes = {}
    for i in range(count):
        alg, dsize = struct.unpack_from("<HH", header, 28 + 4 * i)
        sizes[alg] = dsize
    offset = 32 + size
    while offset < len(raw):
        pcr, etype, ndigests = struct.unpack_from("<III", raw, offset)
        offset += 12
        digests = {}
        for _ in range(ndigests):
            (alg,) = struct.unpack_from("<H", raw, offset)
            offset += 2
            digests[alg] = raw[offset:offset + sizes[alg]]
            offset += sizes[alg]
        (dsize,) = struct.unpack_from("<I", raw, offset)
        offset += 4
        events.append(TpmEvent(pcr, etype, digests, raw[offset:offset + dsize]))
        offset += dsize
    return events


def replay_pcr(events: Sequence[TpmEvent], pcr: int, algorithm: int = TPM_ALG_SHA256) -> bytes:
    """The PCR value the logged events give (PCRs start at zero; the Spec ID
    event and EV_NO_ACTION events are not extended)."""
    name = _TPM_HASHES[algorithm]
    value = bytes(hashlib.new(name).digest_size)
    for event in events[1:]:
        if event.pcr == pcr and event.type != 3 and algorithm in event.digests:
            value = hashlib.new(name, value + event.digests[algorithm]).digest()
    return value


@dataclasses.dataclass
class DevicePathNode:
    type: int
    subtype: int
    data: bytes

    @property
    def partition_guid(self) -> Optional[str]:
        """The GPT partition GUID of a hard-drive media node, else None."""
        if (self.type, self.subtype) != (4, 1) or len(self.data) < 38:
            return None
        if self.data[37] != 2:  # signature type: GUID
            return None
        return str(uuid.UUID(bytes_le=self.data[20:36]))

    @property
    def file_path(self) -> Optional[str]:
        if (self.type, self.subtype) != (4, 4):
            return None
        return self.data.decode("utf-16-le").rstrip("\0")


def parse_device_path(raw: bytes) -> list:
    """The nodes of a device path, without its end node."""
    nodes = []
    offset = 0
    while offset + 4 <= len(raw):
        ntype, subtype, length = struct.unpack_from("<BBH", raw, offset)
        if ntype == 0x7F and subtype == 0xFF:
            break
        if length < 4:
            raise ValueError(f"device path node of length {length}")
        nodes.append(DevicePathNode(ntype, subtype, raw[offset + 4:offset + length]))
        offset += length
    return nodes


@dataclasses.dataclass
class ProbeReport:
    fields: dict  # key -> list of values, in report order

    def get(self, key: str, default=None):
        values = self.fields.get(key)
        return values[-1] if values else default

    @property
    def arch(self) -> str:
        return self.get("arch")

    @property
    def device_path(self) -> Optional[list]:
        """Nodes of the device the probe was loaded from (None when it has no device)."""
        raw = self._optional_hex("image.device_path")
        return None if raw is None else parse_device_path(raw)

    @property
    def partition_guid(self) -> Optional[str]:
        """GPT partition GUID of the volume the probe was loaded from."""
        for node in self.device_path or []:
            if node.partition_guid:
                return node.partition_guid
        return None

    @property
    def file_path(self) -> Optional[str]:
        """The loaded image's file path, when it is a file-path node."""
        raw = self._optional_hex("image.file_path")
        names = [n.file_path for n in parse_device_path(raw or b"") if n.file_path is not None]
        return "".join(names) if names else None

    @property
    def load_options(self) -> bytes:
        return bytes.fromhex(self.get("load_options.hex", ""))

    @property
    def load_options_text(self) -> str:
        """The load options as UTF-16LE text, one trailing NUL dropped."""
        raw = self.load_options
        text = raw[: len(raw) & ~1].decode("utf-16-le", errors="replace")
        return text[:-1] if text.endswith("\0") else text

    def _optional_hex(self, key: str) -> Optional[bytes]:
        value = self.get(key)
        if value is None or value == "absent":
            return None
        return bytes.fromhex(value)

    @property
    def secure_boot(self) -> Optional[bytes]:
        """The SecureBoot variable's data (b"\\x01" when enforcing), None when absent."""
        return self._optional_hex("secure_boot")

    @property
    def setup_mode(self) -> Optional[bytes]:
        return self._optional_hex("setup_mode")

    @property
    def initrd(self) -> Optional[InitrdInfo]:
        if self.get("initrd") != "present":
            return None
        if self.get("initrd.error"):
            raise AssertionError(f"probe could not read the initrd: {self.get('initrd.error')}")
        data = self.get("initrd.hex")
        return InitrdInfo(int(self.get("initrd.size")), bytes.fromhex(self.get("initrd.sha256")),
                          bytes.fromhex(data) if data is not None else None)

    @property
    def variables(self) -> dict:
        """Variables under the boot-loader-interface vendor GUID, by name."""
        result = {}
        for value in self.fields.get("variable", []):
            name_hex, attributes, data = (value.split(",") + ["", ""])[:3]
            name = bytes.fromhex(name_hex).decode("utf-16-le")
            if attributes == "error":
                raise AssertionError(f"probe could not read variable {name}: {data}")
            result[name] = Variable(int(attributes, 16), bytes.fromhex(data))
        return result

    @property
    def config_tables(self) -> list:
        return list(self.fields.get("config_table", []))

    @property
    def random_seed(self) -> Optional[bytes]:
        return self._optional_hex("random_seed.hex")

    @property
    def devicetree(self) -> Optional[bytes]:
        return self._optional_hex("devicetree.hex")

    @property
    def tpm(self) -> Optional[TpmInfo]:
        if self.get("tpm") != "present":
            return None
        if self.get("tpm.event_log.error"):
            raise AssertionError(f"probe could not read the event log: {self.get('tpm.event_log.error')}")
        pcrs = {}
        for key, values in self.fields.items():
            m = re.fullmatch(r"tpm\.pcr\.sha256\.(\d+)", key)
            if m:
                if values[-1].startswith("error"):
                    raise AssertionError(f"probe could not read PCR {m.group(1)}: {values[-1]}")
                pcrs[int(m.group(1))] = bytes.fromhex(values[-1])
        return TpmInfo(int(self.get("tpm.active_banks", "0"), 16), bytes.fromhex(self.get("tpm.event_log.hex", "")),
                       self.get("tpm.event_log.truncated") == "1", pcrs)

    @property
    def exit(self) -> str:
        return self.get("exit")


_REPORT = re.compile(rf"^{PROBE_REPORT_BEGIN}\n(.*?)^{PROBE_REPORT_END}$", re.S | re.M)


def parse_probe_reports(serial: str) -> list:
    """Every complete probe report in the serial text, in order."""
    reports = []
    for block in _REPORT.finditer(serial):
        fields: dict = {}
        for line in block.group(1).splitlines():
            if "=" not in line:
                continue
            key, value = line.split("=", 1)
            fields.setdefault(key.strip(), []).append(value.strip())
        reports.append(ProbeReport(fields))
    return reports


def utf16(text: str, nul: bool = True) -> bytes:
    """`text` as UTF-16LE, as firmware load options carry it."""
    return (text + ("\0" if nul else "")).encode("utf-16-le")


def kernel_load_options(append: Optional[str]) -> bytes:
    """The load options OVMF gives a -kernel image for `append`: every byte
    of the command line widened to 16 bits (so non-ASCII UTF-8 arrives as
    one char per byte), then a NUL; nothing at all for an empty line."""
    if not append:
        return b""
    return b"".join(struct.pack("<H", b) for b in append.encode("utf-8") + b"\0")
