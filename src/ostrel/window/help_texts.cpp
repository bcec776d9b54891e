// The help buttons: the usage instructions (the installed package's METADATA) and three
// notes written to new temporary text files. All of them are opened with the system's
// default application through the module's open_with_default_app.
#include "ostrel/window/internal.hpp"

#include <string>

namespace ostrel::window {

namespace {

// The traced main script runs after a 19-line preamble as the program "<string>".
constexpr const char* kAttentionLine1 =
    "Tracebacks of the main script name it <string> and count its lines 19 higher than the "
    "file.\n";
constexpr const char* kAttentionLine2 = "language selection file path is: {0} .";

constexpr const char* kVideoLink = "https://www.example.com/ostrel/video\n";

constexpr const char* kContactText = "Contact the maker of ostrel:\n"
                                     "Social media: @ostrel_dev\n"
                                     "Chat group: ostrel users\n"
                                     "Video: https://www.example.com/ostrel/video\n"
                                     "\n";

void open_with_default_app(nb::handle path) {
    module_value(OSTREL_KEY("open_with_default_app"))(path);
}

// The METADATA of the first folder beside the module named "ostrel*.dist-info", opened
// like every other file: with the system's default application ("xdg-open" on POSIX
// systems other than macOS; never a command named "open" there).
void open_package_metadata() {
    nb::object os = module_value(OSTREL_KEY("os"));
    nb::object os_path = os.attr("path");
    nb::object module_file = module_value(OSTREL_KEY("__file__"));
    nb::object package_folder = os_path.attr("dirname")(os_path.attr("abspath")(module_file));

    nb::object dist_info = nb::str("");
    for (nb::handle name : os.attr("listdir")(package_folder)) {
        if (truth(name.attr("startswith")("ostrel")) &&
            truth(name.attr("endswith")(".dist-info"))) {
            py::print(name.ptr());
            dist_info = os_path.attr("join")(package_folder, name);
            break;
        }
    }
    nb::object metadata = os_path.attr("join")(dist_info, "METADATA");
    if (!truth(os_path.attr("exists")(metadata))) {
        nb::object line = nb::str("No METADATA file found in {0}.").attr("format")(dist_info);
        py::print(line.ptr());
        return;
    }
    nb::object system = os.attr("name");
    if (py::text_equals(system.ptr(), "posix") || py::text_equals(system.ptr(), "nt")) {
        open_with_default_app(metadata);
        return;
    }
    py::print(nb::str("Unsupported operating system.").ptr());
}

// A new temporary ".txt" file holding `texts`, closed and then opened for viewing. It is
// never deleted.
void show_note(std::initializer_list<nb::handle> texts) {
    nb::object file = module_value(OSTREL_KEY("tempfile"))
                          .attr("NamedTemporaryFile")("delete"_a = false, "mode"_a = "w",
                                                      "encoding"_a = "utf-8", "suffix"_a = ".txt");
    nb::object path = file.attr("name");
    write_and_close(file, texts);
    open_with_default_app(path);
}

void show_usage_instructions(nb::handle) {
    module_value(OSTREL_KEY("open_package_metadata"))();
}

void tips(nb::handle) {
    nb::object language_file = module_value(OSTREL_KEY("language_file"));
    nb::object line2 = nb::str(kAttentionLine2).attr("format")(language_file);
    nb::object newline = nb::str("\n");
    nb::object line2_end = py::check(PyUnicode_Concat(line2.ptr(), newline.ptr()));
    show_note({nb::str(kAttentionLine1), line2_end, newline});
}

void contactme(nb::handle) {
    show_note({nb::str(kContactText)});
}

void video_url(nb::handle) {
    show_note({nb::str(kVideoLink)});
}

} // namespace

void add_help_methods(ClassMaker& maker) {
    maker.method("show_usage_instructions", self_method<show_usage_instructions>,
                 "Open the installed package's description.");
    maker.method("Tips", self_method<tips>, "Open a note on what to keep in mind.");
    maker.method("contactme", self_method<contactme>, "Open the maker's contact details.");
    maker.method("video_url", self_method<video_url>, "Open a link to a video.");
}

void register_help(py::Module& m) {
    m.def("open_package_metadata", &open_package_metadata,
          "Open the METADATA of the installed package beside the module.");
}

} // namespace ostrel::window
