// A made-up CGI request for the web layer's tests: an environment table and
// the bytes of standard input, with a count of the bytes the layer read.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "platform/web/http_engine.h"
#include "platform/web/request.h"

namespace web_test {

// Tests fill in the environment and input, then hand Source() and Sink() to the code under test.
// The results sit behind shared pointers, so they remain readable here after the callbacks have
// been passed on; copies of a FakeCgi share them too.
struct FakeCgi {
  std::map<std::string, std::string> environment;
  std::string input;
  std::shared_ptr<std::size_t> consumed = std::make_shared<std::size_t>(0);
  std::shared_ptr<std::string> output = std::make_shared<std::string>();
  std::shared_ptr<std::atomic<int>> exits = std::make_shared<std::atomic<int>>(0);

  web::TCgiSource Source() const {
    web::TCgiSource source;
    // The callbacks own copies of the environment and input, so later edits to the fields do not
    // reach a source already made.
    auto env = environment;
    source.Environment = [env](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    auto data = std::make_shared<std::string>(input);
    // The count doubles as the read position. Each call of Source() sets it back to 0, for earlier
    // sources as well.
    auto used = consumed;
    *used = 0;
    source.ReadInput = [data, used](void* buffer, std::int64_t count) -> std::int64_t {
      // Gives at most what is left: with 3 bytes remaining, a request for 10 returns 3 and the
      // next returns 0.
      const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(count), data->size() - *used);
      std::memcpy(buffer, data->data() + *used, n);
      *used += n;
      return static_cast<std::int64_t>(n);
    };
    return source;
  }

  web::TCgiSink Sink() const {
    web::TCgiSink sink;
    auto out = output;
    auto count = exits;
    sink.Write = [out](std::string_view data) {
      out->append(data);
      return true;
    };
    // Only counts the call and returns, so the test program keeps running.
    sink.Exit = [count](int) { ++*count; };
    return sink;
  }
};

inline FakeCgi Get(const std::string& query) {
  FakeCgi cgi;
  cgi.environment = {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", query}, {"SCRIPT_NAME", "/cgi-bin/lumorafind"}};
  return cgi;
}

// The declared length is taken from the body; a test that needs a mismatch can change the
// environment before calling Source().
inline FakeCgi Post(const std::string& body, const std::string& type = "application/x-www-form-urlencoded") {
  FakeCgi cgi;
  cgi.environment = {{"REQUEST_METHOD", "POST"},
                     {"CONTENT_TYPE", type},
                     {"CONTENT_LENGTH", std::to_string(body.size())},
                     {"SCRIPT_NAME", "/cgi-bin/lumorafind"}};
  cgi.input = body;
  return cgi;
}

}  // namespace web_test
