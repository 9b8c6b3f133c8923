// json: field tables: a record's fields declared once, in order, for the record decoder and for
// the writers of its compact text and of its tree.
//
// A package declares a record's table next to the code that reads and writes it:
//
//   template <>
//   struct json::fields::TableOf<Thing> {
//     using type = Table<Field<"name", &Thing::name>,
//                        Field<"note", &Thing::note, Emit::kWhenPresent>>;
//   };
//
// and builds its DecodeInto and ToJSON on Table::Decode and Table::ToValue. A field's
// member type is written by Writer<T>; a record type nested in another is decoded by the
// DecodeInto and written by the ToJSON that argument-dependent lookup finds for it, so a
// record's table need not be visible where the record is nested (both are then declared in
// the record's own namespace, not in an unnamed one, which that lookup does not search).
// The compact text writers take members of the types whose Writer has an Append: integers,
// bools, texts, optionals, lists and records with tables of such members.
#ifndef TERVAK_JSON_FIELDS_H_
#define TERVAK_JSON_FIELDS_H_

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "json/number_text.h"
#include "json/plain.h"
#include "json/record.h"
#include "json/value.h"
#include "json/writer.h"

namespace tervak::json::fields {

// A field's JSON name as a template argument: ASCII that the writer copies as it is.
template <size_t N>
struct Name {
  char text[N];
  constexpr Name(const char (&s)[N]) {  // NOLINT: implicit, as a literal is written
    for (size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  static constexpr size_t size = N - 1;
};

// Whether the writers write a field that is absent or empty.
enum class Emit {
  kAlways,
  // Only when Writer<T>::Present says it holds something: an optional that has a value, a
  // text, list or map that is not empty, a number that is not zero, a true bool.
  kWhenPresent,
};

// How a field of type T is read when DecodeInto does not read it as the record means it.
template <class T>
using Read = base::Status (*)(const Value&, const DecodeOptions&, const std::string&, T*);

// How a field of type T is written as a tree when its Writer does not write it as the record
// means it.
template <class T>
using Write = Value (*)(const T&);

template <auto Member>
struct MemberOf;
template <class R, class T, T R::*M>
struct MemberOf<M> {
  using Record = R;
  using Type = T;
};

// One field: its name, its member, when it is written and, where the type's own reading or
// writing is not the record's, its own.
template <Name Key, auto Member, Emit E = Emit::kAlways,
          Read<typename MemberOf<Member>::Type> R = nullptr,
          Write<typename MemberOf<Member>::Type> W = nullptr>
struct Field {
  using Record = typename MemberOf<Member>::Record;
  using Type = typename MemberOf<Member>::Type;
  static constexpr std::string_view name{Key.text, Key.size};
  static constexpr Emit emit = E;
  static constexpr Read<Type> read = R;
  static constexpr Write<Type> write = W;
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
  // The destination, for DecodeObject.
  static FieldRef Ref(Record* r) {
    if constexpr (R == nullptr) {
      return FieldRef(name, &(r->*Member));
    } else {
      // Made for a type DecodeInto reads, then aimed at the member and its own reading.
      FieldRef ref(name, static_cast<int64_t*>(nullptr));
      ref.target = &(r->*Member);
      ref.decode = [](const Value& v, const DecodeOptions& o, const std::string& path,
                      void* target) { return R(v, o, path, static_cast<Type*>(target)); };
      return ref;
    }
  }
  // Whether `k` is exactly this field's name: a compare of known length, written out without
  // a call.
  static bool Names(std::string_view k) {
    return k.size() == Key.size && std::memcmp(k.data(), Key.text, Key.size) == 0;
  }
};

// The field table of a record type: specialized for the record as `using type = Table<...>`
// where the record is read and written.
template <class Record>
struct TableOf;

// How a value of type T is written: Append writes its compact text, ToValue its tree, and
// Present tells whether an Emit::kWhenPresent field holds it. A record type is written as
// text by its table (TableOf) and as a tree by its ToJSON.
template <class T>
struct Writer;

// The fields of one record, in the order the writers write them.
template <class... F>
struct Table {
  static constexpr size_t kSize = sizeof...(F);
  static_assert(kSize > 0);
  using Record = typename std::tuple_element_t<0, std::tuple<F...>>::Record;
  template <size_t I>
  using At = std::tuple_element_t<I, std::tuple<F...>>;

  // The destinations, for DecodeObject, in the table's order.
  static std::array<FieldRef, kSize> Refs(Record* r) { return {F::Ref(r)...}; }

  // DecodeObject over the table: keys match without regard to case (an exact match wins), the
  // last duplicate wins, null leaves a field as it is, and undeclared keys fail when `o` is
  // strict. Errors as DecodeObject's.
  static base::Status Decode(const Value& v, const DecodeOptions& o, const std::string& path,
                             Record* out) {
    const std::array<FieldRef, kSize> refs = Refs(out);
    return DecodeObject(v, o, path, std::span<const FieldRef>(refs));
  }

  // The place of the field named `name`; kSize when none is.
  static constexpr size_t Index(std::string_view name) {
    size_t i = 0;
    (void)((F::name == name || (++i, false)) || ...);
    return i;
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

  // The record's compact text, as Write gives for ToValue's tree.
  static void Append(std::string& out, const Record& r) {
    AppendOpen<kSize>(out, r);
    out += '}';
  }

  // '{' and the fields before the last, then the last one's key: for a writer that writes the
  // last field's value itself.
  static void AppendHead(std::string& out, const Record& r) {
    constexpr size_t kLast = kSize - 1;
    const bool first = AppendOpen<kLast>(out, r);
    using Last = At<kLast>;
    static_assert(Last::emit == Emit::kAlways);
    out.append(Last::key.data() + (first ? 1 : 0), Last::key.size() - (first ? 1 : 0));
  }

  // AppendHead in the writer's indented layout, for a record that sits `level` levels deep:
  // '{', then each field before the last on a line of its own, then the last one's key and
  // ": ". The fields before the last are written on one line each, as scalars are.
  static void AppendIndentedHead(std::string& out, const Record& r, int level) {
    constexpr size_t kLast = kSize - 1;
    const size_t indent = 2 * static_cast<size_t>(level + 1);
    out += '{';
    bool first = true;
    [&]<size_t... I>(std::index_sequence<I...>) {
      (AppendIndentedField<At<I>>(out, r, indent, first), ...);
    }
    (std::make_index_sequence<kLast>());
    using Last = At<kLast>;
    static_assert(Last::emit == Emit::kAlways);
    AppendIndentedKey<Last>(out, indent, first);
  }

  // The record as an ordered object, its members in the table's order. From a record given up,
  // its members are moved into the tree, and the record is left with moved-from members.
  static Value ToValue(const Record& r) {
    Value v = Value::MakeOrderedObject();
    (AddMember<F>(v, r), ...);
    return v;
  }
  static Value ToValue(Record&& r) {
    Value v = Value::MakeOrderedObject();
    (AddMember<F>(v, std::move(r)), ...);
    return v;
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

  template <class G>
  static void AppendIndentedKey(std::string& out, size_t indent, bool& first) {
    out.append(first ? "\n" : ",\n");
    first = false;
    out.append(indent, ' ');
    out += '"';
    out.append(G::name);
    out.append("\": ");
  }

  template <class G>
  static void AppendIndentedField(std::string& out, const Record& r, size_t indent, bool& first) {
    using W = Writer<typename G::Type>;
    const auto& value = G::Of(r);
    if constexpr (G::emit == Emit::kWhenPresent) {
      if (!W::Present(value)) return;
    }
    AppendIndentedKey<G>(out, indent, first);
    W::Append(out, value);
  }

  template <class G, class R>
  static void AddMember(Value& v, R&& r) {
    using W = Writer<typename G::Type>;
    auto& value = G::Of(r);
    if constexpr (G::emit == Emit::kWhenPresent) {
      if (!W::Present(value)) return;
    }
    if constexpr (G::write != nullptr) {
      v.Append(G::name, G::write(value));
    } else if constexpr (std::is_const_v<std::remove_reference_t<decltype(value)>>) {
      v.Append(G::name, W::ToValue(value));
    } else {
      v.Append(G::name, W::ToValue(std::move(value)));
    }
  }
};

// The tree of any value a Writer writes.
template <class T>
Value ToValue(const T& v) {
  return Writer<T>::ToValue(v);
}
template <class T>
requires(!std::is_lvalue_reference_v<T>) Value ToValue(T&& v) {
  return Writer<std::remove_cv_t<T>>::ToValue(std::move(v));
}

// A record: its compact text by its table, its tree by the ToJSON that argument-dependent
// lookup finds for it (from a record given up, the one that takes it when there is one).
template <class T>
struct Writer {
  static void Append(std::string& out, const T& record) { TableOf<T>::type::Append(out, record); }
  static Value ToValue(const T& record) { return ToJSON(record); }
  static Value ToValue(T&& record) { return ToJSON(std::move(record)); }
};

// Integers as AppendInteger writes them.
template <>
struct Writer<int64_t> {
  static bool Present(int64_t v) { return v != 0; }
  static void Append(std::string& out, int64_t v) { AppendInteger(out, v); }
  static Value ToValue(int64_t v) { return Value::Int(v); }
};

template <>
struct Writer<int> {
  static bool Present(int v) { return v != 0; }
  static void Append(std::string& out, int v) { AppendInteger(out, v); }
  static Value ToValue(int v) { return Value::Int(v); }
};

// A computed double, as Value::Double writes it.
template <>
struct Writer<double> {
  static bool Present(double v) { return v != 0; }
  static Value ToValue(double v) { return Value::Double(v); }
};

template <>
struct Writer<bool> {
  static bool Present(bool b) { return b; }
  static void Append(std::string& out, bool b) {
    if (b) {
      out.append("true", 4);
    } else {
      out.append("false", 5);
    }
  }
  static Value ToValue(bool b) { return Value(b); }
};

// Texts as AppendQuoted writes them; one of plain printable ASCII without a character the
// writer escapes is copied whole.
inline void AppendText(std::string& out, std::string_view s) {
  if (SkipPlain(s, 0) != s.size()) {
    AppendQuoted(out, s);
    return;
  }
  out += '"';
  out.append(s);
  out += '"';
}

template <>
struct Writer<std::string> {
  static bool Present(const std::string& s) { return !s.empty(); }
  static void Append(std::string& out, std::string_view s) { AppendText(out, s); }
  static Value ToValue(const std::string& s) { return Value(s); }
  static Value ToValue(std::string&& s) { return Value(std::move(s)); }
};

template <>
struct Writer<std::string_view> {
  static bool Present(std::string_view s) { return !s.empty(); }
  static void Append(std::string& out, std::string_view s) { AppendText(out, s); }
  static Value ToValue(std::string_view s) { return Value(s); }
};

// A time as its RFC 3339 text (base::FormatRFC3339), which DecodeInto reads back.
template <>
struct Writer<base::TimePoint> {
  static Value ToValue(base::TimePoint t) { return Value(base::FormatRFC3339(t)); }
};

// A tree as it stands; from a record given up, moved.
template <>
struct Writer<Value> {
  static Value ToValue(const Value& v) { return v.Clone(); }
  static Value ToValue(Value&& v) { return std::move(v); }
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
  static Value ToValue(const std::optional<T>& v) {
    if (!v) return Value();
    return Writer<T>::ToValue(*v);
  }
  static Value ToValue(std::optional<T>&& v) {
    if (!v) return Value();
    return Writer<T>::ToValue(std::move(*v));
  }
};

template <class T>
struct Writer<std::vector<T>> {
  static bool Present(const std::vector<T>& list) { return !list.empty(); }
  static void Append(std::string& out, const std::vector<T>& list) {
    if constexpr (std::is_same_v<T, int64_t>) {
      AppendIntegers(out, list);
    } else {
      out += '[';
      for (size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out += ',';
        Writer<T>::Append(out, list[i]);
      }
      out += ']';
    }
  }
  static Value ToValue(const std::vector<T>& list) {
    std::vector<Value> items;
    items.reserve(list.size());
    for (const T& item : list) items.push_back(Writer<T>::ToValue(item));
    return Value::MakeArray(std::move(items));
  }
  static Value ToValue(std::vector<T>&& list) {
    std::vector<Value> items;
    items.reserve(list.size());
    for (T& item : list) items.push_back(Writer<T>::ToValue(std::move(item)));
    return Value::MakeArray(std::move(items));
  }

 private:
  // Each integer as AppendInteger writes it, made in a buffer and appended a block at a time:
  // a document has thousands.
  static void AppendIntegers(std::string& out, const std::vector<int64_t>& list) {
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

// A map as an object of its members in the map's order, which for texts is the byte order
// that Write gives a generic object.
template <class T>
struct Writer<std::map<std::string, T>> {
  static bool Present(const std::map<std::string, T>& m) { return !m.empty(); }
  static Value ToValue(const std::map<std::string, T>& m) {
    Value v = Value::MakeOrderedObject();
    for (const auto& [key, item] : m) v.Append(key, Writer<T>::ToValue(item));
    return v;
  }
};

// A list written by `Each` a value at a time, for a field's Write.
template <class T, Value (*Each)(const T&)>
Value ListOf(const std::vector<T>& list) {
  std::vector<Value> items;
  items.reserve(list.size());
  for (const T& item : list) items.push_back(Each(item));
  return Value::MakeArray(std::move(items));
}

}  // namespace tervak::json::fields

#endif  // TERVAK_JSON_FIELDS_H_
