"""Screenshots of the window for the README, taken from the real window.

Runs `ostrel main.py` on a small project with a private copy of the installed module (so
the settings of your own installation are neither read nor changed), captures the window
in simple mode, presses "Toggle Simple/Fast Mode" and captures it in full mode.

Needs Xvfb (started here when DISPLAY is unset), xdotool and ImageMagick's `import`:

    apt-get install xvfb xdotool imagemagick
    python -m pip install .
    python tools/make_screenshots.py            # writes docs/screenshots/*.png
"""

import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

TITLE = "^ostrel$"
OUT = Path(__file__).resolve().parent.parent / "docs" / "screenshots"


def run(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


def wait_for(condition, what, timeout=20.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.1)
    sys.exit(f"timed out waiting for {what}")


def start_display():
    number = 70 + os.getpid() % 200
    xvfb = subprocess.Popen(["Xvfb", f":{number}", "-screen", "0", "1920x1080x24", "-nolisten",
                             "tcp"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for(lambda: Path(f"/tmp/.X11-unix/X{number}").exists(), "Xvfb")
    os.environ["DISPLAY"] = f":{number}"
    return xvfb


def window_id():
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", TITLE],
                           capture_output=True, text=True).stdout.split()
    return found[0] if found else None


def geometry(wid):
    fields = dict(line.strip().split(": ", 1) for line in
                  run("xdotool", "getwindowgeometry", wid).splitlines()[1:])
    return tuple(int(v) for v in fields["Geometry"].split("x"))


def capture(wid, name):
    time.sleep(0.5)  # let the window draw
    OUT.mkdir(parents=True, exist_ok=True)
    run("import", "-window", wid, str(OUT / name))
    print("wrote", OUT / name)


def main():
    spec = importlib.util.find_spec("ostrel")
    if spec is None or not spec.origin:
        sys.exit("ostrel is not installed: python -m pip install .")
    work = Path(tempfile.mkdtemp(prefix="ostrel-shots-"))
    module_dir = work / "module"
    module_dir.mkdir()
    shutil.copy2(spec.origin, module_dir)
    data = module_dir / "trace_data_for_ostrel"
    data.mkdir()
    (data / "language.txt").write_text("0")  # English, without the first-start question
    (data / "simple_mode.txt").write_text("1")
    project = work / "project"
    project.mkdir()
    (project / "main.py").write_text("score = 0\nfor i in range(3):\n    score += i\n")

    xvfb = start_display() if not os.environ.get("DISPLAY") else None
    env = dict(os.environ, PYTHONPATH=str(module_dir))
    code = "import sys, ostrel\nsys.argv = ['ostrel', 'main.py']\nostrel.main()\n"
    window = subprocess.Popen([sys.executable, "-c", code], cwd=project, env=env)
    try:
        wid = wait_for(window_id, "the window")
        capture(wid, "simple_mode.png")

        simple = geometry(wid)
        width, height = simple
        # "Toggle Simple/Fast Mode" fills the lowest button row.
        run("xdotool", "mousemove", "--window", wid, str(width // 2), str(height - 8), "click",
            "1")
        wait_for(lambda: geometry(wid) != simple, "full mode")
        run("xdotool", "mousemove", "0", "0")  # no button under the pointer
        capture(wid, "full_mode.png")
    finally:
        window.terminate()
        window.wait(timeout=10)
        if xvfb:
            xvfb.terminate()
            xvfb.wait(timeout=10)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
