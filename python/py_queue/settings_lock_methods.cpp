// The store's key/value settings and its named locks with a time-to-live.
// Both are global to the store: the queue's namespace plays no part.
#include <map>

#include "core/storage/dispatch/coordination.hpp"
#include "python/bind/gil.hpp"
#include "python/py_queue/dict_builder.hpp"
#include "python/py_queue/method_groups.hpp"

namespace drovek::python {

namespace {

std::optional<std::string> get_setting(const PyQueue& queue, std::string key) {
  return bind::unwrap_without_gil([&] { return storage_get_setting(queue.backend, key); });
}

void set_setting(const PyQueue& queue, std::string key, std::string value) {
  bind::unwrap_without_gil([&] { return storage_set_setting(queue.backend, key, value); });
}

bool set_setting_if(const PyQueue& queue, std::string key, std::optional<std::string> expected, std::string value) {
  return bind::unwrap_without_gil([&] { return storage_set_setting_if(queue.backend, key, expected, value); });
}

bool delete_setting(const PyQueue& queue, std::string key) {
  return bind::unwrap_without_gil([&] { return storage_delete_setting(queue.backend, key); });
}

bind::Ref list_settings(const PyQueue& queue) {
  const std::map<std::string, std::string> settings =
      bind::unwrap_without_gil([&] { return storage_list_settings(queue.backend); });
  DictBuilder dict;
  for (const auto& [key, value] : settings) dict.set(key.c_str(), value);
  return dict.take();
}

// Checked before storage: a lock that expires as it is taken would be free
// to the next caller at once.
void check_ttl(std::int64_t ttl_ms) {
  if (ttl_ms <= 0) bind::raise_value_error("ttl_ms must be positive");
}

bool acquire_lock(const PyQueue& queue, std::string lock_name, std::string owner_id, std::int64_t ttl_ms) {
  check_ttl(ttl_ms);
  return bind::unwrap_without_gil([&] { return storage_acquire_lock(queue.backend, lock_name, owner_id, ttl_ms); });
}

bool extend_lock(const PyQueue& queue, std::string lock_name, std::string owner_id, std::int64_t ttl_ms) {
  check_ttl(ttl_ms);
  return bind::unwrap_without_gil([&] { return storage_extend_lock(queue.backend, lock_name, owner_id, ttl_ms); });
}

bool release_lock(const PyQueue& queue, std::string lock_name, std::string owner_id) {
  return bind::unwrap_without_gil([&] { return storage_release_lock(queue.backend, lock_name, owner_id); });
}

bind::Ref get_lock_info(const PyQueue& queue, std::string lock_name) {
  const std::optional<LockInfo> lock =
      bind::unwrap_without_gil([&] { return storage_get_lock_info(queue.backend, lock_name); });
  if (!lock) return bind::Ref::borrow(Py_None);
  return DictBuilder()
      .set("lock_name", lock->lock_name)
      .set("owner_id", lock->owner_id)
      .set("acquired_at", lock->acquired_at)
      .set("expires_at", lock->expires_at)
      .take();
}

}  // namespace

void add_settings_lock_methods(QueueClass& queue_class) {
  queue_class
      .method<&get_setting>("get_setting($self, key)\n--\n\nGet a single dashboard setting value, or ``None`` if unset.")
      .method<&set_setting>("set_setting($self, key, value)\n--\n\nSet a dashboard setting (insert or update).")
      .method<&set_setting_if>(
          "set_setting_if($self, key, expected, value)\n--\n\n"
          "Set a dashboard setting only if it still holds ``expected``, where\n"
          "``None`` means the key must be unset. Returns ``False`` when another\n"
          "writer got there first, so a read-modify-write caller can re-read and\n"
          "retry instead of overwriting the edit it never saw.")
      .method<&delete_setting>(
          "delete_setting($self, key)\n--\n\nDelete a dashboard setting. Returns ``True`` if the key existed.")
      .method<&list_settings>("list_settings($self)\n--\n\nReturn all dashboard settings as a ``{key: value}`` dict.")
      .method<&acquire_lock>(
          "acquire_lock($self, lock_name, owner_id, ttl_ms=30000)\n--\n\n"
          "Acquire a distributed lock. Returns True if acquired.")
      .method<&release_lock>(
          "release_lock($self, lock_name, owner_id)\n--\n\nRelease a distributed lock. Returns True if released.")
      .method<&extend_lock>(
          "extend_lock($self, lock_name, owner_id, ttl_ms=30000)\n--\n\nExtend a lock's TTL. Returns True if extended.")
      .method<&get_lock_info>("get_lock_info($self, lock_name)\n--\n\nGet info about a lock. Returns dict or None.");
}

}  // namespace drovek::python
