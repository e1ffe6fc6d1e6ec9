/*
 * Turns the text signature at the head of a docstring into a parameter table, then matches the
 * arguments of a call against that table. Parsing evaluates each default through the interpreter
 * and keeps the resulting object in the Signature. Binding fills one slot per parameter with
 * borrowed pointers, so the Signature and the caller's arguments must outlive the use of those
 * slots. A malformed docstring throws std::logic_error, while a call that does not fit sets a
 * Python TypeError and throws PythonErrorSet. Both halves call the C API and need the interpreter
 * lock.
 */
#include "python/bind/signature.hpp"

#include <fmt/format.h>

#include <cstring>
#include <stdexcept>

#include "python/bind/errors.hpp"

namespace drovek::bind {

namespace {

// Splits "a, b=\"x,y\", c=1" at the commas outside quotes.
std::vector<std::string_view> split_parameters(std::string_view list) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  char quote = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    char c = list[i];
    if (quote != 0) {
      // Skips the escaped character, so that \" inside a default does not end the string.
      if (c == '\\') ++i;
      else if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == ',') {
      parts.push_back(list.substr(start, i - start));
      start = i + 1;
    }
  }
  // An empty list yields no parts, so "()" parses to no parameters. An empty piece between two
  // commas is kept, and parse_signature refuses it.
  if (start < list.size()) parts.push_back(list.substr(start));
  return parts;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

Ref literal(std::string_view text) {
  static PyObject* literal_eval = nullptr;  // kept for the process, like the class objects
  if (literal_eval == nullptr) {
    Ref ast = check(PyImport_ImportModule("ast"));
    // release() gives up the Ref's ownership, so the function outlives this call and is never
    // freed.
    literal_eval = check(PyObject_GetAttrString(ast.get(), "literal_eval")).release();
  }
  Ref source = check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  return check(PyObject_CallOneArg(literal_eval, source.get()));
}

[[noreturn]] void binding_error(const std::string& message) {
  PyErr_SetString(PyExc_TypeError, message.c_str());
  throw PythonErrorSet{};
}

std::string was_were(std::size_t count) { return fmt::format("{} {}", count, count == 1 ? "was" : "were"); }

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += "'" + names[i] + "'";
  }
  return out;
}

// A keyword that is not a str matches no parameter, so bind_arguments reports it as unexpected.
bool keyword_is(PyObject* name, const std::string& parameter) {
  return PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, parameter.c_str()) == 0;
}

}  // namespace

// The view points into `doc` and is valid only as long as that text is.
std::string_view signature_name(const char* doc) {
  const char* open = std::strchr(doc, '(');
  if (open == nullptr) throw std::logic_error(fmt::format("docstring without a text signature: {}", doc));
  return std::string_view(doc, static_cast<std::size_t>(open - doc));
}

Signature parse_signature(const char* doc, std::string_view owner, std::string_view callable_name) {
  std::string_view text(doc);
  std::size_t open = text.find('(');
  // The whole end marker is searched for, not just ")", so a default such as "(x)" does not close
  // the list early.
  std::size_t close = text.find(")\n--\n\n");
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    throw std::logic_error(fmt::format("docstring without a text signature: {}", doc));
  }
  Signature signature;
  signature.name = std::string(text.substr(0, open));
  signature.function = fmt::format("{}.{}()", owner, callable_name);
  for (std::string_view part : split_parameters(text.substr(open + 1, close - open - 1))) {
    part = trim(part);
    if (part == "$self" || part == "$type") continue;
    if (part.empty() || part == "/" || part == "*" || part.front() == '*') {
      throw std::logic_error(fmt::format("unsupported parameter '{}' in {}", part, signature.function));
    }
    Parameter parameter;
    std::size_t equals = part.find('=');
    // Only the first '=' splits: a="x=y" gives the name a and the default "x=y". Without one,
    // substr takes the whole part.
    parameter.name = std::string(trim(part.substr(0, equals)));
    if (equals != std::string_view::npos) {
      parameter.default_value = literal(trim(part.substr(equals + 1)));
    } else if (signature.required != signature.parameters.size()) {
      throw std::logic_error(fmt::format("required parameter after a default in {}", signature.function));
    } else {
      ++signature.required;
    }
    signature.parameters.push_back(std::move(parameter));
  }
  return signature;
}

// `out` needs exactly one slot per parameter, and `keyword_values` one value per name. After a
// throw, `out` may be partly filled.
void bind_arguments(const Signature& signature, std::span<PyObject* const> positional,
                    std::span<PyObject* const> keyword_names, std::span<PyObject* const> keyword_values,
                    std::span<PyObject*> out) {
  const auto& parameters = signature.parameters;
  if (positional.size() > parameters.size()) {
    if (signature.required == parameters.size()) {
      binding_error(fmt::format("{} takes {} positional arguments but {} given", signature.function, parameters.size(),
                                was_were(positional.size())));
    }
    binding_error(fmt::format("{} takes from {} to {} positional arguments but {} given", signature.function,
                              signature.required, parameters.size(), was_were(positional.size())));
  }
  // nullptr marks a slot not yet given; the duplicate and missing checks below rely on it.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = i < positional.size() ? positional[i] : nullptr;

  for (std::size_t k = 0; k < keyword_names.size(); ++k) {
    std::size_t index = 0;
    while (index < parameters.size() && !keyword_is(keyword_names[k], parameters[index].name)) ++index;
    if (index == parameters.size()) {
      Ref text = check(PyObject_Str(keyword_names[k]));
      binding_error(fmt::format("{} got an unexpected keyword argument '{}'", signature.function,
                                PyUnicode_AsUTF8(text.get())));
    }
    // The slot was filled by position or by an earlier keyword, as in f(1, a=2) where a comes
    // first.
    if (out[index] != nullptr) {
      binding_error(fmt::format("{} got multiple values for argument '{}'", signature.function, parameters[index].name));
    }
    out[index] = keyword_values[k];
  }

  // Defaults go in only after the keywords; put in earlier, they would make a keyword for a
  // defaulted parameter look like a second value.
  std::vector<std::string> missing;
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    if (out[i] != nullptr) continue;
    // A default of None is still a non-null Ref, so it counts as a default.
    if (parameters[i].default_value) out[i] = parameters[i].default_value.get();
    else missing.push_back(parameters[i].name);
  }
  if (!missing.empty()) {
    binding_error(fmt::format("{} missing {} required positional argument{}: {}", signature.function, missing.size(),
                              missing.size() == 1 ? "" : "s", quoted_list(missing)));
  }
}

}  // namespace drovek::bind
