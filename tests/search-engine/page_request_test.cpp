// A search page answered through the web engine: request values reach the
// page only escaped, and the engine fills the tags the page leaves to it.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "platform/web/http_engine.h"
#include "search-engine/page_tags.h"

namespace {

struct Answer {
  std::string page;
};

// Runs one GET request through the web engine in memory and returns all it wrote, headers
// included. Execute calls the handler before it returns, so the handler can hold this function's
// locals by reference.
Answer Ask(const std::string& query) {
  web::TCgiSource source;
  const std::map<std::string, std::string> environment = {
      {"REQUEST_METHOD", "GET"}, {"QUERY_STRING", query}, {"SCRIPT_NAME", "/cgi-bin/lumorafind"}};
  // A name missing from the map reads as unset, not as an empty value.
  source.Environment = [environment](const std::string& name) -> std::optional<std::string> {
    auto it = environment.find(name);
    if (it == environment.end()) return std::nullopt;
    return it->second;
  };
  source.ReadInput = [](void*, std::int64_t) -> std::int64_t { return 0; };
  auto output = std::make_shared<std::string>();
  web::TCgiSink sink;
  sink.Write = [output](std::string_view data) {
    output->append(data);
    return true;
  };

  search::TPageData data;
  data.Settings = catalogue::DefaultSettings(catalogue::SettingsReader::kSearchEngine);
  search::TSearchPages pages(data);
  web::TGeneralHttpEngine engine;
  // The pages were built before the request came in but go on reading the same data object, so
  // what is filled in here still shows. It is set before the page is put.
  engine.OnExecRequest = [&](web::TGeneralHttpEngine& e) {
    data.ProgramFileName = e.ExecutableName();
    // An alias the settings do not map: warned about, then dropped.
    const std::string alias = e.RequestVariable("DBName");
    if (!alias.empty()) {
      data.Warning = "The DB Alias, " + alias + ", is not mapped to a path in your configuration file!";
    }
    e.PutTemplate(pages.HttpKSearchPage);
  };
  engine.Execute(source, sink);
  return Answer{*output};
}

TEST(SearchPageRequest, UnknownAliasIsShownEscaped) {
  // The value decodes to a script element around alert('x'); its quotes must come out as &#x27;
  // and its angle brackets as entities.
  const Answer answer = Ask("DBName=%3Cscript%3Ealert(%27x%27)%3C/script%3E");
  EXPECT_EQ(answer.page.find("<script>"), std::string::npos);
  EXPECT_NE(answer.page.find("The DB Alias, &lt;script&gt;alert(&#x27;x&#x27;)&lt;/script&gt;, is not mapped"),
            std::string::npos);
  EXPECT_NE(answer.page.find("<FORM METHOD=\"POST\" ACTION=\"/cgi-bin/lumorafind\">"), std::string::npos);
  EXPECT_EQ(answer.page.rfind("Content-Type: text/html; charset=iso-8859-1\r\n\r\n<HTML>", 0), 0u);
}

TEST(SearchPageRequest, PageWithoutDatabaseStillAnswers) {
  const Answer answer = Ask("");
  // The handler opens no catalogue, so the error text replaces the keyword list. Without a Status
  // header a CGI reply counts as 200.
  EXPECT_NE(answer.page.find("Error encountered accessing your database!"), std::string::npos);
  EXPECT_EQ(answer.page.find("Status:"), std::string::npos);
}

}  // namespace
