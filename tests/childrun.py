"""A launcher-like bootstrap for traced child runs in tests: 19 lines, so that line k of
the main script is line k + 19 of "<string>", with the thread-start wrapper whose line 18
calls the thread's saved run method."""

BOOTSTRAP_LINES = 19


def bootstrap_text(module_dir, values):
    lines = [
        "",
        "import sys",
        f"sys.path.insert(0, {str(module_dir)!r})",
        "import ostrel",
        f"ostrel.trace_classname_list = {values['trace_classname_list']!r}",
        f"ostrel.trace_var_list = {values['trace_var_list']!r}",
        f"ostrel.trace_list_list = {values['trace_list_list']!r}",
        f"ostrel.project_main_file = {values['project_main_file']!r}",
        f"ostrel.folder_path = {values['folder_path']!r}",
        f"ostrel.add_lines_lens = {values['add_lines_lens']!r}",
        f"ostrel.trace_stop_list = {values['trace_stop_list']!r}",
        f"ostrel.print_directly = {values['print_directly']!r}",
        "import threading",
        "trace = getattr(ostrel, 'trace_fun_class_or_var', None)",
        "original_run = threading.Thread.run",
        "def traced_run(*args, **kwargs):",
        "    trace and sys.settrace(trace)",
        "    return original_run(*args, **kwargs)",
        "threading.Thread.run = traced_run",
    ]
    assert len(lines) == BOOTSTRAP_LINES
    return "\n".join(lines) + "\n"
