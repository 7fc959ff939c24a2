// Reading JSON numbers from the backend's documents without undefined
// conversions. Stateless; any thread.
#pragma once

#include <limits>
#include <nlohmann/json.hpp>

namespace qor::net {

// A JSON number as an unsigned integer of type T: integers convert modulo
// 2^N as usual; a fractional, negative or oversized float saturates instead of
// being undefined. Any other JSON type throws the library's type error.
template <typename T>
T json_unsigned(const nlohmann::json& value) {
  if (!value.is_number_float()) return value.get<T>();
  const double d = value.get<double>();
  if (!(d >= 0)) return 0;
  if (d >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(d);
}

}  // namespace qor::net
