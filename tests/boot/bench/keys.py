"""Secure Boot signatures with the test key that OVMF_SECURE_BOOT's variable store trusts."""

from __future__ import annotations

import atexit
import os
import shutil
import tempfile
import threading
from pathlib import Path
from typing import Optional

from .build import _run


SNAKEOIL_KEY = Path("/usr/share/ovmf/PkKek-1-snakeoil.key")
SNAKEOIL_CERT = Path("/usr/share/ovmf/PkKek-1-snakeoil.pem")
SNAKEOIL_PASSWORD = "snakeoil"

_key_lock = threading.Lock()
_plain_key: Optional[Path] = None


def _snakeoil_key() -> Path:
    """The test key without its password, in a private directory removed at exit."""
    global _plain_key
    with _key_lock:
        if _plain_key is None:
            keydir = Path(tempfile.mkdtemp(prefix="bench-key-"))
            atexit.register(shutil.rmtree, keydir, True)
            key = keydir / "db.key"
            fd = os.open(key, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
            os.close(fd)
            _run(["openssl", "pkey", "-in", SNAKEOIL_KEY, "-passin", f"pass:{SNAKEOIL_PASSWORD}", "-out", key])
            _plain_key = key
        return _plain_key


def sign_image(src: os.PathLike, dst: os.PathLike) -> Path:
    """Signs a PE image with the key that the Secure Boot variable store trusts."""
    _run(["sbsign", "--key", _snakeoil_key(), "--cert", SNAKEOIL_CERT, "--output", dst, src])
    return Path(dst)
