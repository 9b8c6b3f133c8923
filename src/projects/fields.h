// projects: a record's fields declared once, for the record decoder, the quick readers and the
// encoders.
#ifndef TERVAK_PROJECTS_FIELDS_H_
#define TERVAK_PROJECTS_FIELDS_H_

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/result.h"
#include "json/record.h"
#include "projects/jsontext.h"
#include "projects/numbers.h"

namespace tervak::projects::fields {

// A field's JSON name as a template argument.
template <size_t N>
struct Name {
  char text[N];
  constexpr Name(const char (&s)[N]) {  // NOLINT: implicit, as a literal is written
    for (size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  static constexpr size_t size = N - 1;
};

// Whether the normalized text writes a field that is absent or empty.
enum class Emit {
  kAlways,
  // Only when Writer<T>::Present says it holds something.
  kWhenPresent,
};

// What a document owes a field, for a product that checks it after
// decoding (Table::Mask).
enum class Need {
  kNothing,
  // Present and not null.
  kValue,
  // Absent, or present and not null.
  kNotNull,
};

// How a field of type T is read when json::DecodeInto does not read it as
// the document means it.
template <class T>
using Read = base::Status (*)(const json::Value&, const json::DecodeOptions&, const std::string&,
                              T*);

template <auto Member>
struct MemberOf;
template <class R, class T, T R::*M>
struct MemberOf<M> {
  using Record = R;
  using Type = T;
};

// One field: its name, its member, how it is written, what a document
// owes it and, when json::DecodeInto is not its reading, its own.
template <Name Key, auto Member, Emit E = Emit::kAlways, Need N = Need::kNothing,
          Read<typename MemberOf<Member>::Type> R = nullptr>
struct Field {
  using Record = typename MemberOf<Member>::Record;
  using Type = typename MemberOf<Member>::Type;
  static constexpr std::string_view name{Key.text, Key.size};
  static constexpr Emit emit = E;
  static constexpr Need need = N;
  static constexpr Read<Type> read = R;
  // `,"name":` in one piece: a record costs a few appends, not one a byte.
  static constexpr std::array<char, Key.size + 4> key = [] {
    std::array<char, Key.size + 4> k{};
    k[0] = ',';
    k[1] = '"';
    for (size_t i = 0; i < Key.size; ++i) k[2 + i] = Key.text[i];
    k[Key.size + 2] = '"';
    k[Key.size + 3] = ':';
    return k;
  }();
  static Type& Of(Record& r) { return r.*Member; }
  static const Type& Of(const Record& r) { return r.*Member; }
  // The destination, for json::DecodeObject.
  static json::FieldRef Ref(Record* r) {
    if constexpr (R == nullptr) {
      return json::FieldRef(name, &(r->*Member));
    } else {
      // Made for a type json::DecodeInto reads, then aimed at the member
      // and its own reading.
      json::FieldRef ref(name, static_cast<int64_t*>(nullptr));
      ref.target = &(r->*Member);
      ref.decode = [](const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                      void* target) { return R(v, o, path, static_cast<Type*>(target)); };
      return ref;
    }
  }
  // Whether `key` is exactly this field's name: a compare of known length,
  // written out without a call.
  static bool Names(std::string_view k) {
    return k.size() == Key.size && std::memcmp(k.data(), Key.text, Key.size) == 0;
  }
};

// The field table of a record type: specialized next to the record as
// `using type = Table<...>`.
template <class Record>
struct TableOf;

// How the normalized text writes a value of type T; a record type is
// written by its table.
template <class T>
struct Writer;

// The fields of one record, in the document's (and the normalized text's)
// order.
template <class... F>
struct Table {
  static constexpr size_t kSize = sizeof...(F);
  static_assert(kSize > 0 && kSize <= 32);
  using Record = typename std::tuple_element_t<0, std::tuple<F...>>::Record;
  template <size_t I>
  using At = std::tuple_element_t<I, std::tuple<F...>>;

  // The destinations, for json::DecodeObject.
  static std::array<json::FieldRef, kSize> Refs(Record* r) { return {F::Ref(r)...}; }

  // The place of the field named `name`; kSize when none is.
  static constexpr size_t Index(std::string_view name) {
    size_t i = 0;
    (void)((F::name == name || (++i, false)) || ...);
    return i;
  }

  // The fields a document owes `need`, a bit each at its place.
  static constexpr uint32_t Mask(Need need) {
    uint32_t mask = 0;
    uint32_t bit = 1;
    ((mask |= F::need == need ? bit : 0, bit <<= 1), ...);
    return mask;
  }

  // The place of the field a key names exactly, or -1.
  static int Find(std::string_view key) {
    return [&]<size_t... I>(std::index_sequence<I...>) {
      int found = -1;
      (void)((At<I>::Names(key) ? (found = static_cast<int>(I), true) : false) || ...);
      return found;
    }
    (std::index_sequence_for<F...>());
  }

  // fn(At<index>{}) for a place Find gave.
  template <class Fn>
  static bool Visit(int index, Fn&& fn) {
    return [&]<size_t... I>(std::index_sequence<I...>) {
      bool ok = false;
      (void)((index == static_cast<int>(I) ? (ok = fn(At<I>{}), true) : false) || ...);
      return ok;
    }
    (std::index_sequence_for<F...>());
  }

  // fn(At<I>{}, I) for every field.
  template <class Fn>
  static void ForEach(Fn&& fn) {
    [&]<size_t... I>(std::index_sequence<I...>) { (fn(At<I>{}, I), ...); }
    (std::index_sequence_for<F...>());
  }

  // The record as the normalized text writes it.
  static void Append(std::string& out, const Record& r) {
    AppendOpen<kSize>(out, r);
    out += '}';
  }

  // '{' and the fields before the last, then the last one's key: for a
  // writer that writes the last field's value itself.
  static void AppendHead(std::string& out, const Record& r) {
    constexpr size_t kLast = kSize - 1;
    const bool first = AppendOpen<kLast>(out, r);
    using Last = At<kLast>;
    static_assert(Last::emit == Emit::kAlways);
    out.append(Last::key.data() + (first ? 1 : 0), Last::key.size() - (first ? 1 : 0));
  }

 private:
  // '{' and the first `Count` fields; whether none was written.
  template <size_t Count>
  static bool AppendOpen(std::string& out, const Record& r) {
    out += '{';
    bool first = true;
    [&]<size_t... I>(std::index_sequence<I...>) { (AppendField<At<I>>(out, r, first), ...); }
    (std::make_index_sequence<Count>());
    return first;
  }

  template <class G>
  static void AppendField(std::string& out, const Record& r, bool& first) {
    using W = Writer<typename G::Type>;
    const auto& value = G::Of(r);
    if constexpr (G::emit == Emit::kWhenPresent) {
      if (!W::Present(value)) return;
    }
    out.append(G::key.data() + (first ? 1 : 0), G::key.size() - (first ? 1 : 0));
    first = false;
    W::Append(out, value);
  }
};

template <class T>
struct Writer {
  static void Append(std::string& out, const T& record) { TableOf<T>::type::Append(out, record); }
};

template <>
struct Writer<int64_t> {
  static void Append(std::string& out, int64_t v) { AppendInt(out, v); }
};

template <>
struct Writer<bool> {
  static void Append(std::string& out, bool b) {
    if (b) {
      out.append("true", 4);
    } else {
      out.append("false", 5);
    }
  }
};

template <>
struct Writer<std::string> {
  static void Append(std::string& out, std::string_view s) { AppendJSONText(out, s); }
};

template <>
struct Writer<std::string_view> {
  static void Append(std::string& out, std::string_view s) { AppendJSONText(out, s); }
};

// Absent is null, unless the field is left out then.
template <class T>
struct Writer<std::optional<T>> {
  static bool Present(const std::optional<T>& v) { return v.has_value(); }
  static void Append(std::string& out, const std::optional<T>& v) {
    if (!v) {
      out.append("null", 4);
    } else {
      Writer<T>::Append(out, *v);
    }
  }
};

template <class T>
struct Writer<std::vector<T>> {
  static void Append(std::string& out, const std::vector<T>& list) {
    out += '[';
    for (size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out += ',';
      Writer<T>::Append(out, list[i]);
    }
    out += ']';
  }
};

// A list of integers, each as AppendInt writes it, made in a buffer and
// appended a block at a time: a document has thousands.
template <>
struct Writer<std::vector<int64_t>> {
  static void Append(std::string& out, const std::vector<int64_t>& list) {
    char buf[256];
    size_t n = 0;
    buf[n++] = '[';
    for (size_t i = 0; i < list.size(); ++i) {
      // Room for a comma and the longest number.
      if (n > sizeof buf - 24) {
        out.append(buf, n);
        n = 0;
      }
      if (i > 0) buf[n++] = ',';
      const int64_t c = list[i];
      if (c >= 0 && c < 10) {
        buf[n++] = static_cast<char>('0' + c);
      } else if (c >= 10 && c < 100) {
        buf[n++] = static_cast<char>('0' + c / 10);
        buf[n++] = static_cast<char>('0' + c % 10);
      } else {
        n = static_cast<size_t>(std::to_chars(buf + n, buf + sizeof buf, c).ptr - buf);
      }
    }
    buf[n++] = ']';
    out.append(buf, n);
  }
};

}  // namespace tervak::projects::fields

#endif  // TERVAK_PROJECTS_FIELDS_H_
