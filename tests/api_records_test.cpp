// Reading the service's answers and writing the JSON forms handed to the page.
#include "api/records.h"

#include <gtest/gtest.h>

#include <string>

using namespace mavrel::api;
using namespace std::string_literals;

namespace {

// Selects which of the four reader functions a table row goes through, so one table can cover
// every record kind.
enum class Kind { User, Listing, UploadInit, R };

// Reduces a reader's optional result to accepted or rejected; the parsed values themselves are
// checked in the later tests.
bool readable(Kind k, const std::string& body) {
  switch (k) {
    case Kind::User: return read_user(body).has_value();
    case Kind::Listing: return read_listing(body).has_value();
    case Kind::UploadInit: return read_upload_init(body).has_value();
    case Kind::R: return read_r(body).has_value();
  }
  // Reached only for a value outside the four enumerators, such as an integer cast to Kind; it
  // also keeps compilers from warning that control can fall off the end.
  return false;
}

// One row of the readability table. `what` and `body` are printed when the row fails, and `ok` is
// whether the reader must accept the body.
struct Case {
  const char* what;
  Kind kind;
  std::string body;
  bool ok;
};

// The smallest accepted user: only email, name and bucket are present, so is_admin, company and
// app_name take their defaults (see UserDefaultsAndPageForm).
const std::string kMinUser = R"({"email":"a@b.es","name":"Ana","bucket":"bk"})";

}  // namespace

TEST(Records, ReadabilityTable) {
  // The rows show that a record may be an object or a positional array whose length must fall in a
  // set range. For example, a user array of five or six is accepted, but four or seven is
  // rejected. A repeated known key is rejected, while unknown keys may repeat and hold anything.
  // Numbers must be plain integers within the field's range: a fraction, an exponent or -0 fails,
  // even where the value is whole, as with 10.0 or 1e3. File sizes go up to 2^64-1, and modified
  // times cover -2^63 to 2^63-1.
  const Case cases[] = {
      // The text around the value.
      {"body followed by a line feed", Kind::User, kMinUser + "\n", true},
      {"JSON white space on both sides", Kind::User, " \t\r\n" + kMinUser + " \t\r\n", true},
      {"text after the value", Kind::User, kMinUser + "x", false},
      {"a second value", Kind::User, kMinUser + kMinUser, false},
      {"empty body", Kind::User, "", false},
      {"only white space", Kind::User, "  \n", false},
      {"byte-order mark", Kind::User, "\xEF\xBB\xBF" + kMinUser, false},
      {"form feed is not JSON white space", Kind::User, kMinUser + "\f", false},
      {"not JSON", Kind::User, "<html>", false},
      {"invalid UTF-8 inside a string", Kind::User, R"({"email":"a)" "\xC3\x28" R"(","name":"n","bucket":"b"})",
       false},
      {"overlong UTF-8 inside a string", Kind::User, R"({"email":")" "\xC0\xAF" R"(","name":"n","bucket":"b"})",
       false},
      {"raw control character in a string", Kind::User, "{\"email\":\"a\tb\",\"name\":\"n\",\"bucket\":\"b\"}",
       false},
      {"lone surrogate escape", Kind::User, R"({"email":"\ud800","name":"n","bucket":"b"})", false},
      {"escaped NUL is a character like any other", Kind::User, R"({"email":"a\u0000","name":"n","bucket":"b"})",
       true},
      {"a key spelled with escapes is the same key", Kind::User, R"({"\u0065mail":"a","name":"n","bucket":"b"})",
       true},

      // Record shapes.
      {"a string in place of the record", Kind::User, R"("a@b.es")", false},
      {"null in place of the record", Kind::User, "null", false},
      {"user missing bucket", Kind::User, R"({"email":"a","name":"n"})", false},
      {"user key case matters", Kind::User, R"({"Email":"a","name":"n","bucket":"b"})", false},
      {"user repeated field key", Kind::User, R"({"email":"a","email":"a","name":"n","bucket":"b"})", false},
      {"unknown keys repeat and nest freely", Kind::User,
       R"({"x":1,"email":"a","x":{"y":[1,{"z":null}]},"name":"n","bucket":"b","x":"again"})", true},
      {"user array of four", Kind::User, R"(["a","n",false,null])", false},
      {"user array of five", Kind::User, R"(["a","n",true,null,"b"])", true},
      {"user array of six", Kind::User, R"(["a","n",true,{"slug":"s","name":"S"},"b","app"])", true},
      {"user array of seven", Kind::User, R"(["a","n",true,null,"b","app",1])", false},
      {"is_admin as a string", Kind::User, R"({"email":"a","name":"n","bucket":"b","is_admin":"true"})", false},
      {"is_admin null", Kind::User, R"({"email":"a","name":"n","bucket":"b","is_admin":null})", false},
      {"email a number", Kind::User, R"({"email":1,"name":"n","bucket":"b"})", false},
      {"email null", Kind::User, R"({"email":null,"name":"n","bucket":"b"})", false},
      {"company lacks name", Kind::User, R"({"email":"a","name":"n","bucket":"b","company":{"slug":"s"}})", false},
      {"company as array of two", Kind::User, R"({"email":"a","name":"n","bucket":"b","company":["s","S"]})", true},
      {"company as array of three", Kind::User, R"({"email":"a","name":"n","bucket":"b","company":["s","S","x"]})",
       false},
      {"company a string", Kind::User, R"({"email":"a","name":"n","bucket":"b","company":"acme"})", false},
      {"app_name a number", Kind::User, R"({"email":"a","name":"n","bucket":"b","app_name":3})", false},
      {"app_name null", Kind::User, R"({"email":"a","name":"n","bucket":"b","app_name":null})", true},

      // Listings, folders and files.
      {"empty listing", Kind::Listing, R"({"path":"","folders":[],"files":[]})", true},
      {"listing path twice", Kind::Listing, R"({"path":"","path":"","folders":[],"files":[]})", false},
      {"folders null", Kind::Listing, R"({"path":"","folders":null,"files":[]})", false},
      {"folders missing", Kind::Listing, R"({"path":"","files":[]})", false},
      {"files an object", Kind::Listing, R"({"path":"","folders":[],"files":{}})", false},
      {"listing array of three", Kind::Listing, R"(["a/",[],[]])", true},
      {"listing array of two", Kind::Listing, R"(["a/",[]])", false},
      {"unknown keys at the top and in a folder", Kind::Listing,
       R"({"path":"","n":1,"n":2,"folders":[{"name":"a","path":"a/","z":{},"z":[]}],"files":[]})", true},
      {"folder array of two", Kind::Listing, R"({"path":"","folders":[["a","a/"]],"files":[]})", true},
      {"folder array of five", Kind::Listing, R"({"path":"","folders":[["a","a/",null,1,2]],"files":[]})", true},
      {"folder array of six", Kind::Listing, R"({"path":"","folders":[["a","a/",null,1,2,3]],"files":[]})", false},
      {"folder array of one", Kind::Listing, R"({"path":"","folders":[["a"]],"files":[]})", false},
      {"folder count null", Kind::Listing, R"({"path":"","folders":[{"name":"a","path":"a/","count":null}],"files":[]})",
       false},
      {"folder size null", Kind::Listing, R"({"path":"","folders":[{"name":"a","path":"a/","size":null}],"files":[]})",
       false},
      {"folder label a number", Kind::Listing,
       R"({"path":"","folders":[{"name":"a","path":"a/","label":7}],"files":[]})", false},
      {"folder repeats its name", Kind::Listing,
       R"({"path":"","folders":[{"name":"a","name":"b","path":"a/"}],"files":[]})", false},
      {"one bad folder spoils the listing", Kind::Listing,
       R"({"path":"","folders":[{"name":"a","path":"a/"},{"name":"b"}],"files":[]})", false},
      {"file size 10.0", Kind::Listing, R"({"path":"","folders":[],"files":[{"name":"f","path":"f","size":10.0}]})",
       false},
      {"file size -1", Kind::Listing, R"({"path":"","folders":[],"files":[{"name":"f","path":"f","size":-1}]})", false},
      {"file size -0", Kind::Listing, R"({"path":"","folders":[],"files":[{"name":"f","path":"f","size":-0}]})", false},
      {"file size 1e3", Kind::Listing, R"({"path":"","folders":[],"files":[{"name":"f","path":"f","size":1e3}]})",
       false},
      {"file size as a string", Kind::Listing,
       R"({"path":"","folders":[],"files":[{"name":"f","path":"f","size":"10"}]})", false},
      {"file size missing", Kind::Listing, R"({"path":"","folders":[],"files":[{"name":"f","path":"f"}]})", false},
      {"file size null", Kind::Listing, R"({"path":"","folders":[],"files":[{"name":"f","path":"f","size":null}]})",
       false},
      {"file size 2^64-1", Kind::Listing,
       R"({"path":"","folders":[],"files":[{"name":"f","path":"f","size":18446744073709551615}]})", true},
      {"file size 2^64", Kind::Listing,
       R"({"path":"","folders":[],"files":[{"name":"f","path":"f","size":18446744073709551616}]})", false},
      {"file modified 1.7e9", Kind::Listing,
       R"({"path":"","folders":[],"files":[{"name":"f","path":"f","size":1,"modified":1.7e9}]})", false},
      {"file modified -0", Kind::Listing,
       R"({"path":"","folders":[],"files":[{"name":"f","path":"f","size":1,"modified":-0}]})", false},
      {"file modified null", Kind::Listing,
       R"({"path":"","folders":[],"files":[{"name":"f","path":"f","size":1,"modified":null}]})", false},
      {"file modified 2^63-1", Kind::Listing,
       R"({"path":"","folders":[],"files":[{"name":"f","path":"f","size":1,"modified":9223372036854775807}]})", true},
      {"file modified 2^63", Kind::Listing,
       R"({"path":"","folders":[],"files":[{"name":"f","path":"f","size":1,"modified":9223372036854775808}]})", false},
      {"file modified -2^63", Kind::Listing,
       R"({"path":"","folders":[],"files":[{"name":"f","path":"f","size":1,"modified":-9223372036854775808}]})", true},
      {"file modified below -2^63", Kind::Listing,
       R"({"path":"","folders":[],"files":[{"name":"f","path":"f","size":1,"modified":-9223372036854775809}]})",
       false},
      {"file array of three", Kind::Listing, R"({"path":"","folders":[],"files":[["f","f",1]]})", true},
      {"file array of five", Kind::Listing, R"({"path":"","folders":[],"files":[["f","f",1,2,3]]})", false},

      // Upload targets.
      {"init with mode and key", Kind::UploadInit, R"({"mode":"single","key":"k"})", true},
      {"init without key", Kind::UploadInit, R"({"mode":"single"})", false},
      {"init mode a number", Kind::UploadInit, R"({"mode":1,"key":"k"})", false},
      {"init url a number", Kind::UploadInit, R"({"mode":"single","key":"k","url":5})", false},
      {"init partSize negative", Kind::UploadInit, R"({"mode":"m","key":"k","partSize":-5})", false},
      {"init partSize as a float", Kind::UploadInit, R"({"mode":"m","key":"k","partSize":5.5})", false},
      {"init upper-case key is another key", Kind::UploadInit, R"({"mode":"m","key":"k","UploadId":5})", true},
      {"init array of two", Kind::UploadInit, R"(["m","k"])", true},
      {"init array of six", Kind::UploadInit, R"(["m","k",null,"id",8,"ct"])", true},
      {"init array of seven", Kind::UploadInit, R"(["m","k",null,"id",8,"ct",null])", false},
      {"init array of one", Kind::UploadInit, R"(["m"])", false},
      {"urls with a number value", Kind::R, R"({"urls":{"1":"u","2":3}})", false},
      {"urls with a null value", Kind::R, R"({"urls":{"1":null}})", false},
      {"urls null", Kind::R, R"({"urls":null})", false},
      {"urls missing", Kind::R, R"({})", false},
      {"urls empty", Kind::R, R"({"urls":{}})", true},
      {"R array of one", Kind::R, R"([{"1":"u"}])", true},
      {"R array of none", Kind::R, R"([])", false},
      {"R repeats urls", Kind::R, R"({"urls":{},"urls":{}})", false},
  };
  // EXPECT rather than ASSERT, so every failing row is reported in one run. Each message names the
  // row and shows its body.
  for (const Case& c : cases) EXPECT_EQ(readable(c.kind, c.body), c.ok) << c.what << ": " << c.body;
}

// Checks the default values a missing field takes, and that the writer's output does not depend on
// how the input was laid out.
TEST(Records, UserDefaultsAndPageForm) {
  const auto u = read_user(kMinUser);
  ASSERT_TRUE(u);
  // The braced initializer follows User's member order: email, name, is_admin, company, bucket,
  // app_name. A missing is_admin reads as false.
  EXPECT_EQ(*u, (User{"a@b.es", "Ana", false, std::nullopt, "bk", std::nullopt}));
  // The writer always emits all six keys in that fixed order, and it writes absent optionals as
  // null rather than leaving them out.
  EXPECT_EQ(write_user_json(*u),
            R"({"email":"a@b.es","name":"Ana","is_admin":false,"company":null,"bucket":"bk","app_name":null})");

  // Object members in any order, company as an array, escapes resolved and written back by the writer.
  const auto full = read_user(
      R"({"app_name":"Mavrel \"PC\"","bucket":"b1","company":["acme","Acmé S.L."],"is_admin":true,"name":"N","email":"x@y"})");
  // The members arrive in reverse order, so this also shows that object key order does not matter
  // to the reader.
  ASSERT_TRUE(full);
  // A company given as a two-element array is read as slug then name.
  EXPECT_EQ(full->company, (Company{"acme", "Acmé S.L."}));
  EXPECT_EQ(full->app_name, "Mavrel \"PC\"");
  // However the company came in, it is written back as an object with slug and name. The é goes
  // out unescaped, while the quotes inside app_name are escaped again.
  EXPECT_EQ(write_user_json(*full),
            R"({"email":"x@y","name":"N","is_admin":true,"company":{"slug":"acme","name":"Acmé S.L."},)"
            R"("bucket":"b1","app_name":"Mavrel \"PC\""})");

  // An explicit null company counts as no company. By contrast, the table rejects a null is_admin.
  const auto no_company = read_user(R"({"email":"a","name":"n","bucket":"b","company":null})");
  ASSERT_TRUE(no_company);
  EXPECT_FALSE(no_company->company);

  // A positional user lists email, name, is_admin, company and bucket. A sixth element would fill
  // app_name.
  const auto five = read_user(R"(["a","n",true,null,"b"])");
  ASSERT_TRUE(five);
  EXPECT_EQ(*five, (User{"a", "n", true, std::nullopt, "b", std::nullopt}));
}

// Reads a listing that mixes object and array forms for its entries, then checks the values that
// come out and the page form written back.
TEST(Records, ListingValuesAndPageForm) {
  const auto l = read_listing(R"({"files":[{"name":"clip.mov","path":"R/clip.mov","size":10,"modified":-5},)"
                              R"(["b.wav","R/b.wav",0]],"path":"R/","folders":[)"
                              R"({"name":"a","path":"R/a/"},)"
                              R"({"name":"b","path":"R/b/","label":null,"count":3,"size":18446744073709551615},)"
                              R"({"name":"c","path":"R/c/","label":""},)"
                              R"(["d","R/d/","Día \"1\"",1,2]]})");
  // Top-level key order is free here, with files coming before path. Folders and files stay in
  // their input order.
  ASSERT_TRUE(l);
  EXPECT_EQ(l->path, "R/");
  ASSERT_EQ(l->folders.size(), 4u);
  // When count and size are missing, they read as 0.
  EXPECT_EQ(l->folders[0], (Folder{"a", "R/a/", std::nullopt, 0, 0}));
  // A null label is treated as a missing one. The size uses the largest accepted value, 2^64-1.
  EXPECT_EQ(l->folders[1], (Folder{"b", "R/b/", std::nullopt, 3, 18446744073709551615ull}));
  // An empty label is kept as an empty string, distinct from no label.
  EXPECT_EQ(l->folders[2].label, "");
  // A positional folder is name, path, label, count and size. Escapes inside the label are
  // resolved when it is read.
  EXPECT_EQ(l->folders[3], (Folder{"d", "R/d/", "Día \"1\"", 1, 2}));
  ASSERT_EQ(l->files.size(), 2u);
  // A negative modified time is accepted as it stands.
  EXPECT_EQ(l->files[0], (FileEntry{"clip.mov", "R/clip.mov", 10, -5}));
  // A three-element file array gives name, path and size, and modified falls back to 0.
  EXPECT_EQ(l->files[1], (FileEntry{"b.wav", "R/b.wav", 0, 0}));

  // Folders are always written with all five keys and files with all four, so the defaults read in
  // above appear here as explicit values.
  EXPECT_EQ(write_listing_json(*l),
            R"({"path":"R/","folders":[{"name":"a","path":"R/a/","label":null,"count":0,"size":0},)"
            R"({"name":"b","path":"R/b/","label":null,"count":3,"size":18446744073709551615},)"
            R"({"name":"c","path":"R/c/","label":"","count":0,"size":0},)"
            R"({"name":"d","path":"R/d/","label":"Día \"1\"","count":1,"size":2}],)"
            R"("files":[{"name":"clip.mov","path":"R/clip.mov","size":10,"modified":-5},)"
            R"({"name":"b.wav","path":"R/b.wav","size":0,"modified":0}]})");
  // A default-constructed Listing still produces a complete object: an empty path and two empty
  // arrays.
  EXPECT_EQ(write_listing_json(Listing{}), R"({"path":"","folders":[],"files":[]})");
}

TEST(Records, UploadInitAndPartUrls) {
  const auto bare = read_upload_init(R"({"mode":"single","key":"k"})");
  ASSERT_TRUE(bare);
  // Only mode and key are required. The remaining four members are url, uploadId, partSize and
  // contentType, in that order.
  EXPECT_EQ(*bare, (UploadInit{"single", "k", std::nullopt, std::nullopt, std::nullopt, std::nullopt}));

  // A null partSize means absent, which is unlike folder count or size, where the table rejects
  // null.
  const auto null_part = read_upload_init(R"({"mode":"multipart","key":"k","partSize":null})");
  ASSERT_TRUE(null_part);
  EXPECT_FALSE(null_part->part_size);
  // Zero counts as a present part size and is kept apart from absent, which matters to any code
  // that tests part_size for presence.
  const auto zero_part = read_upload_init(R"({"mode":"multipart","key":"k","partSize":0})");
  ASSERT_TRUE(zero_part);
  EXPECT_EQ(zero_part->part_size, 0u);

  // The keys arrive in reverse order and in camelCase. Each one maps to its member regardless of
  // where it appears.
  const auto full = read_upload_init(
      R"({"contentType":"application/octet-stream","partSize":33554432,"uploadId":"U1","url":"https://s/x","key":"k","mode":"multipart"})");
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (UploadInit{"multipart", "k", "https://s/x", "U1", 33554432u, "application/octet-stream"}));

  // Inside urls, a repeated key does not cause a rejection: the last value wins, so "1" ends as
  // "second". Keys also need not be digits.
  const auto r = read_r(R"({"urls":{"2":"u2","1":"first","1":"second","x":"y"}})");
  ASSERT_TRUE(r);
  // The result is a std::map, so entries come out sorted by key, not in input order.
  EXPECT_EQ(r->urls, (std::map<std::string, std::string>{{"1", "second"}, {"2", "u2"}, {"x", "y"}}));
  // An empty urls object is still a valid result, just with no entries.
  const auto empty = read_r(R"({"urls":{}})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->urls.empty());
}

TEST(Records, DeepNestingUnderAnUnknownKeyIsSkippedNotACrash) {
  // An unknown key may hold any well-formed value, however deep; it is skipped without being built.
  const std::string deep = std::string(1000000, '[') + std::string(1000000, ']');
  // One million nested arrays, all balanced, are accepted under an unknown key. A reader that
  // recursed once per level could overflow the stack here.
  EXPECT_TRUE(read_user(R"({"email":"a","name":"n","bucket":"b","x":)" + deep + "}"));
  // Adding one extra closing bracket makes the skipped value malformed, and the whole user is
  // rejected.
  EXPECT_FALSE(read_user(R"({"email":"a","name":"n","bucket":"b","x":)" + deep + "]}"));
  // Leaving out one opening bracket likewise unbalances the value, so the skipped value must still
  // be checked for correct nesting.
  EXPECT_FALSE(read_user(R"({"email":"a","name":"n","bucket":"b","x":)" + deep.substr(1) + "}"));
}
