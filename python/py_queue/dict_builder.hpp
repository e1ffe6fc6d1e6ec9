#pragma once
// Building the dicts that PyQueue methods return.
#include "python/bind/convert.hpp"

namespace drovek::python {

// A dict that keeps the order its keys are set in.
class DictBuilder {
 public:
  DictBuilder() : dict_(bind::check(PyDict_New())) {}
  template <class T>
  DictBuilder& set(const char* key, const T& value) {
    bind::check_status(PyDict_SetItemString(dict_.get(), key, bind::to_py(value).get()));
    return *this;
  }
  bind::Ref take() { return std::move(dict_); }

 private:
  bind::Ref dict_;
};

}  // namespace drovek::python
