#include "bundle/manifest.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "platform/json_nesting.h"
#include "platform/log.h"

namespace qor::bundle {

namespace {

using nlohmann::json;

// The value under `key`, converted to T, or `fallback` when the key is
// missing. A present value of the wrong type throws the library's type error.
template <typename T>
T value_or(const json::object_t& object, const char* key, T fallback) {
  const auto found = object.find(key);
  return found == object.end() ? fallback : found->second.get<T>();
}

// Throws the library's type error when `element` is not an object.
const json::object_t& as_object(const json& element) {
  return element.get_ref<const json::object_t&>();
}

// Whether the library's conversion of the number `value` to T keeps it. A
// negative integer would wrap, a larger one lose its high bits, and a float
// outside T's range has no defined conversion at all.
template <typename T>
bool fits(const json& value) {
  if (value.is_number_unsigned()) return value.get<json::number_unsigned_t>() <= std::numeric_limits<T>::max();
  if (value.is_number_integer()) return false;  // the unsigned case above took every value >= 0
  const double number = value.get<double>();
  return number >= 0 && number < std::ldexp(1.0, std::numeric_limits<T>::digits);
}

// A present count must be a number; the library's conversion alone would
// also take a boolean. Asking for the number by reference raises the same
// type error as any other wrongly typed key. A number that T cannot hold
// raises the library's range error.
template <typename T>
T number_or_zero(const json::object_t& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end()) return 0;
  const json& value = found->second;
  if (!value.is_number()) static_cast<void>(value.get_ref<const json::number_unsigned_t&>());
  if (!fits<T>(value)) {
    throw json::out_of_range::create(406, std::string("\"") + key + "\" fuera de rango: " + value.dump(),
                                     &value);
  }
  return value.get<T>();
}

Mod read_mod(const json& element) {
  const json::object_t& object = as_object(element);
  Mod mod;
  mod.id = value_or<std::string>(object, "id", "");
  mod.name = value_or<std::string>(object, "name", mod.id);
  mod.version = value_or<std::string>(object, "version", "");
  mod.pack_sha256 = value_or<std::string>(object, "pack_sha256", "");
  const auto entries = object.find("entries");
  if (entries == object.end() || !entries->second.is_array()) return mod;
  for (const json& item : entries->second) {
    const json::object_t& fields = as_object(item);
    Entry entry;
    entry.path = value_or<std::string>(fields, "path", "");
    entry.is_class = value_or<bool>(fields, "is_class", false);
    entry.offset = number_or_zero<std::uint64_t>(fields, "offset");
    entry.size = number_or_zero<std::uint32_t>(fields, "size");
    if (!entry.path.empty() && entry.size != 0) mod.entries.push_back(std::move(entry));
  }
  return mod;
}

json write_mod(const Mod& mod) {
  json entries = json::array();
  for (const Entry& entry : mod.entries) {
    entries.push_back({{"path", entry.path},
                       {"is_class", entry.is_class},
                       {"offset", entry.offset},
                       {"size", entry.size}});
  }
  json object = {{"id", mod.id}, {"name", mod.name}, {"version", mod.version}, {"entries", entries}};
  if (!mod.pack_sha256.empty()) object["pack_sha256"] = mod.pack_sha256;
  return object;
}

}  // namespace

bool is_class_path(std::string_view path) { return path.size() > 6 && path.ends_with(".class"); }

bool parse_manifest_from_json(std::string_view text, Manifest& manifest) {
  if (!platform::json_nesting_within(text)) {
    platform::log_line("manifest: JSON anidado a más de " + std::to_string(platform::MAX_JSON_DEPTH) + " niveles");
    return false;
  }
  try {
    const json root = json::parse(text);
    if (!root.is_object() || !root.contains("mods") || !root["mods"].is_array()) {
      platform::log_line("manifest: shape inválida (no es { mods: [...] })");
      return false;
    }
    manifest.mods.clear();
    for (const json& element : root["mods"]) manifest.mods.push_back(read_mod(element));
    return true;
  } catch (const json::exception& error) {
    platform::log_line(std::string("manifest JSON parse falló: ") + error.what());
    return false;
  }
}

std::string serialize_manifest_to_json(const Manifest& manifest) {
  json mods = json::array();
  for (const Mod& mod : manifest.mods) mods.push_back(write_mod(mod));
  const json root = {{"format", 1}, {"mods", std::move(mods)}};
  return root.dump(-1, ' ', false, json::error_handler_t::strict);
}

}  // namespace qor::bundle
