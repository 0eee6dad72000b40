#include "imaging/sources/web_source.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using img::HttpFetch;
using img::THttpAddress;
using img::THttpSettings;
using img::TImgMemoryStream;

// Serves the given responses, one per connection, on a loopback port, and
// keeps the request heads it received.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::vector<std::string> responses) : responses_(std::move(responses)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listener_, 4);
    socklen_t length = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~LoopbackServer() {
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();
  }
  int Port() const { return port_; }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Valid once the fetch has returned.
  const std::vector<std::string>& Requests() const { return requests_; }

 private:
  void Serve() {
    for (const std::string& response : responses_) {
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::string head;
      char buffer[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        head.append(buffer, size_t(n));
      }
      requests_.push_back(head);
      size_t sent = 0;
      while (sent < response.size()) {
        const ssize_t n = send(fd, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += size_t(n);
      }
      close(fd);
    }
  }

  std::vector<std::string> responses_;
  std::vector<std::string> requests_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

std::string Response(const std::string& status, const std::string& body, bool withLength = true,
                     const std::string& extra = "") {
  std::string r = "HTTP/1.1 " + status + "\r\nConnection: close\r\n" + extra;
  if (withLength) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

std::string BodyOf(TImgMemoryStream& s) { return s.Text(); }

std::string SampleBody(size_t n) {
  std::string body(n, '\0');
  for (size_t i = 0; i < n; ++i) body[i] = char(i * 131 % 251);
  body.replace(0, 2, "BM");
  return body;
}

TEST(ParseHttpAddress, HostPortAndPath) {
  struct Case {
    const char* address;
    bool ok;
    const char* host;
    int port;
    const char* path;
  };
  const Case cases[] = {
      {"http://example.org/a/b.jpg", true, "example.org", 80, "/a/b.jpg"},
      {"HTTP://Example.org:8080/x?y=1", true, "Example.org", 8080, "/x?y=1"},
      {"http://host:abc/x", true, "host", 80, "/x"},
      {"http://host:99999/x", true, "host", 80, "/x"},
      {"http://host:/x", true, "host", 80, "/x"},
      {"http://host", true, "host", 80, "/"},
      {"http://host:81", true, "host", 81, "/"},
      {"https://host/x", false, "", 0, ""},
      {"ftp://host/x", false, "", 0, ""},
      {"http:/host/x", false, "", 0, ""},
      {"http:///x", false, "", 0, ""},
      {"http://user@host/x", false, "", 0, ""},
      {"http://a b/x", false, "", 0, ""},
      {"http://host/a\r\nX-Injected: 1", false, "", 0, ""},
      {"http://host/a b", false, "", 0, ""},
  };
  for (const Case& c : cases) {
    THttpAddress a;
    ASSERT_EQ(img::ParseHttpAddress(c.address, a), c.ok) << c.address;
    if (!c.ok) continue;
    EXPECT_EQ(a.host, c.host) << c.address;
    EXPECT_EQ(a.port, c.port) << c.address;
    EXPECT_EQ(a.path, c.path) << c.address;
  }
}

TEST(HttpFetch, OkAnswerDeliversTheBodyWithProgress) {
  const std::string body = SampleBody(300000);
  LoopbackServer server({Response("200 OK", body)});
  TImgMemoryStream stream;
  std::vector<int> percents;
  ASSERT_TRUE(HttpFetch(server.Url("/img/a.bmp"), {}, stream,
                        [&percents](int p) { percents.push_back(p); }));
  EXPECT_EQ(BodyOf(stream), body);
  EXPECT_EQ(stream.Position(), 0);
  ASSERT_FALSE(percents.empty());
  EXPECT_EQ(percents.back(), 100);
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].rfind("GET /img/a.bmp HTTP/1.1\r\n", 0), 0u) << server.Requests()[0];
  EXPECT_NE(server.Requests()[0].find("User-Agent: Mozilla/4.*"), std::string::npos);
}

TEST(HttpFetch, BodyWithoutLengthIsReadToTheEnd) {
  const std::string body = SampleBody(5000);
  LoopbackServer server({Response("200 OK", body, false)});
  TImgMemoryStream stream;
  ASSERT_TRUE(HttpFetch(server.Url("/x"), {}, stream));
  EXPECT_EQ(BodyOf(stream), body);
}

TEST(HttpFetch, FailuresLeaveTheBodyEmpty) {
  struct Case {
    const char* name;
    std::vector<std::string> responses;
  };
  const std::vector<Case> cases = {
      {"not found", {Response("404 Not Found", "<html>missing</html>")}},
      {"server error", {Response("500 Internal Server Error", "oops")}},
      {"empty body", {Response("200 OK", "")}},
      {"redirect to nowhere useful", {Response("302 Found", "", true, "Location: /y\r\n"),
                                      Response("404 Not Found", "no")}},
  };
  for (const Case& c : cases) {
    LoopbackServer server(c.responses);
    TImgMemoryStream stream;
    stream.Write("old", 3);
    EXPECT_FALSE(HttpFetch(server.Url("/x"), {}, stream)) << c.name;
    EXPECT_EQ(stream.Size(), 0) << c.name;
  }
}

TEST(HttpFetch, RedirectWithinHttpIsFollowed) {
  const std::string body = SampleBody(100);
  LoopbackServer server({Response("301 Moved", "", true, "Location: /real.png\r\n"), Response("200 OK", body)});
  TImgMemoryStream stream;
  ASSERT_TRUE(HttpFetch(server.Url("/old.png"), {}, stream));
  EXPECT_EQ(BodyOf(stream), body);
  ASSERT_EQ(server.Requests().size(), 2u);
  EXPECT_EQ(server.Requests()[1].rfind("GET /real.png ", 0), 0u);
}

TEST(HttpFetch, BodyOverTheCapFails) {
  const int64_t saved = img::HttpMaxBodyBytes;
  img::HttpMaxBodyBytes = 1000;
  for (bool withLength : {true, false}) {
    LoopbackServer server({Response("200 OK", SampleBody(5000), withLength)});
    TImgMemoryStream stream;
    EXPECT_FALSE(HttpFetch(server.Url("/big"), {}, stream)) << withLength;
    EXPECT_EQ(stream.Size(), 0);
  }
  img::HttpMaxBodyBytes = saved;
}

TEST(HttpFetch, AbortFlagEndsTheTransfer) {
  LoopbackServer server({Response("200 OK", SampleBody(1000))});
  TImgMemoryStream stream;
  uint8_t abortFlag = 1;
  EXPECT_FALSE(HttpFetch(server.Url("/x"), {}, stream, {}, &abortFlag));
}

TEST(HttpFetch, NoServerFails) {
  int port;
  {
    LoopbackServer server({});
    port = server.Port();
  }
  TImgMemoryStream stream;
  EXPECT_FALSE(HttpFetch("http://127.0.0.1:" + std::to_string(port) + "/x", {}, stream));
}

TEST(HttpFetch, ProxyGetsTheAbsoluteAddressAndItsCredentialsWhichAreNotLogged) {
  const std::string body = SampleBody(64);
  LoopbackServer proxy({Response("200 OK", body)});
  THttpSettings settings;
  settings.proxyAddress = "http://127.0.0.1:" + std::to_string(proxy.Port());
  settings.proxyUser = "alice";
  settings.proxyPassword = "s3cret-pw";
  TImgMemoryStream stream;
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  const bool ok = HttpFetch("http://images.example.invalid:8080/p.jpg", settings, stream);
  const std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ok);
  EXPECT_EQ(BodyOf(stream), body);
  const std::string& request = proxy.Requests().at(0);
  EXPECT_EQ(request.rfind("GET http://images.example.invalid:8080/p.jpg HTTP/1.1\r\n", 0), 0u) << request;
  // Basic credentials of alice:s3cret-pw.
  EXPECT_NE(request.find("Proxy-Authorization: Basic YWxpY2U6czNjcmV0LXB3"), std::string::npos) << request;
  EXPECT_EQ(out.find("s3cret-pw"), std::string::npos);
}

TEST(ProxyUserAsksPreviewOnly, SettingWithTheHistoricDefault) {
  EXPECT_TRUE(img::ProxyUserAsksPreviewOnly("4q3r2s1"));
  EXPECT_FALSE(img::ProxyUserAsksPreviewOnly("4q3r2s"));
  EXPECT_FALSE(img::ProxyUserAsksPreviewOnly(""));
  const std::string saved = img::PreviewOnlyProxyUser;
  img::PreviewOnlyProxyUser = "";
  EXPECT_FALSE(img::ProxyUserAsksPreviewOnly("4q3r2s1"));
  EXPECT_FALSE(img::ProxyUserAsksPreviewOnly(""));
  img::PreviewOnlyProxyUser = "preview";
  EXPECT_TRUE(img::ProxyUserAsksPreviewOnly("preview"));
  img::PreviewOnlyProxyUser = saved;
}

}  // namespace
