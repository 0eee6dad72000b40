/*
 * Feeds THttpRequest::Read with made-up CGI environments and input, then looks at either the
 * decoded variables or the refusal. Read returns an empty optional when it accepts a request;
 * otherwise the result carries the HTTP status checked here. Both tables build a new request for
 * each row, so no variable carries over from one row to the next. The consumed counter of the
 * fixture shows how much of the input was taken, which the variables alone could not tell.
 */
#include "platform/web/request.h"

#include <gtest/gtest.h>

#include "tests/platform/web/cgi_fixture.h"

namespace {

using web_test::FakeCgi;
using web_test::Get;
using web_test::Post;

struct VariableCase {
  const char* label;
  FakeCgi cgi;
  const char* name;
  const char* expected;
};

TEST(CgiRequest, VariablesFromEveryEncodingAndMethod) {
  // The three spellings of the key must land under one name, in order of arrival. The byte C4 is
  // followed by 'p', which cannot continue a UTF-8 sequence, so that value stays as Windows-1252.
  const std::string many = "Keywords=Sky&keywords=Sea+Side&KEYWORDS=%C4pfel";
  FakeCgi postWithQuery = Post("postaction=search");
  postWithQuery.environment["QUERY_STRING"] = "postaction=searchagain&DBName=shop";
  FakeCgi postWithCharset = Post("a=1", "Application/X-WWW-Form-Urlencoded; charset=ISO-8859-1");
  // The encoding rows turn on whether a whole value is valid UTF-8. In caf%C3%A9 the bytes C3 A9
  // form U+00E9 and become the single byte E9. In caf%E9%C3%A9 the E9 lacks its continuation
  // bytes, so nothing is converted and even the valid C3 A9 stays as two bytes. A character
  // without a Windows-1252 form becomes one 1A, however many bytes it took: four for F0 9F 98 80,
  // two for D7 90.
  const VariableCase cases[] = {
      {"plain GET", Get("mode=description"), "mode", "description"},
      {"name without case", Get("MoDe=ALL"), "mode", "ALL"},
      {"plus is a blank", Get("searchtext=blue+sky"), "searchtext", "blue sky"},
      {"percent escapes, either case", Get("t=%41%2b%2B%7e"), "t", "A++~"},
      {"high bytes kept", Get("t=%E9t%E9"), "t", "\xE9t\xE9"},
      {"broken escape stays", Get("t=100%&u=%G1%4"), "t", "100%"},
      {"broken escape at the end", Get("u=%G1%4"), "u", "%G1%4"},
      {"escaped separators", Get("t=a%26b%3Dc"), "t", "a&b=c"},
      {"value with '='", Get("t=a=b"), "t", "a=b"},
      {"empty value gives default", Get("maxhits="), "maxhits", "50"},
      {"only empty values give default", Get("maxhits=&MAXHITS="), "maxhits", "50"},
      {"missing gives default", Get("x=1"), "maxhits", "50"},
      {"name only", Get("flag"), "flag", "50"},
      {"repeated keys joined by line breaks", Get(many), "keywords", "Sky\r\nSea Side\r\n\xC4pfel"},
      {"POST body", Post("Keywords=Sky&Keywords=Sea&searchtype=allselect"), "Keywords", "Sky\r\nSea"},
      {"POST body before query string", postWithQuery, "postaction", "search\r\nsearchagain"},
      {"POST reads the query string too", postWithQuery, "dbname", "shop"},
      {"media type without case, with parameters", postWithCharset, "a", "1"},
      {"escaped line break kept in a value", Get("t=a%0D%0Ab"), "t", "a\r\nb"},
      {"empty pairs skipped", Get("&&a=1&&"), "a", "1"},
      // Values come as Windows-1252 (the system's own pages) or UTF-8 (a
      // link or form of a UTF-8 site); handlers get Windows-1252 either way.
      {"UTF-8 read as Windows-1252", Get("t=caf%C3%A9+M%C3%BCller+%E2%82%AC"), "t", "caf\xE9 M\xFCller \x80"},
      {"Windows-1252 kept", Get("t=caf%E9+M%FCller+%80"), "t", "caf\xE9 M\xFCller \x80"},
      {"each value judged alone", Post("Keywords=caf%C3%A9&Keywords=M%FCller"), "Keywords", "caf\xE9\r\nM\xFCller"},
      {"no Windows-1252 form matches nothing", Get("t=caf%C3%A9%F0%9F%98%80%D7%90"), "t", "caf\xE9\x1A\x1A"},
      {"a byte that is no UTF-8 keeps the value", Get("t=caf%E9%C3%A9"), "t", "caf\xE9\xC3\xA9"},
      {"overlong form is no UTF-8", Get("t=%C0%AF"), "t", "\xC0\xAF"},
      {"surrogate is no UTF-8", Get("t=%ED%A0%80"), "t", "\xED\xA0\x80"},
      {"cut sequence is no UTF-8", Get("t=a%E2%82"), "t", "a\xE2\x82"},
      {"continuation byte after ASCII is no UTF-8", Get("t=a%80"), "t", "a\x80"},
  };
  for (const VariableCase& c : cases) {
    web::THttpRequest request;
    const auto refusal = request.Read(c.cgi.Source(), web::TRequestLimits{});
    // The text after << is evaluated only on failure, which is when refusal holds something to
    // read.
    ASSERT_FALSE(refusal.has_value()) << c.label << ": " << refusal->Detail;
    // The default "50" tells a missing or empty variable apart from one that was really decoded.
    EXPECT_EQ(request.Variable(c.name, "50"), c.expected) << c.label;
  }
}

struct RefusalCase {
  const char* label;
  FakeCgi cgi;
  int status;
};

TEST(CgiRequest, RefusesWhatItCannotAnswer) {
  FakeCgi put = Get("a=1");
  put.environment["REQUEST_METHOD"] = "PUT";
  // HEAD is answered (as a GET without its page); OPTIONS is not.
  FakeCgi options = Get("a=1");
  options.environment["REQUEST_METHOD"] = "OPTIONS";
  FakeCgi lowerGet = Get("a=1");
  lowerGet.environment["REQUEST_METHOD"] = "get";
  // 307200 bytes with a matching length, so the size alone is the reason for 413.
  FakeCgi overlong = Post(std::string(300 * 1024, 'a'));
  FakeCgi lyingLength = Post("a=1");
  // Only 3 bytes follow, so the input ends before the announced length is reached.
  lyingLength.environment["CONTENT_LENGTH"] = "100";
  FakeCgi badLength = Post("a=1");
  badLength.environment["CONTENT_LENGTH"] = "-3";
  FakeCgi hugeLength = Post("a=1");
  // Too many digits for a 64-bit integer. It must be refused as malformed with 400, not wrapped to
  // a small length or reported as 413.
  hugeLength.environment["CONTENT_LENGTH"] = "99999999999999999999999";
  const RefusalCase cases[] = {
      {"PUT", put, 405},
      {"OPTIONS", options, 405},
      {"method names are exact", lowerGet, 405},
      {"multipart body", Post("--x\r\n", "multipart/form-data; boundary=x"), 415},
      {"JSON body", Post("{}", "application/json"), 415},
      {"body over the cap", overlong, 413},
      {"body shorter than its length", lyingLength, 400},
      {"negative length", badLength, 400},
      {"length beyond any number", hugeLength, 400},
      {"query string over the cap", Get("a=" + std::string(20000, 'x')), 414},
      {"NUL in a value", Get("a=x%00y"), 400},
      {"NUL in a name", Get("a%00b=1"), 400},
      {"too many variables", Get([] {
         std::string q;
         // The 2100 pairs come to 13590 characters, fewer than the 20002 of the row refused with
         // 414, so it is their number and not their length that is refused.
         for (int i = 0; i < 2100; ++i) q += "k=" + std::to_string(i) + "&";
         return q;
       }()),
       400},
  };
  for (const RefusalCase& c : cases) {
    web::THttpRequest request;
    const auto refusal = request.Read(c.cgi.Source(), web::TRequestLimits{});
    // Has to stop the test on failure, since the next check reads through refusal.
    ASSERT_TRUE(refusal.has_value()) << c.label;
    EXPECT_EQ(refusal->Status, c.status) << c.label;
    // A refused request exposes nothing, even when the fault lies behind pairs that were already
    // readable, as with the 2100 variables.
    EXPECT_TRUE(request.Variables().empty()) << c.label;
  }
}

TEST(CgiRequest, ReadsNoMoreThanContentLengthAndNothingOverTheCap) {
  FakeCgi cgi = Post("a=1&b=2");
  // Appended after Post has set up the request, so the announced length still covers only the 7
  // bytes of "a=1&b=2".
  cgi.input += "&c=3 trailing bytes the server did not announce";
  web::THttpRequest request;
  ASSERT_FALSE(request.Read(cgi.Source(), web::TRequestLimits{}).has_value());
  EXPECT_EQ(*cgi.consumed, 7u);
  EXPECT_EQ(request.Variable("c"), "");

  FakeCgi big = Post(std::string(2000, 'x'));
  web::TRequestLimits limits;
  // The body of 2000 bytes is over this limit. The refusal must come from the announced length,
  // before a single byte is read, hence the 0 consumed.
  limits.MaxContentLength = 1000;
  web::THttpRequest refused;
  ASSERT_TRUE(refused.Read(big.Source(), limits).has_value());
  EXPECT_EQ(*big.consumed, 0u);
}

TEST(CgiRequest, WithoutAMethodAnswersAsGet) {
  FakeCgi cgi;
  // Replaces the whole environment, so neither a method nor a script name is set.
  cgi.environment = {{"QUERY_STRING", "mode=all"}};
  web::THttpRequest request;
  ASSERT_FALSE(request.Read(cgi.Source(), web::TRequestLimits{}).has_value());
  EXPECT_EQ(request.Variable("mode"), "all");
  EXPECT_EQ(request.ScriptName(), "");
}

TEST(CgiRequest, GetIgnoresStandardInput) {
  FakeCgi cgi = Get("a=1");
  cgi.input = "b=2";
  // The length fits the input exactly, so the method is the one thing that keeps this body from
  // being read.
  cgi.environment["CONTENT_LENGTH"] = "3";
  web::THttpRequest request;
  ASSERT_FALSE(request.Read(cgi.Source(), web::TRequestLimits{}).has_value());
  EXPECT_EQ(*cgi.consumed, 0u);
  EXPECT_EQ(request.Variable("b", "none"), "none");
}

TEST(CgiRequest, ValuesKeepsEachRepetition) {
  web::THttpRequest request;
  ASSERT_FALSE(request.Read(Get("k=a&x=1&K=&k=b").Source(), web::TRequestLimits{}).has_value());
  // Values keeps the empty repetition in its place, and Variable joins it too, which gives two
  // line breaks in a row. Empty values count only beside a filled one: the table above expects the
  // default when all of them are empty.
  EXPECT_EQ(request.Values("k"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(request.Variable("k"), "a\r\n\r\nb");
}

}  // namespace
