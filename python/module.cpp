// The `_drovek` extension module: multi-phase initialisation whose execution
// step registers the module's functions, constant and classes.
#include "python/bind/python.hpp"

#include <array>
#include <string_view>

#include "core/util/forked_thread_end.hpp"
#include "python/bind/errors.hpp"
#include "python/bind/interpreter_end.hpp"
#include "python/bind/ref.hpp"
#include "python/declared_classes.hpp"
#include "python/log_bridge.hpp"
#include "python/log_test_hook.hpp"
#include "python/our_python_threads.hpp"
#include "python/py_job.hpp"
#include "python/py_queue/pool_test_hook.hpp"
#include "python/py_queue/py_queue_type.hpp"
#include "python/py_result_sender.hpp"
#include "python/py_workflow_builder.hpp"
#include "python/py_workflow_handle.hpp"
#include "python/py_workflow_run.hpp"
#include "python/py_workflow_run_node.hpp"
#include "python/py_workflow_run_status.hpp"
#include "python/thread_test_hook.hpp"

namespace drovek::python {

namespace {

// The protocol version of the executor wire protocol.
constexpr long kWorkerProtocolVersion = 1;

// Setting-key prefixes that a generic settings view must hide.
constexpr std::array<std::string_view, 7> kReservedSettingPrefixes = {
    "auth:", "contract:", "middleware:disabled:", "retention:", "drovek.webhooks", "webhook:", "webhooks:",
};

PyObject* init_core_logging(PyObject*, PyObject*) {
  return bind::guarded([] {
    // Calling this again is harmless: the installation returns early once a bridge is in place.
    install_log_bridge();
    Py_RETURN_NONE;
  });
}

PyObject* reserved_setting_prefixes(PyObject*, PyObject*) {
  return bind::guarded([] {
    // Each call builds a new list, so a caller that changes its copy does not affect the next one.
    bind::Ref list = bind::check(PyList_New(static_cast<Py_ssize_t>(kReservedSettingPrefixes.size())));
    for (std::size_t i = 0; i < kReservedSettingPrefixes.size(); ++i) {
      std::string_view prefix = kReservedSettingPrefixes[i];
      // PyList_SET_ITEM takes over the reference, hence the release(). If a later string cannot be
      // made, the list is dropped half filled, which Python allows: the slots not yet reached are
      // still null.
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                      bind::check(PyUnicode_FromStringAndSize(prefix.data(), static_cast<Py_ssize_t>(prefix.size())))
                          .release());
    }
    return list.release();
  });
}

PyMethodDef g_init_core_logging = {
    "_init_core_logging", &init_core_logging, METH_NOARGS,
    "_init_core_logging()\n--\n\n"
    "Activate the bridge that forwards the core's log records to Python's logging\n"
    "module. Called explicitly from `drovek.log_config.configure()` rather than at\n"
    "import, so that an import running while a connection pool holds up the\n"
    "interpreter lock on retries can never reach the bridge's flushing."};

PyMethodDef g_reserved_setting_prefixes = {
    "reserved_setting_prefixes", &reserved_setting_prefixes, METH_NOARGS,
    "reserved_setting_prefixes()\n--\n\n"
    "Settings-key prefixes the dashboard's generic KV surface must hide. Sourced\n"
    "from the core so every shell hides the same keys."};

// Every attribute goes through here so that `__all__` lists exactly what was
// registered, in registration order.
void add_attribute(PyObject* module, const char* name, bind::Ref value) {
  // The first registration finds no `__all__`, clears the resulting error and stores an empty list
  // on the module; later ones fetch that same list and append to it in place. After the first
  // three calls in exec_module it reads _init_core_logging, reserved_setting_prefixes,
  // WORKER_PROTOCOL_VERSION. A name registered twice would be listed twice.
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  bind::Ref names;
  if (all == nullptr) {
    PyErr_Clear();
    names = bind::check(PyList_New(0));
    bind::check_status(PyObject_SetAttrString(module, "__all__", names.get()));
  } else {
    // PyObject_GetAttrString returned a new reference, so it is taken over rather than counted
    // again.
    names = bind::Ref::steal(all);
  }
  bind::Ref text = bind::check(PyUnicode_FromString(name));
  bind::check_status(PyList_Append(names.get(), text.get()));
  bind::check_status(PyObject_SetAttrString(module, name, value.get()));
}

void add_function(PyObject* module, PyMethodDef* definition) {
  bind::Ref module_name = bind::check(PyModule_GetNameObject(module));
  // The third argument becomes the function's `__module__`. No self object is bound, so the C
  // functions receive null as their first argument. The definition must outlive the function
  // object, which points into it.
  add_attribute(module, definition->ml_name, bind::check(PyCFunction_NewEx(definition, nullptr, module_name.get())));
}

// A class with a bare type name has no `__module__` of its own, which help()
// and inspect read: it is the module that registers it.
void add_class(PyObject* module, const char* name, PyTypeObject* type) {
  // This is the name the import system gave the module, so inside a package it is the full dotted
  // path and not just the "_drovek" of the definition below.
  bind::Ref module_name = bind::check(PyModule_GetNameObject(module));
  // Setting an attribute on a type works only while the type is mutable; Python refuses it for
  // static built-in types.
  bind::check_status(PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), "__module__", module_name.get()));
  // The workflow accessors keep their pointer in a static and return it again later, so its
  // reference is not ours to give away.
  add_attribute(module, name, bind::Ref::borrow(reinterpret_cast<PyObject*>(type)));
}

// Runs once the import system has created the module object, and reports success as 0 or failure
// as -1 with a Python error set. The guarded body has to return an object, so None stands for
// success and is dropped at the end.
int exec_module(PyObject* module) {
  PyObject* done = bind::guarded([module]() -> PyObject* {
    if (!PyModule_Check(module)) bind::raise_type_error("expected a module object");
    // A null type means its creation has already set a Python error; the throw passes that error
    // on unchanged.
    if (bind::internal_error_type() == nullptr) throw bind::PythonErrorSet{};
    bind::watch_interpreter_end();
    util::end_forked_threads_as_programs_do();
    add_function(module, &g_init_core_logging);
    add_function(module, &g_reserved_setting_prefixes);
    add_attribute(module, "WORKER_PROTOCOL_VERSION", bind::check(PyLong_FromLong(kWorkerProtocolVersion)));
    // The order of these calls is the order of `__all__`: two functions, one constant and eleven
    // classes make fourteen names.
    add_class(module, "PyQueue", py_queue_type());
    add_class(module, "PyJob", py_job_type());
    add_class(module, "PyTaskConfig", py_task_config_type());
    add_class(module, "Executor", executor_type());
    add_class(module, "PyResultSender", py_result_sender_type());
    add_class(module, "PyJobPermit", py_job_permit_type());
    add_class(module, "PyWorkflowBuilder", py_workflow_builder_type());
    add_class(module, "PyWorkflowHandle", py_workflow_handle_type());
    add_class(module, "PyWorkflowRunStatus", py_workflow_run_status_type());
    add_class(module, "PyWorkflowRun", py_workflow_run_type());
    add_class(module, "PyWorkflowRunNode", py_workflow_run_node_type());
    // Sets its function on the module directly, without add_attribute, so the name stays out of
    // `__all__`.
    add_log_test_hook(module);
    add_pool_test_hook(module);
    add_result_sender_test_hook(module);
    add_our_thread_functions(module);
    add_thread_test_hook(module);
    Py_RETURN_NONE;
  });
  // The error set inside the body is left in place, and the import raises it.
  if (done == nullptr) return -1;
  Py_DECREF(done);
  return 0;
}

// The import system walks this array up to the zero entry, which must stay last.
PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
#ifdef Py_mod_gil
    // Interpreters that can run without the GIL must keep it for us.
    {Py_mod_gil, Py_MOD_GIL_USED},
#endif
    {0, nullptr},
};

// The method table is null because add_function registers the functions, which keeps `__all__` in
// step. The size of 0 says that the module object carries no state of its own; multi-phase
// initialisation rejects a negative size.
PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT,
    "_drovek",
    "",
    0,
    nullptr,
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace drovek::python

// Only hands over the definition; the import system then creates the module and runs the slots.
// The symbol must be "PyInit_" followed by the module name, hence the two underscores.
PyMODINIT_FUNC PyInit__drovek() { return PyModuleDef_Init(&drovek::python::g_module); }
