// The registration side of watch instrumentation in the module namespace.
#include "ostrel/instrument/registration.hpp"
#include "ostrel/startup/state.hpp"

namespace ostrel::instrument {

// Creates the observable list class and the observable attribute class, puts both into the shared
// state, and then exposes the registration functions to Python. Each binding is a thin lambda that
// unwraps its handles into borrowed pointers and passes them to the C++ function of the same name,
// so the logic stays out of this layer. The arguments belong to the Python caller for the length
// of the call, and a callee that keeps one must take its own reference.
void register_registration(py::Module& m) {
    using namespace registration;
    nb::object list_class = make_observable_list_class();
    // The state entry is what other code looks up by name, so the key has to stay equal to the one
    // its readers use.
    state::set(OSTREL_KEY("ObservableList"), list_class);
    nb::object attribute_class = make_observable_attribute_class();
    state::set(OSTREL_KEY("ObservableAttribute"), attribute_class);

    // Each argument is marked none() so that None reaches the C++ function instead of being
    // refused during argument conversion. Omitting list_attrs has the same effect as passing None:
    // the function receives a pointer to Py_None, never a null pointer.
    m.def(
        "wrap_init_for_watch",
        [](nb::handle original_method, nb::handle class_var_list, nb::handle condition_A,
           nb::handle list_attrs) {
            return wrap_init_for_watch(original_method.ptr(), class_var_list.ptr(),
                                       condition_A.ptr(), list_attrs.ptr());
        },
        nb::arg("original_method").none(), nb::arg("class_var_list").none(),
        nb::arg("condition_A").none(), nb::arg("list_attrs").none() = nb::none(),
        "The construction wrapper of a watched class over its initialiser.");
    m.def(
        "is_instance_line",
        [](nb::handle filename, nb::handle linenoA, nb::handle this_class_name,
           nb::handle instance_names) {
            return is_instance_line(filename.ptr(), linenoA.ptr(), this_class_name.ptr(),
                                    instance_names.ptr());
        },
        nb::arg("filename").none(), nb::arg("linenoA").none(), nb::arg("this_class_name").none(),
        nb::arg("instance_names").none(),
        "Whether one of the instance names is assigned an instance of the class on that line.");
    m.def(
        "wrap_copy_for_watch",
        [](nb::handle original_method, nb::handle class_var_list, nb::handle condition_A) {
            return wrap_copy_for_watch(original_method.ptr(), class_var_list.ptr(),
                                       condition_A.ptr());
        },
        nb::arg("original_method").none(), nb::arg("class_var_list").none(),
        nb::arg("condition_A").none(),
        "The copy wrapper of a watched class over its copy or deepcopy method.");
    m.def(
        "collect_watched_path_objects",
        [](nb::handle instance, nb::handle class_var_list) {
            return collect_watched_path_objects(instance.ptr(), class_var_list.ptr());
        },
        nb::arg("instance").none(), nb::arg("class_var_list").none(),
        "The objects along every watched attribute path of an instance.");
    // The lambda returns nothing, so Python gets None; a caller learns of a problem only through
    // an exception that the check lets out.
    m.def(
        "check_attr_path_prefixes",
        [](nb::handle instance, nb::handle name, nb::handle afterstr) {
            check_attr_path_prefixes(instance.ptr(), name.ptr(), afterstr.ptr());
        },
        nb::arg("instance").none(), nb::arg("name").none(), nb::arg("afterstr").none(),
        "Follows every prefix of the attribute path name.afterstr from the instance.");
    m.def(
        "make_unwatch_check",
        [](nb::handle condition_A) { return make_unwatch_check(condition_A.ptr()); },
        nb::arg("condition_A").none(),
        "The check that takes an instance out of the watch when its condition is false.");
}

} // namespace ostrel::instrument
