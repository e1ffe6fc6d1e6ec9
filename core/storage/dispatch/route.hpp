#pragma once
// How a dispatch function reaches the backend a queue holds: one arm per
// backend, each calling that backend's operation of the same name. Every
// arm returns the same type; a backend without an arm does not compile.
#include <variant>

#include "core/storage/backend.hpp"

namespace drovek::dispatch {

template <class... Arms>
struct Overloads : Arms... {
  using Arms::operator()...;
};

template <class... Arms>
decltype(auto) route(const StorageBackend& backend, Arms&&... arms) {
  return std::visit(Overloads<std::decay_t<Arms>...>{std::forward<Arms>(arms)...}, backend);
}

}  // namespace drovek::dispatch
