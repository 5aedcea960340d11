// The function objects that one holder alone keeps alive.
//
// Values and statement nodes are shared and counted: one function object may
// be reachable from a store's bindings, from several vectors, from the trees
// of several statements and from evaluations under way. A host whose garbage
// collector must be shown each reference it holds exactly as often as it is
// held (shown once too often, the collector frees what is still in use) can
// only credit a function to a store or a tree when everything in between is
// that holder's alone. These walks find exactly those functions.
//
// A value (a statement node) is the holder's own when every reference to it
// comes from the holder's bindings (its root) or from values (nodes) that are
// the holder's own; its count must equal the references found. Values and
// trees are acyclic, so this settles in one walk: the reachable values are
// gathered with the references each receives from the roots and from the
// others, and a value whose count is higher, with everything below it, is not
// the holder's own. Each function object of a value (a Fn node) the holder
// owns is visited once. What is shared with anything else (a vector another
// store or an evaluation under way holds, a Fn node in the trees of two
// statements) is never visited: a cycle through it is never collected, but
// nothing in use is freed. Expression literals are not searched.
//
// Counts are read while the walk runs: the holder must not change meanwhile,
// and other threads may only drop references (so a later walk can only find
// more of the holder's own, never less).
#pragma once

#include "vell/function.hpp"
#include "vell/store.hpp"
#include "vell/syntax.hpp"

namespace vell {

// Called for each function object found; a nonzero result ends the walk and
// is returned.
using FunctionVisit = int (*)(const VellFunction& function, void* context);

// The functions of the values bound in `store` that the store alone holds.
// Running out of memory for the walk's bookkeeping throws std::bad_alloc.
int visit_owned_functions(const Store& store, FunctionVisit visit, void* context);

// The functions of the Fn statements in the tree that `root`, counted as one
// reference, alone holds.
int visit_owned_functions(const StatementRef& root, FunctionVisit visit, void* context);

}  // namespace vell
