/*
 * Starts one interpreter for the whole test program, runs the tests with its lock released, and
 * then finalises it. The helpers print a pending Python error themselves, so callers see only a
 * null or false result.
 */
#include "embedded_python.hpp"

#include <gtest/gtest.h>

#include <cstdio>

extern "C" PyObject* PyInit_tarvo();

namespace tarvo::testing {

PyObject* new_namespace() {
  PyObject* globals = PyDict_New();
  if (globals == nullptr ||
      PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins()) < 0) {
    PyErr_Print();
    Py_XDECREF(globals);
    return nullptr;
  }
  return globals;
}

bool run_python(const char* code, PyObject* globals) {
  // One dict serves as globals and locals, so functions defined by the code can find its top-level
  // names.
  PyObject* result = PyRun_String(code, Py_file_input, globals, globals);
  if (result == nullptr) {
    PyErr_Print();
    return false;
  }
  Py_DECREF(result);
  return true;
}

bool enter_module() {
  PyObject* module = PyImport_ImportModule("tarvo");
  // A failed import skips the call and leaves its error pending for the shared check below.
  PyObject* vell = module != nullptr ? PyObject_CallMethod(module, "Vell", nullptr) : nullptr;
  Py_XDECREF(module);
  if (vell == nullptr) {
    PyErr_Print();
    return false;
  }
  Py_DECREF(vell);
  return true;
}

}  // namespace tarvo::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Must precede initialisation, which reads the table of built-in modules.
  if (PyImport_AppendInittab("tarvo", &PyInit_tarvo) < 0) {
    std::fputs("could not add tarvo to the built-in modules\n", stderr);
    return 1;
  }
  // Isolated: neither the environment nor the user's site directory changes
  // what the embedded interpreter sees.
  PyConfig config;
  PyConfig_InitIsolatedConfig(&config);
  PyStatus status = PyConfig_SetBytesString(&config, &config.home, TARVO_PYTHON_HOME);
  if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
  // Cleared on success and failure alike, before the exit call that never returns.
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) Py_ExitStatusException(status);

  PyThreadState* main_thread = PyEval_SaveThread();
  const int result = RUN_ALL_TESTS();
  PyEval_RestoreThread(main_thread);
  // A failed finalisation replaces the test result, even a passing 0.
  if (Py_FinalizeEx() < 0) return 120;
  return result;
}
