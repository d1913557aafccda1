// The JSON conventions of the system.
//
// Writing: records become objects with their keys in field order (Json keeps
// insertion order); ObjectWriter leaves out keys marked omit-when-empty.
// EncodeCompact gives API answers (one line and a newline), EncodeIndented
// gives files (two-space indent and a newline). Both write "<", ">" and "&"
// inside strings as \u003c, \u003e and \u0026, and replace invalid UTF-8.
//
// Reading: ObjectReader fills a record from an object, matching keys without
// regard to letter case, ignoring unknown keys, leaving a field untouched for
// null, and reporting a value of the wrong JSON type as a decoding error.
//
// A record type R takes part by declaring, in its own namespace,
//   Json ToJson(const R&);
//   Result<void> FromJson(const Json&, R&);
// and defining both from one RecordFields list, so that each key, its place
// and its omission rule are written once for both directions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/time.h"

namespace zavik {

using Json = nlohmann::ordered_json;

std::string EncodeCompact(const Json& value);
std::string EncodeIndented(const Json& value);

// How deep objects and arrays may nest in what is parsed. Deeper input is
// refused before it is parsed, so every value the system holds can be
// encoded, copied and compared without running out of stack.
inline constexpr int kMaxJsonDepth = 512;

// Parses a whole document (a file): nothing but white space may follow the
// value. Empty input fails with "unexpected end of JSON input"; nesting
// beyond maxDepth fails with "json: nesting deeper than N levels".
Result<Json> ParseJson(std::string_view text, int maxDepth = kMaxJsonDepth);

// Parses the first value of a request body and ignores what follows it.
// `complete` tells whether text holds the whole body. Errors: "EOF" for a
// body with no value at all, "unexpected EOF" for a value cut short; when the
// value is cut short and the body is not complete, the caller's limit was
// reached and the error is "http: request body too large". Nesting is
// bounded as for ParseJson.
Result<Json> ParseFirstValue(std::string_view text, bool complete,
                             int maxDepth = kMaxJsonDepth);

// JSON type name for messages: "string", "number", "object", ...
std::string_view JsonTypeName(const Json& v);

// ---- Decoding of single values -------------------------------------------
// Each fails with "json: cannot unmarshal T into field F of type X".

Result<void> DecodeValue(const Json& v, std::string& out, std::string_view field);
Result<void> DecodeValue(const Json& v, bool& out, std::string_view field);
Result<void> DecodeValue(const Json& v, int64_t& out, std::string_view field);
Result<void> DecodeValue(const Json& v, int& out, std::string_view field);
Result<void> DecodeValue(const Json& v, uint64_t& out, std::string_view field);
Result<void> DecodeValue(const Json& v, double& out, std::string_view field);
Result<void> DecodeValue(const Json& v, Time& out, std::string_view field);
Result<void> DecodeValue(const Json& v, OffsetTime& out, std::string_view field);
Result<void> DecodeValue(const Json& v, Json& out, std::string_view field);

// Records: found through their FromJson.
template <class T>
  requires requires(const Json& j, T& t) { FromJson(j, t); }
Result<void> DecodeValue(const Json& v, T& out, std::string_view field) {
  if (v.is_null()) return {};
  return FromJson(v, out);
}

template <class T>
Result<void> DecodeValue(const Json& v, std::vector<T>& out, std::string_view field);
template <class T>
Result<void> DecodeValue(const Json& v, std::optional<T>& out, std::string_view field);
template <class T>
Result<void> DecodeValue(const Json& v, std::map<std::string, T>& out, std::string_view field);

Unexpected TypeError(const Json& v, std::string_view field, std::string_view want);

template <class T>
Result<void> DecodeValue(const Json& v, std::vector<T>& out, std::string_view field) {
  if (v.is_null()) return {};
  if (!v.is_array()) return TypeError(v, field, "list");
  std::vector<T> items;
  items.reserve(v.size());
  for (const auto& item : v) {
    T value{};
    if (auto r = DecodeValue(item, value, field); !r) return r;
    items.push_back(std::move(value));
  }
  out = std::move(items);
  return {};
}

// An optional value: null leaves it absent.
template <class T>
Result<void> DecodeValue(const Json& v, std::optional<T>& out, std::string_view field) {
  if (v.is_null()) return {};
  T value{};
  if (auto r = DecodeValue(v, value, field); !r) return r;
  out = std::move(value);
  return {};
}

template <class T>
Result<void> DecodeValue(const Json& v, std::map<std::string, T>& out, std::string_view field) {
  if (v.is_null()) return {};
  if (!v.is_object()) return TypeError(v, field, "object");
  for (const auto& [key, item] : v.items()) {
    T value{};
    if (auto r = DecodeValue(item, value, field); !r) return r;
    out[key] = std::move(value);
  }
  return {};
}

// Reads the fields of one record from an object. A null value leaves the
// record as it is; a value that is not an object is an error. The first
// error wins and is returned by Done.
class ObjectReader {
 public:
  ObjectReader(const Json& value, std::string_view record);

  template <class T>
  ObjectReader& Read(std::string_view key, T& out) {
    if (!error_) {
      for (const Json* v : Matches(key)) {
        if (auto r = DecodeValue(*v, out, FieldName(key)); !r) {
          error_ = r.error();
          break;
        }
      }
    }
    return *this;
  }

  Result<void> Done() const;

  // Whether some value under key, matched as Read matches it, is not null.
  bool HasValue(std::string_view key) const;

 private:
  // Every value whose key equals key without regard to case, in document
  // order, so the last one wins.
  std::vector<const Json*> Matches(std::string_view key) const;
  std::string FieldName(std::string_view key) const;

  const Json& value_;
  std::string record_;
  std::optional<Error> error_;
};

// Decodes a whole record from text: ParseJson, then FromJson.
template <class T>
Result<void> DecodeRecord(std::string_view text, T& out) {
  auto doc = ParseJson(text);
  if (!doc) return Unexpected(doc.error());
  return DecodeValue(*doc, out, "");
}

// ---- Encoding -------------------------------------------------------------

inline Json EncodeValue(const std::string& v) { return v; }
inline Json EncodeValue(const char* v) { return std::string(v); }
inline Json EncodeValue(bool v) { return v; }
inline Json EncodeValue(int v) { return v; }
inline Json EncodeValue(int64_t v) { return v; }
inline Json EncodeValue(uint64_t v) { return v; }
// Whole numbers are written without a fraction ("2", not "2.0").
Json EncodeValue(double v);
inline Json EncodeValue(Time v) { return FormatRFC3339Nano(v); }
inline Json EncodeValue(const OffsetTime& v) { return FormatRFC3339Nano(v); }
inline Json EncodeValue(const Json& v) { return v; }

template <class T>
  requires requires(const T& t) { ToJson(t); }
Json EncodeValue(const T& v) {
  return ToJson(v);
}

// A list is written as [] even when empty.
template <class T>
Json EncodeValue(const std::vector<T>& v) {
  Json out = Json::array();
  for (const auto& item : v) out.push_back(EncodeValue(item));
  return out;
}

// An absent value (an absent list too) is written as null.
template <class T>
Json EncodeValue(const std::optional<T>& v) {
  if (!v) return nullptr;
  return EncodeValue(*v);
}

template <class T>
Json EncodeValue(const std::map<std::string, T>& v) {
  Json out = Json::object();
  for (const auto& [key, item] : v) out[key] = EncodeValue(item);
  return out;
}

template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else if constexpr (requires { v.has_value(); }) {
    return !v.has_value() || IsEmptyValue(*v);
  } else if constexpr (std::is_same_v<T, Time> || std::is_same_v<T, OffsetTime>) {
    return IsZero(v);
  } else {
    return v == T{};
  }
}

// Builds an object in the order keys are added.
class ObjectWriter {
 public:
  template <class T>
  ObjectWriter& Add(std::string_view key, const T& v) {
    out_[std::string(key)] = EncodeValue(v);
    return *this;
  }
  // Leaves the key out when the value is empty: "", 0, false, an empty or
  // absent list, the zero time.
  template <class T>
  ObjectWriter& AddOmitEmpty(std::string_view key, const T& v) {
    if (!IsEmptyValue(v)) Add(key, v);
    return *this;
  }
  // Writes the key exactly when the optional holds a value, even a zero one.
  template <class T>
  ObjectWriter& AddIfSet(std::string_view key, const std::optional<T>& v) {
    if (v) Add(key, *v);
    return *this;
  }
  Json Take() { return std::move(out_); }

 private:
  Json out_ = Json::object();
};

// ---- Field lists ------------------------------------------------------------

// How a field is written, and what reading asks of it. Each rule is its own
// type, so a rule that does not fit its member fails to compile.
namespace field_rule {
struct Always {};      // always written
struct OmitEmpty {};   // left out when empty, as ObjectWriter::AddOmitEmpty
struct IfSet {};       // an optional, written exactly when it holds a value
struct NullIfEmpty {}; // an empty list written as null instead of []
struct Required {};    // always written; reading fails without a non-null value
}  // namespace field_rule

struct FieldRule {
  static constexpr field_rule::Always kAlways{};
  static constexpr field_rule::OmitEmpty kOmitEmpty{};
  static constexpr field_rule::IfSet kIfSet{};
  static constexpr field_rule::NullIfEmpty kNullIfEmpty{};
  static constexpr field_rule::Required kRequired{};
};

// One key of a record: its name, the member it holds and its rule.
template <class R, class T, class Rule = field_rule::Always>
struct Field {
  using Record = R;
  std::string_view key;
  T R::*member;
  Rule rule{};
};

namespace internal {
// Called only for a malformed field list; inside a constant expression the
// call itself is the compile error.
[[noreturn]] void InvalidFieldList(const char* why);

constexpr bool SameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Of the record types, the one derived from (or equal to) all others.
template <class R, class... Rest>
struct MostDerived {
  using type = R;
};
template <class A, class B, class... Rest>
struct MostDerived<A, B, Rest...>
    : MostDerived<std::conditional_t<std::is_base_of_v<A, B>, B, A>, Rest...> {};
}  // namespace internal

// The keys of record R in order, driving both ToJson and FromJson:
//
//   constexpr RecordFields kFileFields{
//       "File",
//       Field{"name", &File::Name},
//       Field{"modified_at", &File::ModTime, FieldRule::kOmitEmpty},
//   };
//   Json ToJson(const File& f) { return kFileFields.Encode(f); }
//   Result<void> FromJson(const Json& j, File& f) { return kFileFields.Decode(j, f); }
//
// Fields may name members of R's base classes. Encode writes the keys in
// list order under their rules. Decode reads them in list order as
// ObjectReader does, the record's name prefixing field names in errors;
// after every key is read it fails with `no "key" value` for the first
// required key that had no non-null value. A list declared constexpr that
// names a key twice, in any letter case, does not compile.
template <class R, class... F>
class RecordFields {
 public:
  static_assert((std::is_base_of_v<typename F::Record, R> && ...),
                "every field belongs to the record or a base of it");

  constexpr RecordFields(std::string_view record, F... fields)
      : record_(record), fields_(fields...) {
    const std::string_view keys[] = {fields.key...};
    for (size_t i = 0; i < sizeof...(F); ++i) {
      for (size_t k = i + 1; k < sizeof...(F); ++k) {
        if (internal::SameKey(keys[i], keys[k])) internal::InvalidFieldList("a key appears twice");
      }
    }
  }

  Json Encode(const R& r) const {
    ObjectWriter out;
    std::apply([&](const auto&... f) { (write(out, f, r.*f.member), ...); }, fields_);
    return out.Take();
  }

  Result<void> Decode(const Json& j, R& r) const {
    ObjectReader in(j, record_);
    std::apply([&](const auto&... f) { (in.Read(f.key, r.*f.member), ...); }, fields_);
    if (auto done = in.Done(); !done) return done;
    std::string_view missing;
    auto check = [&](const auto& f) {
      if constexpr (std::is_same_v<std::remove_cvref_t<decltype(f.rule)>, field_rule::Required>) {
        if (missing.empty() && !in.HasValue(f.key)) missing = f.key;
      }
    };
    std::apply([&](const auto&... f) { (check(f), ...); }, fields_);
    if (!missing.empty()) return Fail("no \"{}\" value", missing);
    return {};
  }

 private:
  template <class G, class V>
  static void write(ObjectWriter& out, const G& f, const V& v) {
    using Rule = std::remove_cvref_t<decltype(f.rule)>;
    if constexpr (std::is_same_v<Rule, field_rule::OmitEmpty>) {
      out.AddOmitEmpty(f.key, v);
    } else if constexpr (std::is_same_v<Rule, field_rule::IfSet>) {
      out.AddIfSet(f.key, v);
    } else if constexpr (std::is_same_v<Rule, field_rule::NullIfEmpty>) {
      if (v.empty()) {
        out.Add(f.key, Json(nullptr));
      } else {
        out.Add(f.key, v);
      }
    } else {
      out.Add(f.key, v);
    }
  }

  std::string_view record_;
  std::tuple<F...> fields_;
};

template <class... F>
RecordFields(std::string_view, F...)
    -> RecordFields<typename internal::MostDerived<typename F::Record...>::type, F...>;

}  // namespace zavik
