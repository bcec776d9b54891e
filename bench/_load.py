"""Loads a private copy of the installed extension, so a benchmark never writes into the
installed package's data folder."""

import importlib.util
import shutil
import sys
import tempfile
from pathlib import Path


def load_ostrel():
    spec = importlib.util.find_spec("ostrel")
    if spec is None or not spec.origin:
        sys.exit("ostrel is not installed")
    folder = Path(tempfile.mkdtemp(prefix="ostrel_bench_"))
    shutil.copy2(spec.origin, folder)
    sys.path.insert(0, str(folder))
    import ostrel

    return ostrel, folder
