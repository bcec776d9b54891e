"""The cost of tracing a whole program, as ratios: the untraced run, the floor (a C trace
function that does nothing, installed with PyEval_SetTrace), ostrel through the
launcher's own child program, and the peer tracers that are installed.

    python bench/bench_engine.py [--runs 5] [--scale 1.0] [--no-peers]

The workload project is written to a temporary folder. Its main script reports the time
of each phase (time.perf_counter), so start-up and the project scan stay out:
- main_loop, main_calls: a loop over locals and call-heavy recursion in the main
              script, a file that also holds the watched statements;
- plain_loop, plain_calls: the same code in a file without any watched statement;
- changes:    tens of thousands of changes of a watched variable, a watched list and a
              watched class's attribute and list attribute.
Every variant runs in every round, rounds interleaved; the figures are medians.

For the change-heavy phase the table also gives the records written, the time per
record, and what the result file's own appends cost: the bytes of the run's result file
written again with plain Python appends (open, append, close; one append for the block
of a record, one for the record line, as the writers do). The targets:
unwatched code <= 1.1x the floor, changes <= 1.2x the floor + those appends.
"""

import argparse
import os
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import textwrap
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
from _load import launcher_command, load_ostrel  # noqa: E402

ARROW = "\u2193"
RECORD = f"-{ARROW}--------"
HEADER = "-----------------"

HOT = """\
import time


def hot_loop(n):
    acc = 0
    for i in range(n):
        acc += i * i
        if acc > 1000000:
            acc -= 1000000
    return acc


def fib(n):
    return n if n < 2 else fib(n - 1) + fib(n - 2)


def hot(n_loop, n_fib, phases, where):
    t = time.perf_counter()
    hot_loop(n_loop)
    phases[where + "_loop"] = time.perf_counter() - t
    t = time.perf_counter()
    fib(n_fib)
    phases[where + "_calls"] = time.perf_counter() - t
"""

# The hot code of the main script sits above its watched statements, with the same
# text as plain.py, so the two hot phases differ only in the file that holds them.
MAIN = HOT + """\


import sys

import plain

N_LOOP, N_FIB, N_CHANGES = {n_loop}, {n_fib}, {n_changes}

total = 0
items = [0] * 8


class Particle:
    def __init__(self):
        self.x = 0
        self.trail = [0] * 4


p = None


def change_var(n):
    global total
    for k in range(n):
        total = k


def change_list(n):
    for k in range(n):
        items[k % 8] = k


def change_class(n):
    global p
    p = Particle()
    for k in range(n):
        p.x = k
        p.trail[k % 4] = k


def changes():
    change_var(N_CHANGES)
    change_list(N_CHANGES)
    change_class(N_CHANGES // 2)


def run():
    phases = {{}}
    plain.hot(N_LOOP // 10, 15, {{}}, "warm-up")
    hot(N_LOOP, N_FIB, phases, "main")
    plain.hot(N_LOOP, N_FIB, phases, "plain")
    t = time.perf_counter()
    changes()
    phases["changes"] = time.perf_counter() - t
    sys.stdout.write("PHASES " + repr(phases) + "\\n")


if __name__ == "__main__":
    run()
"""

FLOOR_C = r"""
#include <Python.h>
#include <frameobject.h>

static int noop(PyObject *obj, PyFrameObject *frame, int what, PyObject *arg) {
    (void)obj; (void)frame; (void)what; (void)arg;
    return 0;
}

static PyObject *install(PyObject *self, PyObject *unused) {
    (void)self; (void)unused;
    PyEval_SetTrace(noop, Py_None);
    Py_RETURN_NONE;
}

static PyMethodDef methods[] = {
    {"install", install, METH_NOARGS, "Installs a trace function that does nothing."},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "benchfloor", NULL, -1, methods};

PyMODINIT_FUNC PyInit_benchfloor(void) { return PyModule_Create(&module); }
"""

FLOOR_RUN = """\
import runpy, sys
sys.path.insert(0, {ext!r})
import benchfloor
sys.argv[0] = {main!r}
benchfloor.install()
runpy.run_path({main!r}, run_name="__main__")
"""

# Peers import the workload as a module ("main") and call its run(), so that they can
# watch its globals or wrap its functions.
PEER_HEAD = """\
import sys
sys.path.insert(0, {folder!r})
import main
"""

PEERS = {
    # pysnooper follows decorated functions only: the change functions are wrapped,
    # the hot phases run untraced.
    "pysnooper": PEER_HEAD + """\
import pysnooper
snoop = pysnooper.snoop(output={out!r}, watch=("total", "items", "p.x", "p.trail"))
for name in ("change_var", "change_list", "change_class"):
    setattr(main, name, snoop(getattr(main, name)))
main.run()
""",
    # watchpoints watches objects for the whole run: one global trace function that
    # compares them at every line.
    "watchpoints": PEER_HEAD + """\
from watchpoints import watch
watch.config(file=open({out!r}, "w"))
main.p = main.Particle()
watch(main.total, main.items, main.p)
main.run()
""",
    # hunter: a trace of the project's lines, printing the watched names on the lines
    # that mention them.
    "hunter": PEER_HEAD + """\
import hunter
out = open({out!r}, "w")
hunter.trace(hunter.Q(kind="line", filename_startswith={folder!r},
                      source_regex=r"\\b(total|items|p\\.x|p\\.trail)\\b"),
             action=hunter.VarsPrinter("total", "items", "p.x", "p.trail", stream=out))
main.run()
""",
}


def write_project(folder, scale):
    n_loop = int(1_000_000 * scale)
    n_fib = 25 if scale >= 1 else 20
    n_changes = int(20_000 * scale)
    (folder / "plain.py").write_text(HOT, encoding="utf-8")
    main = folder / "main.py"
    main.write_text(MAIN.format(n_loop=n_loop, n_fib=n_fib, n_changes=n_changes),
                    encoding="utf-8")
    return main, n_changes


def build_floor(workdir):
    """The do-nothing C trace function, compiled here with the interpreter's headers."""
    src = workdir / "benchfloor.c"
    src.write_text(FLOOR_C)
    target = workdir / ("benchfloor" + sysconfig.get_config_var("EXT_SUFFIX"))
    cc = os.environ.get("CC") or (sysconfig.get_config_var("CC") or "cc").split()[0]
    subprocess.run([cc, "-shared", "-fPIC", "-O2", "-I" + sysconfig.get_paths()["include"],
                    str(src), "-o", str(target)], check=True)
    return workdir


def ostrel_program(ostrel, main):
    """The argument list that launch_traced_program starts, captured, not started."""
    return launcher_command(
        ostrel, main, trace_var_list=["total"], trace_list_list=["items"],
        trace_classname_list=[["Particle", ["$item.x", "$item.trail$List"], []]])


def run_child(args, cwd, env):
    t = time.perf_counter()
    proc = subprocess.run(args, cwd=cwd, env=env, capture_output=True, text=True,
                          encoding="utf-8", timeout=3600)
    wall = time.perf_counter() - t
    phases = [line for line in proc.stdout.splitlines() if line.startswith("PHASES ")]
    if proc.returncode != 0 or not phases:
        sys.exit(f"{args[:3]} failed ({proc.returncode}):\n{proc.stdout[-2000:]}\n"
                 f"{proc.stderr[-2000:]}")
    result = eval(phases[-1][len("PHASES "):], {})
    result["process"] = wall
    return result


def record_groups(text):
    """The result file as the writers appended it: (block, record line) per record."""
    groups, block = [], []
    for line in text.splitlines(keepends=True):
        if line.startswith(RECORD):
            groups.append(("".join(block), line))
            block = []
        else:
            block.append(line)
    return groups


def appends_cost(groups, path, runs=5, raw=False):
    """Median time to append the same bytes with plain Python opens and appends, or
    (raw) with os.open/os.write/os.close, the system calls alone."""
    parts = [[x.encode("utf-8") for x in g if x] for g in groups] if raw else None
    times = []
    for _ in range(runs):
        path.write_text("")
        t = time.perf_counter()
        if raw:
            flags = os.O_WRONLY | os.O_APPEND | os.O_CREAT
            for group in parts:
                for data in group:
                    fd = os.open(path, flags)
                    os.write(fd, data)
                    os.close(fd)
        else:
            for block, record in groups:
                if block:
                    with open(path, "a", encoding="utf-8") as f:
                        f.write(block)
                with open(path, "a", encoding="utf-8") as f:
                    f.write(record)
        times.append(time.perf_counter() - t)
    return statistics.median(times)


PHASES = ["main_loop", "main_calls", "plain_loop", "plain_calls", "changes", "process"]


class Bench:
    """One workload project at one scale and the command lines of its variants."""

    def __init__(self, ostrel, module_folder, work, scale, peers):
        self.ostrel = ostrel
        self.work = work
        self.project = work / "project"
        self.project.mkdir(parents=True, exist_ok=True)
        self.main_file, self.n_changes = write_project(self.project, scale)
        self.scale = scale
        self.env = dict(os.environ)
        self.env["PYTHONPATH"] = str(module_folder) + os.pathsep + self.env.get("PYTHONPATH", "")
        self.env["PYTHONIOENCODING"] = "utf-8"
        py = [sys.executable, "-u"]
        floor_dir = build_floor(work)
        main = str(self.main_file)
        self.variants = {
            "untraced": py + [main],
            "floor": py + ["-c", FLOOR_RUN.format(ext=str(floor_dir), main=main)],
            # Captured once: the launcher empties the result file and writes the bootstrap
            # from the module values, so the text is the one a real launch runs.
            "ostrel": ostrel_program(ostrel, self.main_file),
        }
        self.notes = []
        for name in peers:
            probe = subprocess.run([sys.executable, "-c", f"import {name}"], capture_output=True)
            if probe.returncode != 0:
                self.notes.append(f"{name}: not installed, skipped")
                continue
            # A file, not -c: watchpoints reads the source line of its own call.
            wrapper = work / f"run_{name}.py"
            wrapper.write_text(PEERS[name].format(folder=str(self.project),
                                                  out=str(work / f"{name}.out")),
                               encoding="utf-8")
            self.variants[name] = py + [str(wrapper)]
        if "pysnooper" in self.variants:
            self.notes.append("pysnooper follows the decorated change functions only: its hot "
                              "phases run untraced")
        self.times = {name: [] for name in self.variants}

    def round(self):
        result_file = Path(self.ostrel.trace_result_file)
        for name, args in self.variants.items():
            if name == "ostrel":
                result_file.write_text("", encoding="utf-8")
            self.times[name].append(run_child(args, self.project, self.env))
            if name == "ostrel":
                self.result_text = result_file.read_text(encoding="utf-8")

    def med(self, name, phase):
        return statistics.median(r[phase] for r in self.times[name])

    def table(self):
        n = self.n_changes
        print(f"scale {self.scale:g}: loop of {int(1_000_000 * self.scale)}, fib({25 if self.scale >= 1 else 20}),"
              f" {n} + {n} + 2 x {n // 2} watched changes; seconds, /untraced, /floor")
        print(f"{'phase':<12}" + "".join(f"{name:>24}" for name in self.variants))
        for phase in PHASES:
            row = f"{phase:<12}"
            for name in self.variants:
                v = self.med(name, phase)
                row += (f"{v:>10.3f}{v / self.med('untraced', phase):>7.2f}"
                        f"{v / self.med('floor', phase):>7.2f}")
            print(row)

    def targets(self):
        groups = record_groups(self.result_text)
        records = max(len(groups), 1)
        appends = appends_cost(groups, self.work / "appends.txt")
        floor = self.med("floor", "changes")
        ours = self.med("ostrel", "changes")
        bound = 1.2 * floor + appends
        print(f"ostrel, changes phase: {len(groups)} records; {ours / records * 1e6:.2f} us per "
              f"record in all, {(ours - floor) / records * 1e6:.2f} us above the floor")
        print(f"  the result file's appends (the same bytes, plain Python open/append/close): "
              f"{appends:.3f} s, {appends / records * 1e6:.2f} us per record")
        raw = appends_cost(groups, self.work / "appends.txt", raw=True)
        print(f"  the same appends as bare system calls (os.open/write/close): {raw:.3f} s, "
              f"{raw / records * 1e6:.2f} us per record; ostrel beyond floor + those: "
              f"{(ours - floor - raw) / records * 1e6:.2f} us per record")
        print(f"  changes <= 1.2 x floor + appends = {bound:.3f} s: ostrel {ours:.3f} s, "
              f"{'met' if ours <= bound else 'MISSED'} (ostrel / (floor + appends) = "
              f"{ours / (floor + appends):.2f})")
        for phase in PHASES[:4]:
            r = self.med("ostrel", phase) / self.med("floor", phase)
            print(f"  {phase} <= 1.1 x floor: {r:.3f} {'met' if r <= 1.1 else 'MISSED'}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--peer-scale", type=float, default=0.05,
                        help="the peers run on this smaller copy of the workload, beside "
                             "its own untraced, floor and ostrel runs")
    parser.add_argument("--no-peers", action="store_true")
    parser.add_argument("--dump", metavar="DIR",
                        help="write the project and the child programs to DIR and stop "
                             "(for a profiler: python -c \"$(cat DIR/ostrel.txt)\" in "
                             "DIR/project, with PYTHONPATH naming the module to profile)")
    opts = parser.parse_args()

    ostrel, module_folder = load_ostrel()
    work = Path(opts.dump or tempfile.mkdtemp(prefix="ostrel_engine_bench_"))
    ours = Bench(ostrel, module_folder, work / "main", opts.scale, [])
    if opts.dump:
        for name in ("floor", "ostrel"):
            (work / f"{name}.txt").write_text(ours.variants[name][-1], encoding="utf-8")
        print(f"written: {ours.project}, {work / 'floor.txt'}, {work / 'ostrel.txt'}")
        return
    benches = [ours]
    if not opts.no_peers:
        benches.append(Bench(ostrel, module_folder, work / "peers", opts.peer_scale, list(PEERS)))
    for _ in range(opts.runs):
        for bench in benches:
            bench.round()

    print(f"python {sys.version.split()[0]}, {opts.runs} runs, medians\n")
    ours.table()
    print()
    ours.targets()
    if len(benches) > 1:
        print()
        benches[1].table()
        for note in benches[1].notes:
            print("note:", note)


if __name__ == "__main__":
    main()
