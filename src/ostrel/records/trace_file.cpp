#include "ostrel/records/trace_file.hpp"
#include "ostrel/startup/state.hpp"

#ifndef _WIN32
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace ostrel::records {

void append_text(std::string& out, PyObject* text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_Check(text) ? PyUnicode_AsUTF8AndSize(text, &size) : nullptr;
    if (data) {
        out.append(data, (size_t)size);
        return;
    }
    if (!PyUnicode_Check(text)) {
        PyErr_Format(PyExc_TypeError, "expected str instance, %.80s found", Py_TYPE(text)->tp_name);
        py::raise_pending();
    }
    // A text that UTF-8 cannot hold (a lone surrogate from an undecodable file name) is
    // written with those characters escaped rather than raised into the program.
    if (!py::contain_exception()) py::raise_pending();
    nb::object bytes = py::check(PyUnicode_AsEncodedString(text, "utf-8", "backslashreplace"));
    out.append(PyBytes_AS_STRING(bytes.ptr()), (size_t)PyBytes_GET_SIZE(bytes.ptr()));
}

void TraceFileAppend::line(std::string_view utf8) {
    buffer_.append(utf8);
    buffer_.push_back('\n');
}

#ifndef _WIN32
namespace {

// The encoded path of trace_result_file, rebuilt whenever the module value is rebound.
struct PathCache {
    PyObject* value = nullptr; // strong reference to the module value it mirrors
    std::string encoded;
};
PathCache g_path;

const std::string& encoded_path(PyObject* value) {
    if (value != g_path.value) {
        nb::object fs = py::check(PyOS_FSPath(value));
        nb::object bytes = py::check(PyUnicode_EncodeFSDefault(fs.ptr()));
        g_path.encoded.assign(PyBytes_AS_STRING(bytes.ptr()),
                              (size_t)PyBytes_GET_SIZE(bytes.ptr()));
        Py_INCREF(value);
        Py_XSETREF(g_path.value, value);
    }
    return g_path.encoded;
}

} // namespace

TraceFileAppend::TraceFileAppend() {
    path_ = state::value(OSTREL_KEY("trace_result_file"));
    const std::string& path = encoded_path(path_.ptr());
    do {
        fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) {
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path_.ptr());
        py::raise_pending();
    }
}

bool TraceFileAppend::write_buffer() {
    const char* p = buffer_.data();
    size_t left = buffer_.size();
    while (left > 0) {
        ssize_t n = ::write(fd_, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            buffer_.erase(0, buffer_.size() - left);
            return false;
        }
        p += n;
        left -= (size_t)n;
    }
    buffer_.clear();
    return true;
}

bool TraceFileAppend::flush_and_close() {
    if (fd_ < 0) return true;
    bool ok = write_buffer();
    int saved = errno;
    if (::close(fd_) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    fd_ = -1;
    errno = saved;
    return ok;
}

void TraceFileAppend::flush() {
    if (fd_ >= 0 && !write_buffer()) {
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path_.ptr());
        py::raise_pending();
    }
}

void TraceFileAppend::commit() {
    if (!flush_and_close()) {
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path_.ptr());
        py::raise_pending();
    }
}

TraceFileAppend::~TraceFileAppend() {
    int saved = errno;
    flush_and_close();
    errno = saved;
}

#else // Windows: the host's text mode writes the platform's line ends (CRLF).

TraceFileAppend::TraceFileAppend() {
    path_ = state::value(OSTREL_KEY("trace_result_file"));
    nb::object io = py::import("io");
    file_ = io.attr("open")(path_, "a", nb::arg("encoding") = "utf-8");
}

// Hands the collected lines to the file object; false with an error set on failure.
bool TraceFileAppend::write_buffer() {
    PyObject* text = PyUnicode_DecodeUTF8(buffer_.data(), (Py_ssize_t)buffer_.size(), "strict");
    if (!text) return false;
    buffer_.clear();
    PyObject* written = PyObject_CallMethodOneArg(file_.ptr(), OSTREL_KEY("write"), text);
    Py_DECREF(text);
    Py_XDECREF(written);
    return written != nullptr;
}

bool TraceFileAppend::flush_and_close() {
    if (!file_.is_valid()) return true;
    bool ok = write_buffer();
    nb::object file = std::move(file_);
    if (!ok) {
        py::SavedError keep;
        PyObject* r = PyObject_CallMethodNoArgs(file.ptr(), OSTREL_KEY("close"));
        Py_XDECREF(r);
        PyErr_Clear();
        return false;
    }
    PyObject* r = PyObject_CallMethodNoArgs(file.ptr(), OSTREL_KEY("close"));
    if (!r) return false;
    Py_DECREF(r);
    return true;
}

void TraceFileAppend::flush() {
    if (file_.is_valid() && !write_buffer()) py::raise_pending();
}

void TraceFileAppend::commit() {
    if (!flush_and_close()) py::raise_pending();
}

TraceFileAppend::~TraceFileAppend() {
    if (!file_.is_valid()) return;
    py::SavedError keep;
    if (!flush_and_close()) PyErr_Clear();
}

#endif

} // namespace ostrel::records
