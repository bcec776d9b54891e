"""Loads a private copy of the installed extension, so a benchmark never writes into the
installed package's data folder."""

import importlib.util
import shutil
import subprocess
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


def launcher_command(ostrel, main, **values):
    """The argument list that launch_traced_program starts for the main script `main`
    with the module values `values` (the watch lists), captured, not started."""
    ostrel.folder_path = str(main.parent)
    ostrel.project_main_file = str(main)
    for name in ("trace_var_list", "trace_list_list", "trace_classname_list", "trace_stop_list"):
        setattr(ostrel, name, values.pop(name, []))
    ostrel.print_directly = values.pop("print_directly", False)
    if values:
        raise TypeError(f"not a launch value: {sorted(values)}")
    captured = []
    real = subprocess.Popen

    def capture(args, **kwargs):
        captured.append(list(args))

    subprocess.Popen = capture
    try:
        ostrel.launch_traced_program()
    finally:
        subprocess.Popen = real
    if len(captured) != 1:
        sys.exit("the launcher started no child")
    return captured[0]
