#include "imaging/sources/web_source.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <memory>
#include <vector>

#include "platform/os/system.h"

namespace img {

int HttpTimeoutSeconds = 60;
int64_t HttpMaxBodyBytes = int64_t(256) << 20;
namespace {

constexpr char kPrefix[] = "http://";
constexpr size_t kPrefixLength = sizeof kPrefix - 1;
constexpr char kAgent[] = "Mozilla/4.*";

bool HasHttpPrefix(const std::string& address) {
  if (address.size() < kPrefixLength) return false;
  for (size_t i = 0; i < kPrefixLength; ++i)
    if (std::tolower(static_cast<unsigned char>(address[i])) != kPrefix[i]) return false;
  return true;
}

// The port text as a number in 1..65535, else 80 as for any non-number.
int PortOfText(const std::string& text) {
  if (text.empty() || text.size() > 5) return 80;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 80;
    value = value * 10 + (c - '0');
  }
  return value >= 1 && value <= 65535 ? value : 80;
}

// Only what a host name or an IPv4 address holds, so the host cannot smuggle
// user information, a query or a second address into the request.
bool IsHostText(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
  });
}

bool IsPathText(const std::string& path) {
  return std::none_of(path.begin(), path.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7F;
  });
}

// libcurl and the two dozen libraries it brings are loaded on the first
// transfer, not at program start: most runs (a CGI search request above all)
// never fetch anything, and loading them costs more than the request itself.
struct TCurlCalls {
  CURLcode (*global_init)(long) = nullptr;
  CURL* (*easy_init)() = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
};

template <typename F>
bool FindCall(void* library, const char* name, F& call) {
  call = reinterpret_cast<F>(plat::SharedLibrarySymbol(library, name));
  return call != nullptr;
}

TCurlCalls LoadCurl() {
  TCurlCalls calls;
  // Kept loaded for the life of the process: handles may be in use anywhere.
  void* library = plat::LoadSharedLibrary("libcurl.so.4");
  if (library == nullptr) return calls;
  TCurlCalls found;
  if (FindCall(library, "curl_global_init", found.global_init) &&
      FindCall(library, "curl_easy_init", found.easy_init) &&
      FindCall(library, "curl_easy_cleanup", found.easy_cleanup) &&
      FindCall(library, "curl_easy_setopt", found.easy_setopt) &&
      FindCall(library, "curl_easy_perform", found.easy_perform) &&
      FindCall(library, "curl_easy_getinfo", found.easy_getinfo) &&
      found.global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK) {
    calls = found;
  }
  return calls;
}

// The loaded calls, or null when libcurl is missing or does not start.
const TCurlCalls* Curl() {
  static const TCurlCalls calls = LoadCurl();
  return calls.easy_init != nullptr ? &calls : nullptr;
}

// The owner may set the flag from another thread while a transfer runs.
bool FlagSet(const uint8_t* flag) {
  return flag != nullptr && std::atomic_ref<uint8_t>(*const_cast<uint8_t*>(flag)).load() != 0;
}

struct TTransfer {
  std::vector<uint8_t> body;
  int64_t limit = 0;
  bool tooLarge = false;
  const THttpProgress* progress = nullptr;
  const uint8_t* abortFlag = nullptr;
  int lastPercent = -1;
};

size_t CollectBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<TTransfer*>(user);
  const size_t n = size * count;
  if (int64_t(t->body.size()) + int64_t(n) > t->limit) {
    t->tooLarge = true;
    return 0;  // ends the transfer as a failure
  }
  t->body.insert(t->body.end(), data, data + n);
  return n;
}

int WatchTransfer(void* user, curl_off_t expected, curl_off_t received, curl_off_t, curl_off_t) {
  auto* t = static_cast<TTransfer*>(user);
  if (FlagSet(t->abortFlag)) return 1;
  if (expected > 0 && t->progress != nullptr && *t->progress) {
    const int percent = int(std::min<curl_off_t>(received, expected) * 100 / expected);
    if (percent != t->lastPercent) {
      t->lastPercent = percent;
      (*t->progress)(percent);
    }
  }
  return 0;
}

struct CurlDeleter {
  const TCurlCalls* calls;
  void operator()(CURL* c) const { calls->easy_cleanup(c); }
};

}  // namespace

bool ParseHttpAddress(const std::string& address, THttpAddress& parsed) {
  if (!HasHttpPrefix(address)) return false;
  const std::string rest = address.substr(kPrefixLength);
  const size_t slash = rest.find('/');
  std::string hostPart = rest.substr(0, slash);
  // An address without a path asks for the server's root.
  std::string path = slash == std::string::npos ? std::string("/") : rest.substr(slash);
  int port = 80;
  const size_t colon = hostPart.find(':');
  if (colon != std::string::npos) {
    port = PortOfText(hostPart.substr(colon + 1));
    hostPart.resize(colon);
  }
  if (!IsHostText(hostPart) || !IsPathText(path)) return false;
  parsed.host = std::move(hostPart);
  parsed.port = port;
  parsed.path = std::move(path);
  return true;
}

bool HttpFetch(const std::string& address, const THttpSettings& settings, TImgMemoryStream& body,
               const THttpProgress& progress, const uint8_t* abortFlag) {
  body.SetSize(0);
  body.SetPosition(0);
  THttpAddress parsed;
  if (!ParseHttpAddress(address, parsed)) return false;

  const TCurlCalls* api = Curl();
  if (api == nullptr) return false;
  std::unique_ptr<CURL, CurlDeleter> curl(api->easy_init(), CurlDeleter{api});
  if (!curl) return false;
  CURL* c = curl.get();

  const std::string url =
      "http://" + parsed.host + ":" + std::to_string(parsed.port) + parsed.path;
  TTransfer transfer;
  transfer.limit = std::max<int64_t>(HttpMaxBodyBytes, 0);
  transfer.progress = &progress;
  transfer.abortFlag = abortFlag;
  const long timeout = std::max(HttpTimeoutSeconds, 1);

  api->easy_setopt(c, CURLOPT_URL, url.c_str());
  api->easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  api->easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http");
  api->easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  api->easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  api->easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  api->easy_setopt(c, CURLOPT_VERBOSE, 0L);  // a trace would show proxy credentials
  api->easy_setopt(c, CURLOPT_USERAGENT, kAgent);
  api->easy_setopt(c, CURLOPT_TIMEOUT, timeout);
  api->easy_setopt(c, CURLOPT_CONNECTTIMEOUT, std::min(timeout, 15L));
  api->easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(transfer.limit));
  api->easy_setopt(c, CURLOPT_WRITEFUNCTION, &CollectBody);
  api->easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  api->easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &WatchTransfer);
  api->easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  api->easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  if (settings.proxyAddress.empty()) {
    // Direct, as asked: proxies named in the environment are not used either.
    api->easy_setopt(c, CURLOPT_PROXY, "");
  } else {
    api->easy_setopt(c, CURLOPT_PROXY, settings.proxyAddress.c_str());
    api->easy_setopt(c, CURLOPT_PROXYUSERNAME, settings.proxyUser.c_str());
    api->easy_setopt(c, CURLOPT_PROXYPASSWORD, settings.proxyPassword.c_str());
  }

  const CURLcode result = api->easy_perform(c);
  long status = 0;
  api->easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (result != CURLE_OK || status != 200 || transfer.tooLarge || transfer.body.empty()) return false;
  if (FlagSet(abortFlag)) return false;

  body.Write(transfer.body.data(), int64_t(transfer.body.size()));
  body.SetPosition(0);
  return true;
}

}  // namespace img
