#pragma once
// Enumerations that carry fields ("kinds"): a struct holding a `std::variant`
// named `value`, whose alternative order is the wire index, and a
// `kind_names` array in the same order. Each alternative is a QUORVEL_RECORD.
// On the wire: the variant index, then the alternative's fields.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "encoding/compact.hpp"

namespace quorvel {

template <class T>
concept CompactKinds = requires(const T& v) {
  T::kind_names;
  v.value.index();
};

template <CompactKinds Kinds>
void encode_kinds(Writer& w, const Kinds& kinds) {
  w.variant(static_cast<std::uint32_t>(kinds.value.index()));
  std::visit([&w](const auto& alternative) { w.put(alternative); }, kinds.value);
}

template <CompactKinds Kinds>
void decode_kinds(Reader& r, Kinds& kinds) {
  using Variant = decltype(kinds.value);
  constexpr std::size_t size = std::variant_size_v<Variant>;
  const std::uint32_t index = r.variant(size);
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    // The fields are read before the variant is touched, so a failure leaves
    // nothing half-built.
    ((index == I ? (void)kinds.value.template emplace<I>(r.template read<std::variant_alternative_t<I, Variant>>())
                 : void()),
     ...);
  }(std::make_index_sequence<size>{});
}

// "Name" for a kind without fields, "Name { ... }" when the alternative is
// named as the kind, else "Name(Record { ... })".
template <CompactKinds Kinds>
std::string debug_kinds(const Kinds& kinds) {
  const std::string_view name = Kinds::kind_names[kinds.value.index()];
  return std::visit(
      [name](const auto& alternative) {
        using Alternative = std::decay_t<decltype(alternative)>;
        if constexpr (std::tuple_size_v<decltype(alternative.compact_fields())> == 0) {
          return std::string(name);
        } else if (Alternative::compact_type_name() == name) {
          return debug_record(alternative);
        } else {
          return fmt::format("{}({})", name, debug_record(alternative));
        }
      },
      kinds.value);
}

}  // namespace quorvel
