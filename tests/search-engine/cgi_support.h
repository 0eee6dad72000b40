// Runs the search engine's request handling over a made-up CGI request:
// the environment and body are the test's, the page is caught, the log
// lines are kept.
#pragma once

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/web/http_engine.h"
#include "search-engine/search_module.h"
#include "tests/support/files_and_tools.h"
#include "tests/support/temp_dir.h"

namespace search::test {

// A catalogue of the given number of files from the catalogue writer in
// dir/db, with its SQLite twin dir/cat.sqlite and an empty dir/tmp; the
// writer's exit status.
inline int WriteGeneratedCatalogue(const lumora_test::TempDir& dir, int files, int seed) {
  std::filesystem::create_directories(dir.File("db"));
  std::filesystem::create_directories(dir.File("tmp"));
  const std::string tool = std::string(LUMORA_TOOLS_DIR) + "/catalogue-writer";
  return lumora_test::RunTool(tool + " --generate " + std::to_string(files) + " --seed " + std::to_string(seed) +
                              " --sqlite " + dir.File("cat.sqlite") + " " + dir.File("db"));
}

// A catalogue from the catalogue writer's folder scan of files with the
// given names (UTF-8, as the disk spells them; each holds its name) in
// dir/pics: the catalogue in dir/db, its SQLite twin dir/cat.sqlite, and
// dir/lumorafind.ini over it (thumbnails left alone, dir/tmp for the
// session). The writer's exit status.
inline int WriteNamedCatalogue(const lumora_test::TempDir& dir, const std::vector<std::string>& names) {
  const std::string pics = dir.File("pics");
  for (const char* folder : {"pics", "db", "tmp"}) std::filesystem::create_directories(dir.File(folder));
  for (const std::string& name : names) std::ofstream(pics + "/" + name) << name << "\n";
  std::ofstream(dir.File("lumorafind.ini"))
      << "[Configuration]\nVersion=Lumora v3.0\nAutoCreateThumbs=False\nDatabasePath=" << dir.File("db")
      << "\nTempPath=" << dir.File("tmp") << "\n";
  return lumora_test::RunTool(std::string(LUMORA_TOOLS_DIR) + "/catalogue-writer --folder " + pics + " --sqlite " +
                              dir.File("cat.sqlite") + " " + dir.File("db"));
}

// A search result over rows the test gives.
class TFakeResult : public TSearchResult {
 public:
  explicit TFakeResult(std::vector<THitRow> rows) : rows_(std::move(rows)) {}
  std::int64_t RecordCount() override { return std::int64_t(rows_.size()); }
  bool Eof() override { return i_ >= rows_.size(); }
  THitRow Row() override { return rows_[i_]; }
  void Next() override { ++i_; }

 private:
  std::vector<THitRow> rows_;
  std::size_t i_ = 0;
};

struct TCgiAnswer {
  std::string page;
  std::vector<std::string> log;
  std::int64_t total = 0;
  bool sqlRun = false;
  std::string sql;
};

// atPage, when given, runs as the page starts to go out; setUp, when
// given, before the request is read.
inline TCgiAnswer RunCgi(const std::string& programFolder, const std::string& query, TCatalogueOpener opener,
                         const std::string& method = "GET", TThumbnailMaker thumbnails = {},
                         std::function<void()> atPage = {},
                         const std::function<void(TSearchDataModule&)>& setUp = {}) {
  TCgiAnswer answer;
  std::map<std::string, std::string> env = {{"REQUEST_METHOD", method}, {"SCRIPT_NAME", "/cgi-bin/lumorafind"}};
  std::string body;
  if (method == "POST") {
    body = query;
    env["CONTENT_TYPE"] = "application/x-www-form-urlencoded";
    env["CONTENT_LENGTH"] = std::to_string(body.size());
  } else {
    env["QUERY_STRING"] = query;
  }
  web::TCgiSource source;
  source.Environment = [env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  auto offset = std::make_shared<std::size_t>(0);
  source.ReadInput = [body, offset](void* buffer, std::int64_t count) -> std::int64_t {
    const std::size_t n = std::min<std::size_t>(std::size_t(count), body.size() - *offset);
    std::memcpy(buffer, body.data() + *offset, n);
    *offset += n;
    return std::int64_t(n);
  };
  web::TCgiSink sink;
  sink.Write = [&answer, &atPage](std::string_view data) {
    if (atPage) std::exchange(atPage, nullptr)();
    answer.page.append(data);
    return true;
  };
  sink.Exit = [](int) {};
  auto log = [&answer](std::string_view text) { answer.log.emplace_back(text); };
  TSearchDataModule module(programFolder, std::move(opener), std::move(thumbnails), log);
  if (setUp) setUp(module);
  web::TGeneralHttpEngine engine;
  module.Attach(engine);
  engine.Execute(source, sink);
  answer.total = module.Data().Total;
  answer.sqlRun = module.SqlRun();
  answer.sql = module.LastSql();
  return answer;
}

// For rows whose pictures exist only in the test: their folders take files.
inline void FoldersTakeThumbnails(TSearchDataModule& module) {
  module.CanWriteIn = [](const std::string&, std::string&) { return true; };
}

inline bool HasLine(const TCgiAnswer& a, const std::string& text) {
  for (const std::string& line : a.log) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace search::test
