// projects: the json field tables with what a document owes each field, for the record decoder,
// the quick readers, the required-field watch and the normalized text's writers.
#ifndef TERVAK_PROJECTS_FIELDS_H_
#define TERVAK_PROJECTS_FIELDS_H_

#include <cstdint>

#include "json/fields.h"

namespace tervak::projects::fields {

using json::fields::Emit;
using json::fields::MemberOf;
using json::fields::Name;
using json::fields::Read;
using json::fields::TableOf;
using json::fields::Writer;

// What a document owes a field, for a product that checks it after
// decoding (Table::Mask).
enum class Need {
  kNothing,
  // Present and not null.
  kValue,
  // Absent, or present and not null.
  kNotNull,
};

// A json field that a document owes `N`.
template <Name Key, auto Member, Emit E = Emit::kAlways, Need N = Need::kNothing,
          Read<typename MemberOf<Member>::Type> R = nullptr>
struct Field : json::fields::Field<Key, Member, E, R> {
  static constexpr Need need = N;
};

// A json table of such fields, a bit each at its place.
template <class... F>
struct Table : json::fields::Table<F...> {
  static_assert(sizeof...(F) <= 32);

  // The fields a document owes `need`.
  static constexpr uint32_t Mask(Need need) {
    uint32_t mask = 0;
    uint32_t bit = 1;
    ((mask |= F::need == need ? bit : 0, bit <<= 1), ...);
    return mask;
  }
};

}  // namespace tervak::projects::fields

#endif  // TERVAK_PROJECTS_FIELDS_H_
