// Simple and full mode: the simple row, hiding and showing the buttons and button rows,
// the two resize steps, and toggle_mode, which rebuilds the window in the other mode and
// stores it.
#include "ostrel/window/internal.hpp"

#include <string_view>

namespace ostrel::window {

namespace {

// The controls that only full mode shows, row by row in the order they were made:
// show_buttons packs them in this order, so that a control added at a row's end keeps
// the start-up order. (Unpacking them has no order that shows.)
constexpr const char* kFullModeOnly[] = {
    "add_class_button",
    "add_stop_line_button",
    "enable_check",
    "save_button",
    "open_history_button",
    "show_record_button",
    "show_record_as_instances_button",
    "print_in_terminal_button",
    "clear_info_button",
    "usage_button",
    "tips_button",
    "video_button",
    "contact_button",
};

void add_simple_class(nb::handle self) {
    nb::object ttk = module_value(OSTREL_KEY("ttk"));
    nb::object entry_frame =
        ttk.attr("Frame")(self.attr("scrollable_frame"), "padding"_a = nb::make_tuple(5, 0));
    entry_frame.attr("pack")("fill"_a = "x");
    nb::object hint = in_language(self.attr("language"), "Input variable names of all types",
                                  "输入任意类型的n个变量名");
    nb::object field = new_field(entry_frame, hint, 25);
    field.attr("pack")("side"_a = "left", "expand"_a = true, "fill"_a = "x", "padx"_a = 2);
    nb::dict fields;
    fields["Input Var Names"] = field;
    nb::object enable_var =
        module_value(OSTREL_KEY("StringVar"))(self.attr("master"), "value"_a = "1");
    self.attr("entries").attr("append")(nb::make_tuple(fields, enable_var, entry_frame));
}

void clear_entries(nb::handle self) {
    nb::object children = self.attr("scrollable_frame").attr("winfo_children")();
    for (nb::handle child : children)
        child.attr("destroy")();
    self.attr("entries") = nb::list();
}

void hide_buttons(nb::handle self) {
    for (const char* name : kFullModeOnly)
        self.attr(name).attr("pack_forget")();
}

void show_buttons(nb::handle self) {
    for (const char* name : kFullModeOnly) {
        nb::object control = self.attr(name);
        if (std::string_view(name) == "enable_check")
            pack_check(control);
        else
            pack_expanding(control);
    }
}

void take_requested_size(nb::handle self) {
    nb::object master = self.attr("master");
    master.attr("update_idletasks")();
    master.attr("geometry")("");
}

void hide_extra_button_frames(nb::handle self) {
    self.attr("button_frame2").attr("pack_forget")();
    self.attr("button_frame3").attr("pack_forget")();
    take_requested_size(self);
}

void show_extra_button_frames(nb::handle self) {
    self.attr("button_frame").attr("pack_forget")();
    for (const char* name : {"button_frame3", "button_frame2", "button_frame"})
        self.attr(name).attr("pack")("side"_a = "bottom", "fill"_a = "x");
    take_requested_size(self);
}

void resize_for_simple_mode(nb::handle self) {
    self.attr("master").attr("geometry")("280x350");
    call_step(self, "center_window");
}

void resize_for_complex_mode(nb::handle self) {
    self.attr("master").attr("geometry")("");
    self.attr("main_frame").attr("pack_propagate")(true);
    call_step(self, "center_window");
}

// Nothing is caught: a failing step (a data.txt that load_data cannot read) leaves the
// steps done so far in place, and the mode stored last stays the one on disk.
void toggle_mode(nb::handle self) {
    nb::object old_mode = self.attr("simple_mode");
    self.attr("simple_mode") = py::check(PyNumber_Subtract(nb::int_(1).ptr(), old_mode.ptr()));
    call_step(self, "clear_entries");
    nb::object canvas = self.attr("canvas");
    if (is_simple_mode(self)) {
        call_step(self, "add_simple_class");
        call_step(self, "hide_buttons");
        call_step(self, "hide_extra_button_frames");
        call_step(self, "resize_for_simple_mode");
        canvas.attr("yview_moveto")(0);
    } else {
        call_step(self, "show_buttons");
        call_step(self, "show_extra_button_frames");
        call_step(self, "load_data");
        call_step(self, "resize_for_complex_mode");
    }
    self.attr("scrollable_frame").attr("update_idletasks")();
    canvas.attr("configure")("scrollregion"_a = canvas.attr("bbox")("all"));
    module_value(OSTREL_KEY("save_simple_mode"))(self.attr("simple_mode"));
}

} // namespace

void add_mode_methods(ClassMaker& maker) {
    maker.method("toggle_mode", self_method<toggle_mode>,
                 "Switch to the other mode and store it in simple_mode.txt.");
    maker.method("add_simple_class", self_method<add_simple_class>,
                 "Append the simple row, one field of variable names, to entries.");
    maker.method("clear_entries", self_method<clear_entries>,
                 "Destroy every row and empty entries.");
    maker.method("hide_buttons", self_method<hide_buttons>,
                 "Unpack the controls that only full mode shows.");
    maker.method("show_buttons", self_method<show_buttons>,
                 "Pack the controls of full mode with their full-mode options.");
    maker.method("hide_extra_button_frames", self_method<hide_extra_button_frames>,
                 "Unpack the second and third button rows.");
    maker.method("show_extra_button_frames", self_method<show_extra_button_frames>,
                 "Pack the button rows again in their start-up order.");
    maker.method("resize_for_simple_mode", self_method<resize_for_simple_mode>,
                 "Fix the window at 280x350 and centre it.");
    maker.method("resize_for_complex_mode", self_method<resize_for_complex_mode>,
                 "Give the window its requested size and centre it.");
}

} // namespace ostrel::window
