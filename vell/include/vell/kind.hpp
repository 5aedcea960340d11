// Kinds by name.
//
// Every tagged union of the language (Value, Number, Identifier, Expr,
// Statement) names its alternatives with a `Kind` enum whose enumerators are
// in the variant's order, so code switches on names, not on positions. The
// enum's value is the variant's index, so a switch on a kind compiles to the
// very switch on the index; the static_asserts beside each type tie every
// enumerator to its alternative, so reordering a variant without its enum
// fails to compile instead of silently switching to the wrong case.
#pragma once

#include <cstddef>
#include <type_traits>
#include <variant>

namespace vell {

// Whether the alternative of `Variant` at the position of `K` is `T`.
template <class Variant, auto K, class T>
inline constexpr bool kind_names =
    std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(K), Variant>, T>;

// Whether `Last` is the variant's last alternative, so the enum names all.
template <class Variant, auto Last>
inline constexpr bool kind_is_last =
    static_cast<std::size_t>(Last) + 1 == std::variant_size_v<Variant>;

}  // namespace vell
