// Loading an image body from an http address. The transfer runs through
// libcurl, restricted to plain http (redirects included), with a time limit
// and a cap on the body size; the body is handed back in memory for the I/O
// object to detect and decode like any stream.
//
// Contract:
// - Only addresses that begin with "http://" (any case) are fetched. The host
//   runs to the first '/', an optional ":port" follows it (80 when the text is
//   not a port number); without a path the request asks for "/".
// - A fetch succeeds only with a final status of 200 and a non-empty body of
//   at most HttpMaxBodyBytes; anything else (no connection, time-out, other
//   status, empty or oversized body, abort) is a failure and the body is left
//   empty.
// - Proxy credentials go to the proxy only and are never written to any log
//   or message.
// - Safe to call from several threads at once (one transfer handle each).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "imaging/io/source_procs.h"
#include "imaging/io/streams.h"

namespace img {

// Time limit of one whole transfer, seconds (connection: at most 15 of them).
extern int HttpTimeoutSeconds;
// Largest body accepted, bytes.
extern int64_t HttpMaxBodyBytes;

struct THttpAddress {
  std::string host;
  int port = 80;
  std::string path;  // begins with '/'
};

// Splits an address; false when it is not an http address or its host is
// empty or holds characters that have no place in a host name, or the path
// holds control characters or blanks.
bool ParseHttpAddress(const std::string& address, THttpAddress& parsed);

// Fetches the body of `address` into `body` (from its start). `abortFlag`,
// when given, is polled during the transfer: non-zero ends it as a failure.
bool HttpFetch(const std::string& address, const THttpSettings& settings, TImgMemoryStream& body,
               const THttpProgress& progress = {}, const uint8_t* abortFlag = nullptr);

}  // namespace img
