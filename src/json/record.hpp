// What the JSON codec and the log formatting treat as a record: a class
// described with BOOST_DESCRIBE_STRUCT, whose public members, in the order
// listed there, are its fields and whose member names are the JSON keys.
#pragma once

#include <boost/describe.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace hallorn::json {

template <class T>
concept Record =
    std::is_class_v<T> && boost::describe::has_describe_members<T>::value;

// Members of a record, base-class members first.
template <Record T>
using RecordMembers =
    boost::describe::describe_members<T, boost::describe::mod_public |
                                             boost::describe::mod_inherited>;

// A list of a fixed length, read from JSON as a fixed-length array is read
// elsewhere on the device: elements past the N-th are skipped unread, so a
// wrong type there is no error. Otherwise it is a vector.
template <class T, size_t N>
struct FixedList : std::vector<T> {
  using std::vector<T>::vector;
};

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T, size_t N>
struct IsVector<FixedList<T, N>> : std::true_type {};

// How many elements of a JSON array a list reads.
template <class T>
constexpr size_t kReadLength = SIZE_MAX;
template <class T, size_t N>
constexpr size_t kReadLength<FixedList<T, N>> = N;

// Maps with text keys, which are JSON objects.
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class A>
struct IsStringMap<std::map<std::string, T, std::less<std::string>, A>>
    : std::true_type {};
template <class T, class A>
struct IsStringMap<std::map<std::string, T, std::less<>, A>> : std::true_type {
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
inline constexpr bool kAlwaysFalse = false;

}  // namespace detail

}  // namespace hallorn::json
