// The query encoding, the cut of a connection failure's cause and the trim of a new folder's name.
#include "api/api_error.h"
#include "api/text.h"

#include <gtest/gtest.h>

using namespace mavrel::api;

// A space becomes '+'. Only A–Z, a–z, 0–9 and * - . _ are kept. Every other byte becomes %XX in
// upper-case hex, so 'í', two UTF-8 bytes, becomes %C3%AD. Pairs are joined by '&' in the given
// order, and '=' appears even when the name and value are empty.
TEST(FormEncoding, WhatwgSerialisation) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string text;
  };
  const Case cases[] = {
      {{}, ""},
      {{{"path", ""}}, "path="},
      {{{"path", "Rodaje 1/Día 2/"}}, "path=Rodaje+1%2FD%C3%ADa+2%2F"},
      {{{"a b", "c&d=e"}, {"x", "+%"}}, "a+b=c%26d%3De&x=%2B%25"},
      {{{"keep", "AZaz09*-._"}}, "keep=AZaz09*-._"},
      {{{"other", "~!'()#?\t\n"}}, "other=%7E%21%27%28%29%23%3F%09%0A"},
      {{{"k", std::string("\0\x7F\xFF", 3)}}, "k=%00%7F%FF"},
      {{{"", ""}, {"", ""}}, "=&="},
      {{{"key", "a/b"}, {"uploadId", "x y"}, {"first", "1"}, {"last", "100"}, {"accelerate", "0"}},
       "key=a%2Fb&uploadId=x+y&first=1&last=100&accelerate=0"},
  };
  for (const Case& c : cases) EXPECT_EQ(form_urlencode(c.pairs), c.text);
}

// At most 80 code points are kept, a multi-byte character counts as one, and no character is
// split. Invalid bytes are replaced, so the result is always UTF-8.
TEST(ConnectionCause, CutsAtEightyCodePoints) {
  const std::string a100(100, 'a');
  EXPECT_EQ(connection_cause(a100), std::string(80, 'a'));
  EXPECT_EQ(connection_cause(std::string(80, 'b')), std::string(80, 'b'));
  EXPECT_EQ(connection_cause("short"), "short");
  EXPECT_EQ(connection_cause(""), "");

  // Accented letters count as one character each: 100 of them (200 bytes) keep 80 (160 bytes).
  std::string accents;
  for (int i = 0; i < 100; ++i) accents += "á";
  std::string eighty;
  for (int i = 0; i < 80; ++i) eighty += "á";
  EXPECT_EQ(connection_cause(accents), eighty);

  // A four-byte character at the edge is kept whole or not at all.
  const std::string edge = std::string(79, 'x') + "\xF0\x9F\x98\x80" + "tail";
  // The four-byte character is the 80th code point, after 79 'x', so it is kept whole and "tail"
  // is cut.
  EXPECT_EQ(connection_cause(edge), std::string(79, 'x') + "\xF0\x9F\x98\x80");

  // A description that is not UTF-8 still yields UTF-8 text.
  EXPECT_EQ(connection_cause("bad \xFF byte"), "bad \xEF\xBF\xBD byte");

  const ApiError e{ApiError::NoConnection{connection_cause(accents)}};
  // The cut cause appears in parentheses after the fixed text.
  EXPECT_EQ(api_error_text(e), "Sin conexión con el servidor (" + eighty + ")");
}

TEST(ApiErrorText, FourKinds) {
  struct Case {
    ApiError e;
    std::string text;
  };
  const Case cases[] = {
      {{ApiError::SessionExpired{}}, "Sesión caducada. Vuelve a entrar."},
      {{ApiError::Server{500, "boom"}}, "Servidor: 500 boom"},
      {{ApiError::Server{403, ""}}, "Servidor: 403 "},
      {{ApiError::Server{65535, std::string(300, 'm')}}, "Servidor: 65535 " + std::string(300, 'm')},
      {{ApiError::UnexpectedResponse{}}, "Respuesta inesperada del servidor"},
      {{ApiError::NoConnection{"Timeout was reached"}}, "Sin conexión con el servidor (Timeout was reached)"},
  };
  // display writes exactly what api_error_text returns. Server text is the status, a space, then
  // the body unchanged, whether empty or 300 characters long.
  for (const Case& c : cases) {
    EXPECT_EQ(api_error_text(c.e), c.text);
    std::ostringstream out;
    c.e.display(out);
    EXPECT_EQ(out.str(), c.text);
  }
  // Only the expired session carries the words the page watches for.
  for (const Case& c : cases)
    EXPECT_EQ(api_error_text(c.e).find("Sesión caducada") != std::string::npos,
              std::holds_alternative<ApiError::SessionExpired>(c.e.kind));
}

// Runs of the 25 listed characters are removed from both ends only. Inner ones stay, and a text
// made only of them trims to "".
TEST(TrimWhiteSpace, AllTwentyFiveWhiteSpaceCharactersFromBothEnds) {
  const char* spaces[] = {"\t",           "\n",           "\v",           "\f",           "\r",
                          " ",            "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80",
                          "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
                          "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
                          "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  static_assert(std::size(spaces) == 25);
  std::string all;
  for (const char* s : spaces) {
    all += s;
    // "U+" << s prints the raw bytes after "U+", not a code point number.
    EXPECT_EQ(trim_white_space(std::string(s) + "Día 1" + s), "Día 1") << "U+" << s;
    EXPECT_EQ(trim_white_space(std::string("a") + s + "b"), std::string("a") + s + "b");
  }
  EXPECT_EQ(trim_white_space(all + "x" + all), "x");
  EXPECT_EQ(trim_white_space(all), "");
  EXPECT_EQ(trim_white_space("  Día 1\t"), "Día 1");

  // Near misses stay: zero-width space, byte-order mark, next-line lookalikes, a lone lead byte.
  for (const char* keep : {"\xE2\x80\x8B", "\xEF\xBB\xBF", "\xE2\x80\x8C", "\xC2\x86", "\xE3\x80\x81", "\xE2"})
    EXPECT_EQ(trim_white_space(std::string(keep) + "x" + keep), std::string(keep) + "x" + keep);
}
