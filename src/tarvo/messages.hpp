// The message texts of the module that are part of its interface.
//
// Callers, tests and the reference interpreter compare these texts exactly,
// so they are gathered here where they can be read, and changed, in one
// place. Texts built from pieces keep their fixed pieces here and their
// assembly beside the code that knows the pieces, except argument binding's,
// whose wording follows the interpreter's own and is assembled, counts and
// plurals and all, in argument_binding.cpp.
#pragma once

#include <Python.h>

namespace tarvo::messages {

// ---- Converting Python objects to values and identifiers ----

// The headers of the aggregated TypeError of a conversion that every variant
// refused; one line per variant follows.
inline constexpr const char* kValueHeader =
    "failed to extract enum PyValue ('Null | Boolean | String | I64 | F64 | Vector')";
inline constexpr const char* kIdentifierHeader = "failed to extract enum PyIdentifier ('U | S')";
// Described again for a variant refused without keeping its error.
inline constexpr const char* kObjectRefused = "TypeError: the object was refused";
// A numpy-like boolean type without nb_bool (a format for PyErr_Format).
inline constexpr const char* kNoBoolConversion =
    "object of type '%S' does not define a '__bool__' conversion";
// What the RecursionError of a sequence nested too deep names.
inline constexpr const char* kSequenceRecursion =
    " while converting a Python sequence to a Vell value";
// The list-argument rule for a str: a string is never read as a sequence of
// characters.
inline constexpr const char* kStrIsNotAList = "Can't extract `str` to `Vec`";

// The type-mismatch TypeError: "'<qualname>" + this + "<target>'".
inline constexpr const char* kCannotBeConverted = "' object cannot be converted to '";
// Before the message of an argument's TypeError: this + "<parameter>': ".
inline constexpr const char* kArgumentPrefix = "argument '";
// In place of str() of an error whose str() raised.
inline constexpr const char* kStrFailed = "<exception str() failed>";

// In place of a type's __qualname__ that cannot be read.
inline constexpr const char* kNoTypeName = "<failed to extract type name>";

// ---- Describing a Python error (type, repr and traceback) ----

inline constexpr const char* kUnrepresentableType = "<unrepresentable type>";
inline constexpr const char* kUnrepresentableException = "<unrepresentable exception>";
inline constexpr const char* kNoTraceback = " (no traceback)";
// "<unformattable " + repr() of the traceback, or "traceback", + ">".
inline constexpr const char* kUnformattableOpen = "<unformattable ";
inline constexpr const char* kTraceback = "traceback";
// The SystemError of an error fetched where none was pending.
inline constexpr const char* kNoErrorSet = "attempted to fetch exception but none was set";

// ---- Converting values to Python objects ----

inline constexpr const char* kFunctionNotConvertible =
    "Value::Function cannot be converted to a Python object";
// The fault message prefix for a conversion error that cannot be returned as
// one (a function nested in a vector, a function passed to a Python function).
inline constexpr const char* kUnexpectedError = "Expected a result that is not an error, got: ";

// ---- Calling Python functions from a program ----

inline constexpr const char* kCallFailed = "Failed while executing Python function with Vell: ";
inline constexpr const char* kResultFailed =
    "Failed to run the Python function while holding the interpreter lock";

// ---- Builders and methods ----

// The TypeErrors of an instance whose payload is empty.
inline constexpr const char* kNoMachine = "Vell object holds no interpreter";
inline constexpr const char* kNoExpr = "Expr object holds no expression";
inline constexpr const char* kNoStatement = "Statement object holds no statement";
inline constexpr const char* kBadOperator = "Expected one of: +, -, *, /";
// kNoConstructor + the class's __name__ (or kUnknownName).
inline constexpr const char* kNoConstructor = "No constructor defined for ";
inline constexpr const char* kUnknownName = "<unknown>";

// ---- FaultException ----

inline constexpr const char* kFaultDoc =
    "Raised when the Vell language core fails unrecoverably while it is called\n"
    "from Python.\n"
    "\n"
    "Like SystemExit, it derives from BaseException rather than Exception, so it\n"
    "typically propagates all the way up the stack and ends the interpreter.";
inline constexpr const char* kGenericFault = "A fault occurred in the language core";
inline constexpr const char* kUnreadableFault =
    "A fault was taken over from Python code, but its message could not be read";
// fault_runtime, the module a pickled fault finds its class in: its __doc__,
// and the AttributeError of its __getattr__ (a format for PyErr_Format).
inline constexpr const char* kFaultRuntimeDoc =
    "The home of tarvo's FaultException, under which a pickled fault finds its\n"
    "class again.";
inline constexpr const char* kNoModuleAttribute = "module '%s' has no attribute %R";
// Written to standard error before the Python traceback of a fault resumed.
inline constexpr const char* kResumedFault =
    "A fault of the language core is resumed after it was fetched from Python.\n"
    "Python stack trace below:\n";

// ---- The entry guard ----

inline constexpr const char* kFailedWithoutError = "a tarvo call failed without setting an error";
inline constexpr const char* kUnexpectedCppException = "tarvo: unexpected C++ exception";
// Written to standard error before the process ends for want of memory.
inline constexpr const char* kOutOfMemory = "tarvo: out of memory\n";

// ---- Importing ----

inline constexpr const char* kSubInterpreter =
    "tarvo runs only in the main interpreter, not in a sub-interpreter";
// A second initialisation in one process. Only the build for 3.8 says what it
// was built for.
inline constexpr const char* kInitialisedTwice =
    "tarvo may only be initialised once per interpreter process"
#if PY_VERSION_HEX < 0x03090000
    " (built for CPython 3.8 or older)"
#endif
    ;

}  // namespace tarvo::messages
