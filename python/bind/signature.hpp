#pragma once
// A callable's parameter list, read from the text signature that opens its
// docstring ("name($self, a, b=1)\n--\n\n..."). The docstring is the single
// declaration of names and defaults, so what `help()` shows and what the
// binder enforces cannot drift apart.
#include "python/bind/python.hpp"

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "python/bind/ref.hpp"

namespace drovek::bind {

struct Parameter {
  std::string name;
  Ref default_value;  // empty for a required parameter
};

struct Signature {
  std::string name;      // "enqueue"
  std::string function;  // "PyQueue.enqueue()", as binding errors name it
  std::vector<Parameter> parameters;
  std::size_t required = 0;
};

// The callable's name: the docstring's text up to the opening parenthesis.
std::string_view signature_name(const char* doc);

// Parses the signature of `doc`; `owner` is the class name used in messages.
// Defaults are Python literals, evaluated once here. Throws PythonErrorSet.
Signature parse_signature(const char* doc, std::string_view owner, std::string_view callable_name);

// Binds positional then keyword arguments onto the parameters. `out` receives
// one borrowed object per parameter (the default where the caller gave none).
// Raises the interpreter's customary TypeError texts via PythonErrorSet.
void bind_arguments(const Signature& signature, std::span<PyObject* const> positional,
                    std::span<PyObject* const> keyword_names, std::span<PyObject* const> keyword_values,
                    std::span<PyObject*> out);

}  // namespace drovek::bind
