"""Fixtures of the boot bench (see bench/__init__.py for the API)."""

import shutil
import sys

import pytest

import bench

# The test kernel's report parser (tests/testkernel/report.py), for every
# module that boots into the test kernel: `import report`.
sys.path.insert(0, str(bench.REPO_DIR / "tests" / "testkernel"))

REQUIRED_TOOLS = ["qemu-system-x86_64", "swtpm", "mkfs.vfat", "mcopy", "mmd", "mtype", "mdir", "sbsign",
                  "openssl", "grub-mkimage", "sgdisk"]
REQUIRED_FILES = [bench.OVMF_X64.code, bench.OVMF_X64.vars_template, bench.OVMF_IA32.code,
                  bench.OVMF_IA32.vars_template, bench.OVMF_SECURE_BOOT.code, bench.OVMF_SECURE_BOOT.vars_template,
                  bench.SEABIOS.bios, bench.SNAKEOIL_KEY, bench.SNAKEOIL_CERT]


def pytest_sessionstart(session):
    # A missing tool must fail the run loudly, not skip boots quietly.
    missing = [t for t in REQUIRED_TOOLS if shutil.which(t) is None]
    missing += [str(f) for f in REQUIRED_FILES if not f.exists()]
    if missing:
        raise pytest.UsageError(f"boot bench prerequisites missing: {', '.join(missing)} "
                                f"(run scripts/setup.sh)")


@pytest.fixture(scope="session")
def probe_x64():
    return bench.efi_app("probe-x64")


@pytest.fixture(scope="session")
def probe_ia32():
    return bench.efi_app("probe-ia32")


@pytest.fixture(scope="session")
def signed_probe_x64(probe_x64, tmp_path_factory):
    return bench.sign_image(probe_x64, tmp_path_factory.mktemp("signed") / "probe-x64.signed.efi")
