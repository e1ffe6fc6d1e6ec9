#pragma once
// Declaring a class: each method is its docstring (whose text signature
// gives the name, parameters and defaults) plus the C++ function that does
// the work. A class built without a constructor cannot be instantiated from
// Python; its objects come from create_instance only.
#include "python/bind/python.hpp"

#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "python/bind/callable.hpp"

namespace drovek::bind {

// Creates the heap type. The tables must live as long as the type does.
PyTypeObject* build_type(const char* name, const char* doc, int basic_size, destructor dealloc, PyMethodDef* methods,
                         PyGetSetDef* getters, newfunc constructor, reprfunc repr);

// The short class name used in binding errors ("drovek._drovek.Executor" -> "Executor").
std::string short_class_name(const char* name);

template <class T>
class ClassBuilder {
 public:
  ClassBuilder(const char* name, const char* doc) : name_(name), doc_(doc), owner_(short_class_name(name)) {}

  // `Fn`: T fn(A...). Its parameters are declared by the class docstring.
  template <auto Fn>
  ClassBuilder& constructor() {
    register_signature<Fn>(doc_, "__new__", 0);
    constructor_ = &constructor_entry<Fn>;
    return *this;
  }

  // `Fn`: R fn(const T&, A...) or R fn(T&, A...).
  template <auto Fn>
  ClassBuilder& method(const char* doc) {
    const Signature& signature = register_signature<Fn>(doc, signature_name(doc), 1);
    methods_.push_back({intern(signature.name), reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&method_entry<Fn>)),
                        METH_FASTCALL | METH_KEYWORDS, doc});
    return *this;
  }

  // `Fn`: R fn(const T&).
  template <auto Fn>
  ClassBuilder& getter(const char* name, const char* doc = nullptr) {
    getters_.push_back({name, &getter_entry<Fn>, nullptr, doc, nullptr});
    return *this;
  }

  // A field of the value, read under a shared borrow.
  template <auto Member>
  ClassBuilder& field(const char* name, const char* doc = nullptr) {
    return getter<&read_field<Member>>(name, doc);
  }

  // A field of the value that Python may also assign, under an exclusive
  // borrow and with the conversion of the field's type; `doc` is what
  // help() shows for it.
  template <auto Member>
  ClassBuilder& writable_field(const char* name, const char* doc = nullptr) {
    getters_.push_back({name, &getter_entry<&read_field<Member>>, &setter_entry<&write_field<Member>>, doc,
                        const_cast<char*>(name)});
    return *this;
  }

  // `Fn`: std::string fn(const T&).
  template <auto Fn>
  ClassBuilder& repr() {
    repr_ = &repr_entry<Fn>;
    return *this;
  }

  PyTypeObject* build() {
    // The interpreter keeps pointers into these tables for the life of the
    // class, which is the life of the process: they are never freed.
    auto* methods = new std::vector<PyMethodDef>(methods_);
    methods->push_back({nullptr, nullptr, 0, nullptr});
    auto* getters = new std::vector<PyGetSetDef>(getters_);
    getters->push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
    return build_type(name_, doc_, static_cast<int>(sizeof(Object<T>)), &destroy_instance<T>, methods->data(),
                      getters->data(), constructor_, repr_);
  }

 private:
  template <auto Member>
  static auto read_field(const T& value) {
    return value.*Member;
  }
  template <auto Member>
  static void write_field(T& value, std::remove_cvref_t<decltype(std::declval<T&>().*Member)> field) {
    value.*Member = std::move(field);
  }

  // `receivers` is 1 when the function's first parameter is the object's value.
  template <auto Fn>
  const Signature& register_signature(const char* doc, std::string_view callable, std::size_t receivers) {
    if (signature_of<Fn> == nullptr) {
      auto* signature = new Signature(parse_signature(doc, owner_, callable));
      std::size_t takes = std::tuple_size_v<typename FunctionTraits<decltype(Fn)>::Arguments>;
      if (signature->parameters.size() + receivers != takes) {
        throw std::logic_error(signature->function + " declares a parameter list that its function does not take");
      }
      signature_of<Fn> = signature;
    }
    return *signature_of<Fn>;
  }

  const char* intern(const std::string& text) { return (new std::string(text))->c_str(); }

  const char* name_;
  const char* doc_;
  std::string owner_;
  std::vector<PyMethodDef> methods_;
  std::vector<PyGetSetDef> getters_;
  newfunc constructor_ = nullptr;
  reprfunc repr_ = nullptr;
};

}  // namespace drovek::bind
