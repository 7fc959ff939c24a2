// Reading JSON numbers from the backend's documents without undefined
// conversions. Written for any parsed JSON value type, so that the JSON
// library stays in the sources that parse. Stateless; any thread.
#pragma once

#include <limits>

namespace qor::net {

// A JSON number as an unsigned integer of type T: integers convert modulo
// 2^N as usual; a fractional, negative or oversized float saturates instead of
// being undefined. Any other JSON type throws the library's type error.
template <typename T, typename Json>
T json_unsigned(const Json& value) {
  if (!value.is_number_float()) return value.template get<T>();
  const double d = value.template get<double>();
  if (!(d >= 0)) return 0;
  if (d >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(d);
}

}  // namespace qor::net
