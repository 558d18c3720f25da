#include "uploader/upload_error.h"

#include "common/utf8.h"

#include <gtest/gtest.h>

namespace mavrel::uploader {
namespace {

TEST(UploadErrorText, EachKindHasItsItemText) {
  using E = UploadError;
  const std::pair<UploadError, std::optional<std::string>> cases[] = {
      {E{E::Md5Mismatch{}}, "La verificación MD5 no coincide"},
      {E{E::Cancelled{}}, std::nullopt},
      {E{E::Http{403, "Forbidden"}}, "HTTP 403 Forbidden"},
      {E{E::Http{500, ""}}, "HTTP 500 "},
      {E{E::Network{"Timeout was reached"}}, "Red: Timeout was reached"},
      {E{E::Read{"el archivo ya no existe"}}, "Lectura: el archivo ya no existe"},
      // An unexpected failure of our own is not shown as a file that cannot be read.
      {E{E::Internal{"part task 3 ended: bad_alloc"}}, "Error interno: part task 3 ended: bad_alloc"},
      {E{E::Api{api::ApiError{api::ApiError::UnexpectedResponse{}}}}, "Respuesta inesperada del servidor"},
      {E{E::Api{api::ApiError{api::ApiError::SessionExpired{}}}}, "Sesión caducada. Vuelve a entrar."},
  };
  for (const auto& [e, want] : cases) EXPECT_EQ(item_text(e), want);
}

TEST(UploadErrorText, HttpBodyIsCutTo80CodePoints) {
  const std::string body200(200, 'x');
  EXPECT_EQ(item_text(UploadError{UploadError::Http{403, body200}}), "HTTP 403 " + std::string(80, 'x'));

  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "é";  // two bytes each
  const auto text = item_text(UploadError{UploadError::Http{403, wide}});
  ASSERT_TRUE(text);
  const std::string shown = text->substr(std::string("HTTP 403 ").size());
  EXPECT_EQ(shown.size(), 160u);
  EXPECT_EQ(utf8::length(shown), 80u);
  EXPECT_TRUE(utf8::valid(shown));

  // Network and read texts are shown whole: the first is cut where the error is made, the second
  // never.
  const std::string long_text(300, 'r');
  EXPECT_EQ(item_text(UploadError{UploadError::Read{long_text}}), "Lectura: " + long_text);
  EXPECT_EQ(item_text(UploadError{UploadError::Network{long_text}}), "Red: " + long_text);
}

}  // namespace
}  // namespace mavrel::uploader
