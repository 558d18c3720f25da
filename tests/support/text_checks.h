#pragma once
// Checks of texts for EXPECT_TRUE and ASSERT_TRUE, in place of gmock's HasSubstr (and its Not),
// StartsWith and EndsWith: gmock's header is some 11,000 lines in every file that includes it. A
// failure shows the whole text.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace mavrel::testing {

namespace detail {

inline ::testing::AssertionResult text_check(bool ok, std::string_view text, const char* what, std::string_view part) {
  if (ok) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << ::testing::PrintToString(std::string(text)) << " " << what << " "
                                       << ::testing::PrintToString(std::string(part));
}

}  // namespace detail

inline ::testing::AssertionResult has_substr(std::string_view text, std::string_view part) {
  return detail::text_check(text.find(part) != std::string_view::npos, text, "does not contain", part);
}

inline ::testing::AssertionResult lacks_substr(std::string_view text, std::string_view part) {
  return detail::text_check(text.find(part) == std::string_view::npos, text, "contains", part);
}

inline ::testing::AssertionResult starts_with(std::string_view text, std::string_view start) {
  return detail::text_check(text.starts_with(start), text, "does not start with", start);
}

inline ::testing::AssertionResult ends_with(std::string_view text, std::string_view end) {
  return detail::text_check(text.ends_with(end), text, "does not end with", end);
}

}  // namespace mavrel::testing
