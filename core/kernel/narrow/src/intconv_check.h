// Whether a narrowing conversion kept the value: the test every member of
// the conversion family applies to its result.
#ifndef INTCONV_CHECK_H
#define INTCONV_CHECK_H

#include <type_traits>
#include <utility>

// An integer result keeps the value when it is the same number, sign
// included; a float's when the result converts back to the same float.
template <typename From, typename To>
constexpr bool intconv_lossless(From value, To result) {
  if constexpr (std::is_floating_point_v<From>)
    return static_cast<float>(result) == value;
  else
    return std::cmp_equal(value, result);
}

#endif
