"""What the kernel image passes on from the firmware besides the command line
and the initrd: the Secure Boot state in boot_params, the random-seed table
(fresh RNG bytes, the "RandomSeed" variable and a loader's seed) and the
measurement log table, which must let the kernel replay every PCR the TPM
holds after ExitBootServices."""

import hashlib
import struct
from pathlib import Path

import bench
from bench import mkunified
import report as testkernel_report

RNG = ["-device", "virtio-rng-pci"]
# The bench loader's random-seed table, and the variable it sets on request
# (tests/probe/loader.cpp).
LOADER_SEED = bytes(range(0xA0, 0xC0))
SEED_VARIABLE = bytes(range(0x51, 0x61))


def kernel_report(result) -> dict:
    values = testkernel_report.parse_report(result.serial)
    assert values is not None, result.describe()
    return values


def boot_kernel(workdir, firmware=bench.OVMF_X64, **kwargs):
    kwargs.setdefault("kernel", bench.efi_app("kernel-image"))
    kwargs.setdefault("append", "console=ttyS0")
    return bench.boot(workdir, firmware, stop_on=testkernel_report.END, timeout=180, **kwargs)


def seed(values: dict) -> bytes:
    size, digest = values["random_seed_table"].split(",")
    data = bytes.fromhex(values["random_seed"])
    assert len(data) == int(size, 16) and hashlib.sha256(data).hexdigest() == digest
    return data


def test_secure_boot_disabled_on_plain_firmware(tmp_path):
    values = kernel_report(boot_kernel(tmp_path / "boot"))
    assert testkernel_report.number(values["secure_boot"]) == 2


def test_secure_boot_enabled_with_a_signed_kernel_image(tmp_path):
    signed = bench.sign_image(bench.efi_app("kernel-image"), tmp_path / "kernel-image.signed.efi")
    result = boot_kernel(tmp_path / "direct", bench.OVMF_SECURE_BOOT, kernel=signed, append="console=ttyS0 efi=debug")
    assert testkernel_report.number(kernel_report(result)["secure_boot"]) == 3
    assert "EFI stub: UEFI Secure Boot is enabled." in result.serial

    unified = bench.sign_image(mkunified(tmp_path / "unified.efi", "--orvix", signed, "--cmdline", "console=ttyS0"),
                               tmp_path / "unified.signed.efi")
    result = boot_kernel(tmp_path / "unified", bench.OVMF_SECURE_BOOT, kernel=unified, append="")
    assert testkernel_report.number(kernel_report(result)["secure_boot"]) == 3


def test_random_seed_table_of_fresh_bytes(tmp_path):
    first = seed(kernel_report(boot_kernel(tmp_path / "first", extra_args=RNG)))
    second = seed(kernel_report(boot_kernel(tmp_path / "second", extra_args=RNG)))
    assert len(first) == len(second) == 32
    assert first != second


def test_random_seed_merges_the_variable_and_the_loaders_seed(tmp_path):
    """The bench loader installs its seed table and sets "RandomSeed", then
    starts the kernel image: fresh bytes, the variable, the loader's seed; the
    variable is gone on the next boot with the same variable store."""
    esp = bench.make_fat_image(tmp_path / "esp.img", {"probe.efi": bench.efi_app("kernel-image")})
    vars_file = tmp_path / "vars.fd"
    loader = bench.efi_app("probe-loader-x64")
    with_rng = seed(kernel_report(boot_kernel(tmp_path / "rng", disks=[esp], kernel=loader, extra_args=RNG,
                                              append="console=ttyS0 bench.random-seed-variable")))
    assert len(with_rng) == 32 + 16 + 32
    assert with_rng[32:] == SEED_VARIABLE + LOADER_SEED

    without_rng = seed(kernel_report(boot_kernel(tmp_path / "variable", disks=[esp], kernel=loader,
                                                 vars_file=vars_file,
                                                 append="console=ttyS0 bench.random-seed-variable")))
    assert without_rng == SEED_VARIABLE + LOADER_SEED

    # Same store, no loader and no RNG: had the variable survived, it would
    # make a table on its own.
    again = kernel_report(boot_kernel(tmp_path / "again", vars_file=vars_file))
    assert "random_seed_table" not in again


def final_events(table: bytes, sizes: dict, skip: int) -> list:
    """The events of a TCG2 final-events table that lie `skip` bytes or more
    past its first event."""
    (count,) = struct.unpack_from("<Q", table, 8)
    offset, events = 16, []
    for _ in range(count):
        start = offset
        pcr, etype, ndigests = struct.unpack_from("<III", table, offset)
        offset += 12
        digests = {}
        for _ in range(ndigests):
            (alg,) = struct.unpack_from("<H", table, offset)
            digests[alg] = table[offset + 2:offset + 2 + sizes[alg]]
            offset += 2 + sizes[alg]
        (dsize,) = struct.unpack_from("<I", table, offset)
        offset += 4 + dsize
        assert offset <= len(table), "final events beyond the dumped bytes"
        if start - 16 >= skip:
            events.append(bench.TpmEvent(pcr, etype, digests, table[offset - dsize:offset]))
    return events


def check_measurement_log_replay(values: dict):
    """The copied log plus the final events beyond final_events_size give
    every PCR 0-15 that the kernel read from the TPM."""
    log_size, final_size, version, digest = values["measurement_log_table"].split(",")
    log = bytes.fromhex(values["measurement_log"])
    assert int(version, 16) == 2 and len(log) == int(log_size, 16) > 0
    assert hashlib.sha256(log).hexdigest() == digest
    events = bench.parse_event_log(log)
    spec_id = events[0].data
    (count,) = struct.unpack_from("<I", spec_id, 24)
    sizes = dict(struct.unpack_from("<HH", spec_id, 28 + 4 * i) for i in range(count))
    late = final_events(bytes.fromhex(values["tcg2_final_events"]), sizes, int(final_size, 16))
    # ExitBootServices is measured after the copy, so it reaches the kernel
    # only through the final-events table, each event once.
    assert [e for e in late if e.pcr == 5]
    everything = events + late
    for pcr in range(16):
        assert bench.replay_pcr(everything, pcr).hex() == values[f"pcr_sha256.{pcr}"], f"PCR {pcr}"


def test_measurement_log_replays_every_pcr_after_exit_boot_services(tmp_path):
    check_measurement_log_replay(kernel_report(boot_kernel(tmp_path / "boot", tpm=True,
                                                           append="console=ttyS0 quiet")))


def test_firmware_state_on_32bit_firmware(tmp_path):
    """Variables, the RNG and the event log through the 32-bit call thunk."""
    values = kernel_report(boot_kernel(tmp_path / "boot", bench.OVMF_IA32, tpm=True, extra_args=RNG))
    assert values["efi_loader_signature"] == "EL32"
    assert testkernel_report.number(values["secure_boot"]) == 2
    assert len(seed(values)) == 32
    check_measurement_log_replay(values)
