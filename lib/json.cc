#include "lib/json.h"

#include <fmt/format.h>

#include <cmath>
#include <nlohmann/json.hpp>

namespace lib {
namespace {

using nlohmann::json;

// Walks `path` from the top-level object; nullptr when it leads nowhere.
// The parsed document lives in `doc`.
const json* Lookup(std::string_view text, std::string_view path, json& doc) {
  doc = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return nullptr;
  const json* node = &doc;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    std::string_view name =
        path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!node->is_object()) return nullptr;
    auto it = node->find(name);
    if (it == node->end()) return nullptr;
    node = &*it;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return node->is_null() ? nullptr : node;
}

std::string IntegralText(double rounded) {
  if (rounded == 0) rounded = 0;  // no "-0"
  return fmt::format("{:.0f}", rounded);
}

}  // namespace

std::string NumberTextHalfAwayFromZero(double value) { return IntegralText(std::round(value)); }

std::string NumberTextHalfToEven(double value) {
  double floor = std::floor(value);
  double frac = value - floor;
  double rounded;
  if (frac < 0.5) {
    rounded = floor;
  } else if (frac > 0.5) {
    rounded = floor + 1;
  } else {
    rounded = std::fmod(floor, 2.0) == 0 ? floor : floor + 1;
  }
  return IntegralText(rounded);
}

bool JsonIsset(std::string_view text, std::string_view path) {
  json doc;
  return Lookup(text, path, doc) != nullptr;
}

std::string JsonGetString(std::string_view text, std::string_view path) {
  json doc;
  const json* v = Lookup(text, path, doc);
  if (v == nullptr) return "";
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number()) return NumberTextHalfAwayFromZero(v->get<double>());
  if (v->is_boolean()) return v->get<bool>() ? "1" : "0";
  return "";
}

bool JsonGetBool(std::string_view text, std::string_view path) {
  json doc;
  const json* v = Lookup(text, path, doc);
  if (v == nullptr) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() > 0;
  if (v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    return s == "1" || s == "true" || s == "True";
  }
  return false;
}

}  // namespace lib
