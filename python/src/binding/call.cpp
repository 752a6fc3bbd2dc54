/*
 * Binds a call's positional and keyword arguments to the parameters a header names, and builds the
 * same TypeError texts the interpreter gives when that fails. bind_arguments fills the slots in
 * three passes: first the positional tuple, then the keyword dict, then a check of the required
 * parameters. The small helpers format the callable's name and the lists in those texts.
 * name_conversion_error runs after a conversion has failed with its exception still pending, and
 * rewraps that exception under the parameter's name.
 */
#include "binding/call.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding/ref.hpp"

namespace binding {
namespace {

// Gives "Owner.name()", or just "name()" when the owner is empty, as for module-level functions.
std::string display(CallableName callable) {
  std::string text;
  if (!callable.owner.empty()) {
    text.append(callable.owner);
    text.push_back('.');
  }
  text.append(callable.name);
  text.append("()");
  return text;
}

// Two names join as "'a' and 'b'"; for three, i=1 adds ", " and i=2 (i+1 == 3) adds ", and ",
// giving "'a', 'b', and 'c'".
std::string quoted_list(const std::vector<std::string_view>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text.append(names.size() == 2 ? " and " : i + 1 == names.size() ? ", and " : ", ");
    text.append("'").append(names[i]).append("'");
  }
  return text;
}

// Yields type_error's result, used as bind_arguments' failure value; e.g. required 2, count 3,
// given 4 gives "f() takes from 2 to 3 positional arguments but 4 were given".
bool too_many_positional(const Header& header, CallableName callable, std::size_t given) {
  std::string text = display(callable) + " takes ";
  if (header.required == header.count) {
    text += std::to_string(header.count);
  } else {
    text += "from " + std::to_string(header.required) + " to " + std::to_string(header.count);
  }
  text += " positional arguments but " + std::to_string(given) + (given == 1 ? " was" : " were") + " given";
  return type_error(text);
}

// The parameter a keyword names, or header.count when none; a keyword
// that cannot be encoded names none.
std::size_t parameter_index(const Header& header, PyObject* keyword) {
  // When the keyword cannot be encoded, name is empty and the loop never runs, so the index
  // returned is header.count.
  const std::optional<std::string_view> name = utf8_of(keyword);
  for (std::size_t i = 0; name && i < header.count; ++i) {
    if (header.parameters[i] == *name) return i;
  }
  return header.count;
}

}  // namespace

// The slots must come in all null and hold at least header.count entries, because a non-null slot
// is read as "already given".
bool bind_arguments(const Header& header, CallableName callable, PyObject* args, PyObject* kwargs,
                    std::span<PyObject*> slots) {
  const auto given = static_cast<std::size_t>(PyTuple_Size(args));
  // Checked before any copying, so no slot past header.count is ever written.
  if (given > header.count) return too_many_positional(header, callable, given);
  for (std::size_t i = 0; i < given; ++i) slots[i] = PyTuple_GetItem(args, static_cast<Py_ssize_t>(i));

  if (kwargs != nullptr) {
    Py_ssize_t position = 0;
    PyObject* keyword = nullptr;
    PyObject* value = nullptr;
    // Keywords are matched only after all positional slots are filled, so a keyword naming a
    // parameter already given by position is caught as a duplicate below.
    while (PyDict_Next(kwargs, &position, &keyword, &value)) {
      const std::size_t index = parameter_index(header, keyword);
      // %U formats the keyword object itself, so the text shows the name exactly as the caller
      // wrote it.
      if (index == header.count) {
        PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", display(callable).c_str(),
                     keyword);
        return false;
      }
      if (slots[index] != nullptr) {
        return type_error(display(callable) + " got multiple values for argument '" +
                          std::string(header.parameters[index]) + "'");
      }
      slots[index] = value;
    }
  }

  // Only the first header.required parameters are checked; the later, optional ones may stay null,
  // and convert_argument treats them as absent.
  std::vector<std::string_view> missing;
  for (std::size_t i = 0; i < header.required; ++i) {
    if (slots[i] == nullptr) missing.push_back(header.parameters[i]);
  }
  if (missing.empty()) return true;
  // E.g. with 'b' and 'c' left unfilled: "f() missing 2 required positional arguments: 'b' and
  // 'c'".
  return type_error(display(callable) + " missing " + std::to_string(missing.size()) + " required positional " +
                    (missing.size() == 1 ? "argument: " : "arguments: ") + quoted_list(missing));
}

void name_conversion_error(std::string_view name) {
  // A plain ValueError only: the text of a subclass such as UnicodeEncodeError stands on its own.
  PyObject* type = PyErr_ExceptionMatches(PyExc_TypeError) ? PyExc_TypeError
                   : PyErr_Occurred() == PyExc_ValueError   ? PyExc_ValueError
                                                            : nullptr;
  // Any other pending exception, or none at all, is left untouched.
  if (type == nullptr) return;
  Ref cause = fetch_exception();
  Ref parameter(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
  // If the name cannot be made into a str, that new failure is the exception left pending.
  if (!parameter) return;
  // %S inserts str() of the original, e.g. "argument 'flag': must be bool, not int"; a TypeError
  // subclass is rewrapped as a plain TypeError.
  Ref message(PyUnicode_FromFormat("argument '%U': %S", parameter.get(), cause.get()));
  raise_from(type, message.get(), std::move(cause));
}

}  // namespace binding
