"""The stub under real firmware: unified images made by tools/mkunified,
started by OVMF through -kernel/-append, report a failed section lookup on
serial in the logger's line format, wait 2.5 s per message and return to
the firmware, which then goes on with its boot options."""

import re
import time
from pathlib import Path

import bench
from bench import mkunified


# After a -kernel image returns, OVMF's boot manager moves on to its boot
# options and prints a line of its own for each.
FIRMWARE_RESUMED = re.compile(r"^BdsDxe: ", re.M)


def line_of(function: str, message: str) -> re.Pattern:
    """A log line of src/boot/stub.cpp: "<file>:<line>@<function>: <message>"."""
    return re.compile(rf"^\.\./src/boot/stub\.cpp:[0-9]+@{function}: {re.escape(message)}$", re.M)


class Timeline:
    """A stop condition that notes when the message and the firmware's next
    line first appear on serial, and stops once the firmware has resumed."""

    def __init__(self, message: re.Pattern):
        self.message = message
        self.message_at = None
        self.resumed_at = None

    def __call__(self, serial: str) -> bool:
        now = time.monotonic()
        found = self.message.search(serial)
        if found and self.message_at is None:
            self.message_at = now
        if found and FIRMWARE_RESUMED.search(serial, found.end()):
            self.resumed_at = now
            return True
        return False


def boot_until_firmware_resumes(tmp_path: Path, image: Path, append: str, message: re.Pattern,
                                firmware=bench.OVMF_X64):
    timeline = Timeline(message)
    result = bench.boot(tmp_path / "boot", firmware, kernel=image, append=append, stop_on=timeline, timeout=120)
    return result, timeline


def test_image_without_kernel_reports_pauses_and_returns(tmp_path):
    image = mkunified(tmp_path / "no-kernel.efi", "--cmdline", "console=ttyS0", "--uname", "6.1.0")
    message = line_of("find_sections", "Image lacks .orvix section.")
    result, timeline = boot_until_firmware_resumes(tmp_path, image, "console=ttyS0", message)

    assert result.stopped, result.describe()
    assert len(message.findall(result.serial)) == 1, result.describe()
    # One message: 2.5 s before control goes back (the serial is polled every
    # 0.1 s, so allow for that much early).
    assert timeline.resumed_at - timeline.message_at >= 2.4, result.describe()


def test_missing_profile_reports_the_per_profile_error(tmp_path):
    kernel = tmp_path / "kernel.bin"
    kernel.write_bytes(b"MZ" + bytes(4094))
    image = mkunified(tmp_path / "one-profile.efi", "--orvix", kernel, "--cmdline", "base",
                      "--profile", _text(tmp_path / "p0", "ID=only\n"), "--cmdline", "profile-0")
    message = line_of("find_sections", "Unable to locate embedded per-profile PE sections: Not found")
    result, timeline = boot_until_firmware_resumes(tmp_path, image, "@9", message)

    assert result.stopped, result.describe()
    assert "Image lacks .orvix section." not in result.serial
    assert timeline.resumed_at - timeline.message_at >= 2.4, result.describe()


def test_signed_image_passes_secure_boot(tmp_path):
    # Firmware that enforces Secure Boot starts the builder's output once it
    # is signed, and refuses it unsigned.
    image = mkunified(tmp_path / "no-kernel.efi", "--cmdline", "quiet")
    signed = bench.sign_image(image, tmp_path / "signed.efi")
    message = line_of("find_sections", "Image lacks .orvix section.")

    result, _ = boot_until_firmware_resumes(tmp_path / "signed", signed, "quiet", message,
                                            firmware=bench.OVMF_SECURE_BOOT)
    assert result.stopped, result.describe()

    unsigned = bench.boot(tmp_path / "unsigned", bench.OVMF_SECURE_BOOT, kernel=image, append="quiet",
                          stop_on=FIRMWARE_RESUMED, timeout=120)
    assert unsigned.stopped, unsigned.describe()
    assert "find_sections" not in unsigned.serial, unsigned.describe()


def _text(path: Path, text: str) -> Path:
    path.write_text(text)
    return path
