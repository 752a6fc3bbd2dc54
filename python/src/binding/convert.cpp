/*
 * Converts Python arguments to double, bool, callable and path parameters, and provides the
 * type-name and UTF-8 helpers used in their messages. Each convert returns false with a Python
 * exception set. The probing helpers (is_numpy_bool, type_name, utf8_of) clear any error they
 * meet, so a probe never leaves an exception behind. From<Path> and From<UncheckedPath> share
 * path_text and differ only in the NUL check.
 */
#include "binding/convert.hpp"

#include <string_view>

#include "binding/error.hpp"
#include "binding/ref.hpp"

namespace binding {
namespace {

// numpy's bool scalar type is numpy.bool_ (numpy.bool from numpy 2 on);
// recognised by name so that numpy need not be imported.
bool is_numpy_bool(PyTypeObject* type) {
  // The attribute is read from the type; if it is missing or fails, that is just a "no", so the
  // error is cleared.
  Ref module(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
  if (!module) {
    PyErr_Clear();
    return false;
  }
  // Needs an exact "numpy" module; a text that cannot be encoded compares unequal and is refused.
  if (!PyUnicode_Check(module.get()) || utf8_of(module.get()) != "numpy") return false;
  Ref name(PyType_GetName(type));
  if (!name) {
    PyErr_Clear();
    return false;
  }
  const auto text = utf8_of(name.get());
  // Both spellings are accepted, so either numpy naming is recognised.
  return text == "bool_" || text == "bool";
}

// The UTF-8 text of a str, or of the str that an os.PathLike's __fspath__() returns.
bool path_text(PyObject* object, std::string& out) {
  // Holds a new reference in both accepted branches, so it is released on every return.
  Ref text;
  if (PyUnicode_Check(object)) {
    text = Ref(Py_NewRef(object));
  } else if (PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__fspath__")) {
    // PyOS_FSPath may return bytes, so the str check below is still needed; e.g. "expected
    // Foo.__fspath__() to return str, not bytes".
    text = Ref(PyOS_FSPath(object));
    if (!text) return false;
    if (!PyUnicode_Check(text.get())) {
      return type_error("expected " + type_name(object) + ".__fspath__() to return str, not " +
                        type_name(text.get()));
    }
  } else {
    return type_error("must be str or os.PathLike, not " + type_name(object));
  }
  Py_ssize_t size = 0;
  // This fails, with an exception left set, for a str holding lone surrogates.
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (utf8 == nullptr) return false;
  // The bytes are copied because utf8 points into text, which is released when this function
  // returns.
  out.assign(utf8, static_cast<std::size_t>(size));
  return true;
}

}  // namespace

// Falls back to "?" so that building an error message cannot itself raise.
std::string type_name(PyObject* object) {
  Ref name(PyType_GetName(Py_TYPE(object)));
  if (!name) {
    PyErr_Clear();
    return "?";
  }
  return std::string(utf8_of(name.get()).value_or("?"));
}

// The view points into the str's own UTF-8 buffer, so it becomes invalid once the str is freed.
std::optional<std::string_view> utf8_of(PyObject* text) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
  if (utf8 == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string_view(utf8, static_cast<std::size_t>(size));
}

// -1.0 is a legitimate result, so it counts as failure only when an exception is also pending.
bool From<double>::convert(PyObject* object, double& out) {
  out = PyFloat_AsDouble(object);
  return !(out == -1.0 && PyErr_Occurred());
}

bool From<bool>::convert(PyObject* object, bool& out) {
  // Only the two singletons are accepted, so ints such as 0 and 1 fall through to the numpy test
  // and are refused there.
  if (object == Py_True || object == Py_False) {
    out = object == Py_True;
    return true;
  }
  if (!is_numpy_bool(Py_TYPE(object))) return type_error("must be bool, not " + type_name(object));
  const int truth = PyObject_IsTrue(object);
  // A truth test that raises leaves its exception set.
  if (truth < 0) return false;
  out = truth == 1;
  return true;
}

bool From<Callable>::convert(PyObject* object, Callable& out) {
  if (!PyCallable_Check(object)) return type_error("must be callable, not " + type_name(object));
  // No reference is taken; the object is only held while the call runs.
  out.object = object;
  return true;
}

bool From<Path>::convert(PyObject* object, Path& out) {
  if (!path_text(object, out.text)) return false;
  // No NUL byte found, so the path is kept.
  if (out.text.find('\0') == std::string::npos) return true;
  PyErr_SetString(PyExc_ValueError, "embedded null byte");
  return false;
}

// The same str/PathLike handling as Path, without the NUL check.
bool From<UncheckedPath>::convert(PyObject* object, UncheckedPath& out) { return path_text(object, out.text); }

}  // namespace binding
