// json_record: how a record author describes a struct for the JSON reader, next to the struct, by a
// `json_record` function that takes `For<T>`:
//
//   struct Body { std::string error; std::optional<std::uint64_t> retry_after; };
//   inline auto json_record(core::json::For<Body>) {
//     using namespace core::json;
//     return record("Body", member("error", &Body::error), member("retry_after", &Body::retry_after));
//   }
//
// `member` makes a std::optional member optional and every other member required; `defaulted` keeps the
// struct's own initial value when the member is absent, while null still fails. The array form needs every
// member (optional ones as null) unless the record is made with `ArrayForm::trailing_may_be_left_out`, where
// optional and defaulted members may be missing at the end of the array. Reading is json_read's.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace velmorix::core::json {

enum class Presence { required, optional, defaulted };
enum class ArrayForm { every_member, trailing_may_be_left_out };

template <class R, class T> struct Member {
  std::string_view name;
  T R::*field;
  Presence presence;
};

template <class T> struct For {};

namespace detail {
template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
template <class T> struct IsVector : std::false_type {};
template <class T, class A> struct IsVector<std::vector<T, A>> : std::true_type {};
template <class M> struct MemberOf;
template <class R, class T> struct MemberOf<Member<R, T>> {
  using Record = R;
  using Type = T;
};
} // namespace detail

// A member read into `field`: optional when it is a std::optional, else required.
template <class R, class T> constexpr Member<R, T> member(std::string_view name, T R::*field) {
  return {name, field, detail::IsOptional<T>::value ? Presence::optional : Presence::required};
}
// A member that may be absent and then keeps the struct's initial value; null fails.
template <class R, class T> constexpr Member<R, T> defaulted(std::string_view name, T R::*field) {
  static_assert(!detail::IsOptional<T>::value, "an optional member is absent or null already");
  return {name, field, Presence::defaulted};
}

// A record's description: its name in the failure texts, its array form and its members in order.
template <class R, class... M> struct Shape {
  static constexpr std::size_t size = sizeof...(M);
  std::string_view name;
  ArrayForm array_form;
  std::tuple<M...> members;
  std::array<std::string_view, size> names;
  std::array<Presence, size> presences;
};

template <class M, class... Ms> constexpr auto record(std::string_view name, ArrayForm form, M first, Ms... rest) {
  using R = typename detail::MemberOf<M>::Record;
  static_assert((std::is_same_v<R, typename detail::MemberOf<Ms>::Record> && ...), "members of one record");
  return Shape<R, M, Ms...>{
      name, form, {first, rest...}, {first.name, rest.name...}, {first.presence, rest.presence...}};
}
template <class M, class... Ms> constexpr auto record(std::string_view name, M first, Ms... rest) {
  return record(name, ArrayForm::every_member, first, rest...);
}

template <class T>
concept Described = requires {
  json_record(For<T>{});
};

} // namespace velmorix::core::json
