"""MainWindow: first start, the controls and their texts, layout, size and place, the
row area, the close request, the stop-line file dialog and the data paths."""

import os
import subprocess
import sys
import tkinter
from pathlib import Path
from tkinter import filedialog, messagebox

import pytest

from conftest import child_env

TITLE = "ostrel"

# attribute, row, English text, Chinese text, command
CONTROLS = [
    ("ok_button", "button_frame", "Run", "运行", "ok"),
    ("add_class_button", "button_frame", "Add Class/Vars", "添加类/变量", "add_class"),
    ("add_stop_line_button", "button_frame", "Add stop line", "添加停止行", "add_stop_line"),
    ("enable_check", "button_frame", "And Print", "并打印", None),
    ("show_record_button", "button_frame2", "Show trace result(time sequence)",
     "显示追踪结果（时间顺序）", "show_record"),
    ("show_record_as_instances_button", "button_frame2", "Show trace result(instances sequence)",
     "显示追踪结果（实例顺序）", "show_record_as_instances"),
    ("print_in_terminal_button", "button_frame2", "Print in terminal(instances sequence)",
     "在终端打印（实例顺序）", "print_in_terminal"),
    ("save_button", "button_frame3", "Save Trace Data", "保存数据", "save_data"),
    ("open_history_button", "button_frame3", "Open history trace info to edit",
     "打开历史记录进行编辑", "open_history"),
    ("clear_info_button", "button_frame3", "Clear watch info before", "清除之前的监视信息",
     "clear_info"),
    ("toggle_mode_button", "button_frame4", "Toggle Simple/Fast Mode", "切换简易/快速模式",
     "toggle_mode"),
    ("usage_button", "button_frame4", "Usage Instructions", "使用说明",
     "show_usage_instructions"),
    ("tips_button", "button_frame4", "Attention", "注意事项", "Tips"),
    ("video_button", "button_frame4", "Video", "视频", "video_url"),
    ("contact_button", "button_frame4", "Contact", "联系", "contactme"),
]


def layout(window):
    """What the packer shows: the root's packed children by attribute name, and per
    button row its packed controls with their pack options."""
    names = {}
    for attr in ("main_frame", "button_frame", "button_frame2", "button_frame3",
                 "button_frame4") + tuple(c[0] for c in CONTROLS):
        names[str(getattr(window, attr))] = attr
    root = [names[str(w)] for w in window.master.pack_slaves()]
    rows = {}
    for row in ("button_frame", "button_frame2", "button_frame3", "button_frame4"):
        rows[row] = []
        for w in getattr(window, row).pack_slaves():
            info = w.pack_info()
            rows[row].append((names[str(w)], info["side"], info["fill"], str(info["expand"]),
                              str(info["padx"])))
    return root, rows


FULL_ROWS = {
    "button_frame": [("ok_button", "left", "x", "1", "0"),
                     ("add_class_button", "left", "x", "1", "0"),
                     ("add_stop_line_button", "left", "x", "1", "0"),
                     ("enable_check", "left", "none", "0", "10")],
    "button_frame2": [(name, "left", "x", "1", "0") for name in
                      ("show_record_button", "show_record_as_instances_button",
                       "print_in_terminal_button")],
    "button_frame3": [(name, "left", "x", "1", "0") for name in
                      ("save_button", "open_history_button", "clear_info_button")],
    "button_frame4": [(name, "left", "x", "1", "0") for name in
                      ("toggle_mode_button", "usage_button", "tips_button", "video_button",
                       "contact_button")],
}
FULL_ROOT = ["main_frame", "button_frame4", "button_frame3", "button_frame2", "button_frame"]


@pytest.mark.parametrize("answer, digit, language", [("yes", "0", 0), ("no", "1", 1)])
def test_first_start_asks_the_language_once_and_every_control_shows_it(
        ostrel, tk_root, settings, monkeypatch, answer, digit, language):
    settings(language=None, simple_mode="0")
    monkeypatch.setattr(ostrel.MainWindow, "load_data", lambda self: None, raising=False)
    asked = []

    def askquestion(*args, **kwargs):
        # The file exists, empty, and the root window is not hidden yet.
        asked.append((args, kwargs, Path(ostrel.language_file).read_bytes(), tk_root.state()))
        return answer

    monkeypatch.setattr(messagebox, "askquestion", askquestion)
    window = ostrel.MainWindow(tk_root)
    assert asked == [(("Select Language",
                       "Please select a language:\n\nYes（English）\n\nNo（中文）"), {}, b"",
                      "normal")]
    assert Path(ostrel.language_file).read_bytes() == digit.encode()
    assert window.language == language
    assert tk_root.title() == TITLE
    for attr, _row, english, chinese, _command in CONTROLS:
        assert getattr(window, attr).cget("text") == (english, chinese)[language], attr

    # The next start reads the file and asks nothing.
    monkeypatch.setattr(messagebox, "askquestion", lambda *a, **k: pytest.fail("asked twice"))
    second_root = tkinter.Tk()
    try:
        assert ostrel.MainWindow(second_root).language == language
    finally:
        second_root.destroy()


def test_full_mode_start_shows_every_control_in_table_order(new_window):
    window = new_window(simple_mode="0")
    assert window.simple_mode == 0
    assert window.load_data_calls == ["load_data"]
    assert layout(window) == (FULL_ROOT, FULL_ROWS)
    assert all(getattr(window, c[0]).winfo_ismapped() for c in CONTROLS)
    assert window.top_enable_var.get() == "0"
    window.enable_check.invoke()
    assert window.top_enable_var.get() == "1"
    assert str(window.enable_check.cget("variable")) == str(window.top_enable_var)
    assert isinstance(window.enable_check, tkinter.Checkbutton)
    assert window.entries == []


def test_simple_mode_start_shows_run_above_the_mode_button(new_window):
    window = new_window(language="1", simple_mode="1")
    shown = [c[0] for c in CONTROLS if getattr(window, c[0]).winfo_ismapped()]
    assert shown == ["ok_button", "toggle_mode_button"]
    assert window.ok_button.cget("text") == "运行"
    ok, toggle = window.ok_button, window.toggle_mode_button
    assert ok.winfo_rooty() + ok.winfo_height() <= toggle.winfo_rooty()
    assert ok.winfo_width() == toggle.winfo_width() == window.master.winfo_width()
    # The two middle rows stay packed, empty.
    assert layout(window)[0] == FULL_ROOT
    assert [len(window.entries)] == [1]


@pytest.mark.parametrize("simple_mode", ["1", "0"])
def test_window_opens_at_its_size_centred(new_window, simple_mode):
    window = new_window(simple_mode=simple_mode)
    root = window.master
    if simple_mode == "1":
        width, height = 280, 350
    else:
        width, height = root.winfo_reqwidth(), root.winfo_reqheight()
        assert width > 280  # the buttons of full mode need more than the simple width
    x = root.winfo_screenwidth() // 2 - width // 2
    y = root.winfo_screenheight() // 2 - height // 2
    assert (root.winfo_width(), root.winfo_height()) == (width, height)
    assert root.geometry() == f"{width}x{height}+{x}+{y}"


def test_a_simple_row_wider_than_the_window_opens_centred_at_its_width(new_window, tk_root):
    # A larger font scale (a HiDPI screen) makes the simple row need more than 280 px.
    scaling = tk_root.tk.call("tk", "scaling")
    tk_root.tk.call("tk", "scaling", 3.0)
    try:
        window = new_window(simple_mode="1")
    finally:
        tk_root.tk.call("tk", "scaling", scaling)
    root = window.master
    width = root.winfo_width()
    assert width == window.scrollable_frame.winfo_reqwidth() + window.scrollbar.winfo_reqwidth()
    assert width > 280
    x = root.winfo_screenwidth() // 2 - width // 2
    y = root.winfo_screenheight() // 2 - 350 // 2
    assert root.geometry() == f"{width}x350+{x}+{y}"


@pytest.mark.parametrize(
    "size, expected",
    [((281, 351), "281x351+580+275"), ((1600, 900), "1600x900+-80+0")],
)
def test_center_window_floors_each_half_by_itself(new_window, size, expected):
    window = new_window(simple_mode="0")
    root = window.master
    root.geometry("%dx%d" % size)
    root.update()
    calls = []
    real_geometry = root.geometry
    root.winfo_screenwidth = lambda: 1440
    root.winfo_screenheight = lambda: 900
    root.geometry = lambda *a: (calls.append(a), real_geometry(*a))[1]
    window.scrollable_frame.winfo_reqwidth = lambda: 0  # no widening afterwards
    window.center_window()
    assert calls == [(expected,)]


def test_update_geometry_only_widens_keeping_height_and_left_edge(new_window):
    window = new_window(simple_mode="1")
    root = window.master
    before = (root.winfo_width(), root.winfo_height(), root.winfo_x(), root.winfo_y())
    window.update_geometry()
    root.update()
    assert (root.winfo_width(), root.winfo_height(), root.winfo_x(), root.winfo_y()) == before

    tkinter.Label(window.scrollable_frame, text="w" * 80).pack()
    root.update()
    needed = window.scrollable_frame.winfo_reqwidth() + window.scrollbar.winfo_reqwidth()
    assert needed > 280
    window.update_geometry()
    root.update()
    assert (root.winfo_width(), root.winfo_height(), root.winfo_x(), root.winfo_y()) == (
        needed, before[1], before[2], before[3])


def test_row_area_scroll_region_follows_its_rows(new_window):
    window = new_window(simple_mode="1")
    root = window.master
    tkinter.Frame(window.scrollable_frame, height=900, width=50).pack()
    root.update()
    region = [int(v) for v in str(window.canvas.cget("scrollregion")).split()]
    assert region == list(window.canvas.bbox("all"))
    assert region[3] >= 900
    assert window.canvas.find_all() and window.canvas.coords(window.canvas.find_all()[0]) == [0, 0]


def test_commands_are_looked_up_when_pressed(new_window, ostrel, monkeypatch):
    window = new_window(simple_mode="0")
    errors = window.master.callback_errors
    monkeypatch.delattr(ostrel.MainWindow, "add_class", raising=False)
    window.add_class_button.invoke()
    assert len(errors) == 1 and isinstance(errors[0], AttributeError)
    pressed = []
    monkeypatch.setattr(ostrel.MainWindow, "add_class", lambda self: pressed.append(self),
                        raising=False)
    window.add_class_button.invoke()
    assert pressed == [window] and len(errors) == 1


def test_closing_the_window_ends_the_process_with_status_0(ostrel, display, settings, tmp_path):
    settings(language="0", simple_mode="1")
    data = Path(ostrel.data_folder) / "data.txt"
    data.write_text('{"classes": []}', encoding="utf-8")
    module_dir = Path(ostrel.__file__).parent
    code = (
        "import tkinter, ostrel\n"
        "root = tkinter.Tk()\n"
        "window = ostrel.MainWindow(root)\n"
        "window.entries[0][0]['Input Var Names'].set('unsaved')\n"
        "root.after(200, lambda: root.tk.call(root.protocol('WM_DELETE_WINDOW')))\n"
        "root.mainloop()\n"
        "print('event loop returned')\n"
    )
    proc = subprocess.run([sys.executable, "-c", code], env=child_env(module_dir),
                          capture_output=True, text=True, timeout=60)
    assert (proc.returncode, proc.stdout) == (0, ""), proc.stderr
    assert data.read_text(encoding="utf-8") == '{"classes": []}'
    assert not (Path(ostrel.data_folder) / "history.txt").exists()
    data.unlink()


@pytest.fixture
def stop_line_row(new_window, ostrel):
    window = new_window(simple_mode="1")
    field = ostrel.PlaceholderCombobox(window.scrollable_frame, placeholder="File Path", width=50)
    field.pack()
    field.configure(state="readonly")
    return window, {"File Path": field}


@pytest.mark.parametrize("cancelled", ["", ()])
def test_cancelled_file_dialog_changes_nothing(ostrel, stop_line_row, monkeypatch, cancelled):
    window, fields = stop_line_row
    ostrel.folder_path = "/project"
    calls = []
    monkeypatch.setattr(filedialog, "askopenfilename",
                        lambda **kw: (calls.append(kw), cancelled)[1])
    window.select_py_file(fields, None)
    assert calls == [{"initialdir": "/project", "filetypes": [("Python files", "*.py")]}]
    assert ostrel.folder_path == "/project"
    assert fields["File Path"].get() == "File Path"
    assert str(fields["File Path"].cget("state")) == "readonly"


def test_chosen_script_moves_the_project_folder_and_fills_the_path(ostrel, stop_line_row,
                                                                     monkeypatch):
    window, fields = stop_line_row
    field = fields["File Path"]
    ostrel.folder_path = "/project"
    answers = iter(["/elsewhere/tools/run me.py", "/other//b.py"])
    folders = []
    monkeypatch.setattr(filedialog, "askopenfilename",
                        lambda **kw: (folders.append(kw["initialdir"]), next(answers))[1])
    window.select_py_file(fields, None)
    assert ostrel.folder_path == "/elsewhere/tools"
    assert field.get() == "/elsewhere/tools/run me.py"
    assert str(field.cget("state")) == "readonly"
    assert str(field.cget("foreground")) == "grey"  # the colour is left as it was
    window.select_py_file(fields, None)
    assert folders == ["/project", "/elsewhere/tools"]
    assert (ostrel.folder_path, field.get()) == (os.path.dirname("/other//b.py"), "/other//b.py")


def test_stop_line_dialog_error_reaches_the_caller_after_moving_the_folder(
        ostrel, stop_line_row, monkeypatch):
    window, _fields = stop_line_row
    monkeypatch.setattr(filedialog, "askopenfilename", lambda **kw: "/a/b.py")
    with pytest.raises(KeyError):
        window.select_py_file({}, None)
    assert ostrel.folder_path == "/a"


def test_data_paths(new_window, ostrel, monkeypatch, tmp_path):
    window = new_window(simple_mode="1")
    folder = os.path.join(os.path.dirname(ostrel.__file__), "trace_data_for_ostrel")
    assert window.data_store_folder == folder == str(ostrel.data_folder)
    assert window.data_file_path == os.path.join(folder, "data.txt")
    assert ostrel.MainWindow.history_file_path == os.path.join(folder, "history.txt")
    assert "history_file_path" not in vars(window)

    # A missing data folder is created with its parents; the file getters create nothing.
    monkeypatch.setattr(ostrel, "__file__", str(tmp_path / "a" / "b" / "ostrel.so"))
    made = window.get_data_store_folder()
    assert made == str(tmp_path / "a" / "b" / "trace_data_for_ostrel") and os.path.isdir(made)
    window.data_store_folder = made
    assert window.get_history_file_path() == os.path.join(made, "history.txt")
    assert window.get_data_file_path() == os.path.join(made, "data.txt")
    assert os.listdir(made) == []
