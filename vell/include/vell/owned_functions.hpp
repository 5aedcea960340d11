// The function objects that a store alone keeps alive.
//
// Values are shared and counted: one function object may be reachable from a
// store's bindings, from several vectors and from evaluations under way. A host whose garbage
// collector must be shown each reference it holds exactly as often as it is
// held (shown once too often, the collector frees what is still in use) can
// only credit a function to a store when everything in between is that
// store's alone. This walk finds exactly those functions.
//
// A value is the store's own when every reference to it comes from the
// store's bindings or from values that are the store's own; its count must
// equal the references found. Values and
// trees are acyclic, so this settles in one walk: the reachable values are
// gathered with the references each receives from the roots and from the
// others, and a value whose count is higher, with everything below it, is not
// the store's own. Each function object of a value the store owns is visited
// once. What is shared with anything else (a vector another store, a syntax
// tree or an evaluation under way holds) is not visited: a cycle through it
// cannot be collected while that holder keeps it, but nothing in use is freed.
//
// Counts are read while the walk runs: the store must not change meanwhile,
// and other threads may only drop references (so a later walk can only find
// more of the store's own, never less).
#pragma once

#include "vell/function.hpp"
#include "vell/store.hpp"

namespace vell {

// Called for each function object found; a nonzero result ends the walk and
// is returned.
using FunctionVisit = int (*)(const VellFunction& function, void* context);

// The functions of the values bound in `store` that the store alone holds.
// Running out of memory for the walk's bookkeeping throws std::bad_alloc.
int visit_owned_functions(const Store& store, FunctionVisit visit, void* context);

}  // namespace vell
