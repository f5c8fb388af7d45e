// Helpers for tests of the JSON reader and the record codecs built on it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "engine/core/json/json_value.h"

namespace varnoset::testing {

// Parses text that must be valid; a failure is reported and an empty value returned.
inline core::JsonValue parse_ok(std::string_view text) {
  auto v = core::parse_json(text);
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().text());
  return v ? std::move(*v) : core::JsonValue{};
}

// The error text of a failed result, or the empty text when it succeeded.
template <typename R>
std::string err(const R& r) {
  return r ? std::string() : r.error().text();
}

}  // namespace varnoset::testing
