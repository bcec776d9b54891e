// MainWindow: construction (language, mode, data paths, the row area and the four
// button rows), sizing and centring, the close request, the row area's size changes,
// the stop-line rows' file dialog and the data path getters.
#include "ostrel/window/internal.hpp"

#include <algorithm>
#include <string>

namespace ostrel::window {

namespace {

// Builds the Tk window by storing each widget, path and setting as an attribute of the Python
// instance, where later steps, including those in modes.cpp, find them by name. construct settles
// language, mode and paths first, then creates the row area and buttons, then runs the steps of
// the stored mode. It reaches those steps through the instance, so the names registered in
// add_frame_methods must match the names used in the calls. Sizing measures the finished content,
// which is why centring comes after the rows exist and just before the window is shown.
constexpr const char* kTitle = "ostrel";

// The size of simple mode, which resize_for_simple_mode fixes.
constexpr long kSimpleWidth = 280;
// resize_for_simple_mode in modes.cpp writes the same size as the text "280x350", so the two
// places must change together.
constexpr long kSimpleHeight = 350;

// One table entry. `attribute` is the name the widget is stored under and `frame` names the
// attribute holding its parent. hide_buttons and show_buttons look widgets up by the same
// attribute names, so a rename here has to be made in their list too.
struct Control {
    const char* attribute;
    const char* frame;
    const char* english;
    const char* chinese;
    const char* command; // null: the "And Print" check
    // Read for buttons only, and only for the first packing; show_buttons later packs the buttons
    // on its list with expand true.
    bool expand;
};

// The controls of the four button rows, in the order they are made; each row's controls
// stand left to right in this order.
constexpr Control kControls[] = {
    {"ok_button", "button_frame", "Run", "运行", "ok", true},
    {"add_class_button", "button_frame", "Add Class/Vars", "添加类/变量", "add_class", true},
    {"add_stop_line_button", "button_frame", "Add stop line", "添加停止行", "add_stop_line", true},
    {"enable_check", "button_frame", "And Print", "并打印", nullptr, false},
    {"show_record_button", "button_frame2", "Show trace result(time sequence)",
     "显示追踪结果（时间顺序）", "show_record", true},
    {"show_record_as_instances_button", "button_frame2", "Show trace result(instances sequence)",
     "显示追踪结果（实例顺序）", "show_record_as_instances", true},
    {"print_in_terminal_button", "button_frame2", "Print in terminal(instances sequence)",
     "在终端打印（实例顺序）", "print_in_terminal", true},
    {"save_button", "button_frame3", "Save Trace Data", "保存数据", "save_data", true},
    {"open_history_button", "button_frame3", "Open history trace info to edit",
     "打开历史记录进行编辑", "open_history", true},
    {"clear_info_button", "button_frame3", "Clear watch info before", "清除之前的监视信息",
     "clear_info", true},
    {"toggle_mode_button", "button_frame4", "Toggle Simple/Fast Mode", "切换简易/快速模式",
     "toggle_mode", true},
    {"usage_button", "button_frame4", "Usage Instructions", "使用说明", "show_usage_instructions",
     true},
    {"tips_button", "button_frame4", "Attention", "注意事项", "Tips", false},
    {"video_button", "button_frame4", "Video", "视频", "video_url", false},
    {"contact_button", "button_frame4", "Contact", "联系", "contactme", false},
};

// Division rounding down, as Python's // does, where C++ rounds toward zero: -7 by 2 gives q = -3
// with a remainder and differing signs, so the result is -4, while 7 by 2 stays 3. `b` must not be
// zero; the callers pass 2.
long floor_div(long a, long b) {
    long q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// A button's command: the window's method of that name, looked up when the button is
// pressed (functools.partial(operator.methodcaller(name), window)). A method that the
// window lacks raises AttributeError into the toolkit's callback handler.
nb::object command_for(nb::handle self, const char* name) {
    nb::object caller = py::import("operator").attr("methodcaller")(name);
    return py::import("functools").attr("partial")(caller, self);
}

struct Size {
    long width;
    long height;
};

// The width that the rows and the scroll bar request.
long needed_width(nb::handle self) {
    // Requested widths are up to date only once pending layout work is done, so both paths here
    // run update_idletasks first.
    return py::as_long(self.attr("scrollable_frame").attr("winfo_reqwidth")()) +
           py::as_long(self.attr("scrollbar").attr("winfo_reqwidth")());
}

// The window's size as the centring and widening steps take it. A root window that
// has not been shown yet reports 1x1; it then has the size it is about to take: the
// fixed size of simple mode, widened to what its row needs, or the size its content
// requests in full mode.
Size current_size(nb::handle self, nb::handle master) {
    // A withdrawn window is not mapped either, so centring during construct uses the estimates
    // below instead of this branch.
    if (truth(master.attr("winfo_ismapped")()))
        return {py::as_long(master.attr("winfo_width")()),
                py::as_long(master.attr("winfo_height")())};
    // A row and scroll bar needing 310 give 310x350; needing 200 gives 280x350.
    if (is_simple_mode(self)) return {std::max(kSimpleWidth, needed_width(self)), kSimpleHeight};
    return {py::as_long(master.attr("winfo_reqwidth")()),
            py::as_long(master.attr("winfo_reqheight")())};
}

// A Tk frame cannot scroll by itself, so the rows live in a frame that is drawn as an item of a
// canvas, and the canvas scrolls.
void build_row_area(nb::handle self, nb::handle master) {
    nb::object ttk = module_value(OSTREL_KEY("ttk"));
    nb::object tk = module_value(OSTREL_KEY("tk"));

    nb::object main_frame = ttk.attr("Frame")(master);
    self.attr("main_frame") = main_frame;
    main_frame.attr("pack")("fill"_a = "both", "expand"_a = true);

    nb::object canvas = tk.attr("Canvas")(main_frame, "bd"_a = 0, "highlightthickness"_a = 0);
    self.attr("canvas") = canvas;
    nb::object scrollable_frame = ttk.attr("Frame")(canvas);
    self.attr("scrollable_frame") = scrollable_frame;
    nb::object scrollbar = ttk.attr("Scrollbar")(main_frame, "orient"_a = "vertical",
                                                 "command"_a = canvas.attr("yview"));
    self.attr("scrollbar") = scrollbar;
    // The other half of the link: the bar's command moves the canvas, and this reports the visible
    // part back, so the bar also follows scrolling done by code, such as toggle_mode's
    // yview_moveto.
    canvas.attr("configure")("yscrollcommand"_a = scrollbar.attr("set"));

    // The packer hands out space in packing order. With the bar packed before the expanding
    // canvas, a narrow window shrinks the canvas and not the bar.
    scrollbar.attr("pack")("side"_a = "right", "fill"_a = "y");
    canvas.attr("pack")("side"_a = "left", "fill"_a = "both", "expand"_a = true);
    canvas.attr("create_window")(nb::make_tuple(0, 0), "window"_a = scrollable_frame,
                                 "anchor"_a = "nw");
    // Fires when the frame changes size, as when rows are added or destroyed. The bound method is
    // fetched now, so replacing it on the instance later does not affect this binding, unlike the
    // button commands.
    scrollable_frame.attr("bind")("<Configure>", self.attr("on_frame_configure"));
}

void build_button_rows(nb::handle self, nb::handle master) {
    nb::object ttk = module_value(OSTREL_KEY("ttk"));
    // With side "bottom" the first frame packed ends up lowest, so the list runs from the bottom
    // row up to button_frame.
    for (const char* name : {"button_frame4", "button_frame3", "button_frame2", "button_frame"}) {
        nb::object frame = ttk.attr("Frame")(master);
        self.attr(name) = frame;
        frame.attr("pack")("side"_a = "bottom", "fill"_a = "x");
    }

    nb::object language = self.attr("language");
    for (const Control& c : kControls) {
        nb::object frame = self.attr(c.frame);
        nb::object text = in_language(language, c.english, c.chinese);
        if (!c.command) {
            nb::object var = module_value(OSTREL_KEY("StringVar"))(master, "value"_a = "0");
            // Kept on the instance because tkinter unsets the Tcl variable when its Python object
            // is deleted, and the check would lose its state.
            self.attr("top_enable_var") = var;
            // The states are the texts "1" and "0". Both are true in Python, so readers must
            // compare the text.
            nb::object check = module_value(OSTREL_KEY("Checkbutton"))(
                frame, "text"_a = text, "variable"_a = var, "onvalue"_a = "1", "offvalue"_a = "0");
            self.attr(c.attribute) = check;
            pack_check(check);
            continue;
        }
        nb::object button =
            ttk.attr("Button")(frame, "text"_a = text, "command"_a = command_for(self, c.command));
        self.attr(c.attribute) = button;
        if (c.expand)
            pack_expanding(button);
        else
            button.attr("pack")("side"_a = "left", "fill"_a = "x", "expand"_a = false);
    }
}

void construct(nb::handle self, nb::handle master) {
    self.attr("master") = master;

    // The language: asked on the first start, before the window is hidden.
    nb::object language_file = module_value(OSTREL_KEY("language_file"));
    if (truth(language_file.attr("is_file")())) {
        self.attr("language") = module_value(OSTREL_KEY("load_language"))();
    } else {
        // The file's existence is what marks a later start, so from here on the load_language
        // branch is the one taken.
        language_file.attr("touch")();
        call_step(self, "select_language");
    }

    // Hides the window while it is built; deiconify at the end shows it complete and in place.
    master.attr("withdraw")();
    master.attr("protocol")("WM_DELETE_WINDOW", self.attr("on_closing"));
    master.attr("title")(kTitle);
    // Has to exist before the mode steps, since add_simple_class appends to it.
    self.attr("entries") = nb::list();
    // Must be a number, 1 or 0 in effect: toggle_mode computes 1 minus this value.
    self.attr("simple_mode") = module_value(OSTREL_KEY("load_simple_mode"))();

    // Comes before the two path steps, because data_path reads this attribute.
    self.attr("data_store_folder") = call_step(self, "get_data_store_folder");
    self.attr("data_file_path") = call_step(self, "get_data_file_path");
    // Stored on the class that the module name refers to now, not on self, so windows share one
    // value.
    module_value(OSTREL_KEY("MainWindow")).attr("history_file_path") =
        call_step(self, "get_history_file_path");

    build_row_area(self, master);
    build_button_rows(self, master);

    // Both modes create the same buttons; simple mode only unpacks some, which lets toggle_mode
    // bring them back without making them again.
    if (is_simple_mode(self)) {
        call_step(self, "add_simple_class");
        call_step(self, "hide_buttons");
        call_step(self, "resize_for_simple_mode");
    } else {
        call_step(self, "load_data");
        call_step(self, "show_buttons");
    }
    call_step(self, "center_window");
    master.attr("deiconify")();
}

PyObject* mw_init(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return run_method(callable, args, nargsf, kwnames, {"self", "master"}, 2,
                      [](PyObject** a) { construct(a[0], a[1]); });
}

void update_geometry(nb::handle self) {
    nb::object master = self.attr("master");
    master.attr("update_idletasks")();
    long needed = needed_width(self);
    Size size = current_size(self, master);
    // Only the width can grow: with 310 needed and a size of 280x350 the request is "310x350". It
    // carries no offsets, so the window's position stays as it was.
    if (size.width < needed)
        master.attr("geometry")(
            py::str(std::to_string(needed) + "x" + std::to_string(size.height)));
}

void center_window(nb::handle self) {
    nb::object master = self.attr("master");
    master.attr("update_idletasks")();
    Size size = current_size(self, master);
    long screen_width = py::as_long(master.attr("winfo_screenwidth")());
    long screen_height = py::as_long(master.attr("winfo_screenheight")());
    // On a 1920x1080 screen a 280x350 window gets x = 960 - 140 = 820 and y = 540 - 175 = 365.
    long x = floor_div(screen_width, 2) - floor_div(size.width, 2);
    long y = floor_div(screen_height, 2) - floor_div(size.height, 2);
    // The "+" is written even before a negative offset. A window 1500 wide on a 1366 screen gets
    // "+-67", which Tk reads as 67 pixels beyond the left edge; a bare "-67" would count from the
    // right edge.
    std::string geometry = std::to_string(size.width) + "x" + std::to_string(size.height) + "+" +
                           std::to_string(x) + "+" + std::to_string(y);
    master.attr("geometry")(py::str(geometry));
    call_step(self, "update_geometry");
}

void on_closing(nb::handle) {
    // Raises SystemExit, which tkinter's callback wrapper passes on, whereas it reports other
    // exceptions and carries on.
    module_value(OSTREL_KEY("sys")).attr("exit")();
}

PyObject* mw_on_frame_configure(PyObject* callable, PyObject* const* args, size_t nargsf,
                                PyObject* kwnames) {
    return run_method(callable, args, nargsf, kwnames, {"self", "event"}, 2, [](PyObject** a) {
        nb::object canvas = nb::handle(a[0]).attr("canvas");
        // Without a fresh region the canvas would keep scrolling over the old extent, leaving
        // newly added rows out of reach.
        canvas.attr("configure")("scrollregion"_a = canvas.attr("bbox")("all"));
    });
}

// `entries` is the fields of one row keyed by label, not the window's list of rows.
void select_py_file(nb::handle entries) {
    nb::object folder = module_value(OSTREL_KEY("folder_path"));
    nb::object filetypes = nb::make_tuple(nb::make_tuple("Python files", "*.py"));
    nb::object path =
        module_value(OSTREL_KEY("filedialog"))
            .attr("askopenfilename")("initialdir"_a = folder, "filetypes"_a = nb::list(filetypes));
    // A cancelled dialog gives "" or an empty tuple: nothing changes.
    int chosen = PyObject_IsTrue(path.ptr());
    // -1 means the truth test raised. It is checked first because -1 is non-zero and would
    // otherwise count as a chosen path.
    if (chosen < 0) py::raise_pending();
    if (!chosen) return;

    nb::object os_path = module_value(OSTREL_KEY("os")).attr("path");
    // Rebinding the module value makes the next dialog, from whichever row, open in this folder.
    state::set(OSTREL_KEY("folder_path"), os_path.attr("dirname")(path));
    nb::object field = entries["File Path"];
    // A read-only field ignores delete and insert, so it is unlocked for the change and locked
    // again afterwards.
    field.attr("configure")("state"_a = "normal");
    field.attr("delete")(0, "end");
    field.attr("insert")(0, path);
    field.attr("configure")("state"_a = "readonly");
}

PyObject* mw_select_py_file(PyObject* callable, PyObject* const* args, size_t nargsf,
                            PyObject* kwnames) {
    return run_method(callable, args, nargsf, kwnames, {"self", "entries", "entry_frame"}, 3,
                      [](PyObject** a) { select_py_file(a[1]); });
}

nb::object get_data_store_folder(nb::handle) {
    nb::object os_path = module_value(OSTREL_KEY("os")).attr("path");
    nb::object module_file = module_value(OSTREL_KEY("__file__"));
    // abspath comes first because the dirname of a bare relative file name is an empty string.
    nb::object here = os_path.attr("dirname")(os_path.attr("abspath")(module_file));
    nb::object folder = os_path.attr("join")(here, "trace_data_for_ostrel");
    if (!truth(os_path.attr("exists")(folder)))
        module_value(OSTREL_KEY("os")).attr("makedirs")(folder);
    return folder;
}

// Needs data_store_folder on the instance; before construct has set it, the lookup raises
// AttributeError.
nb::object data_path(nb::handle self, const char* name) {
    nb::object os_path = module_value(OSTREL_KEY("os")).attr("path");
    return os_path.attr("join")(self.attr("data_store_folder"), name);
}

nb::object get_data_file_path(nb::handle self) {
    return data_path(self, "data.txt");
}

nb::object get_history_file_path(nb::handle self) {
    return data_path(self, "history.txt");
}

} // namespace

// Functions taking only the window are wrapped by self_method, or by self_getter when they return
// a value. Those with further arguments have their own mw_ function, which names the arguments for
// run_method.
void add_frame_methods(ClassMaker& maker) {
    maker.method("__init__", mw_init, "MainWindow(master): build the window on the root window.");
    maker.method("center_window", self_method<center_window>,
                 "Centre the window on the screen at its size, then widen it when needed.");
    maker.method("update_geometry", self_method<update_geometry>,
                 "Widen the window to its rows and scroll bar; never narrower.");
    maker.method("on_closing", self_method<on_closing>, "End the window process.");
    maker.method("on_frame_configure", mw_on_frame_configure,
                 "Set the canvas's scroll region to the extent of its rows.");
    maker.method("select_py_file", mw_select_py_file,
                 "Choose a script for a stop-line row; moves folder_path to its folder.");
    maker.method("get_data_store_folder", self_getter<get_data_store_folder>,
                 "The data folder beside the module, created when missing.");
    maker.method("get_data_file_path", self_getter<get_data_file_path>,
                 "The path of data.txt in the data folder.");
    maker.method("get_history_file_path", self_getter<get_history_file_path>,
                 "The path of history.txt in the data folder.");
}

} // namespace ostrel::window
