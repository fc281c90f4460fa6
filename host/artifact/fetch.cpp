// Fetching an artifact's source over HTTPS with libcurl (loaded on first
// use). Redirects are followed here rather than by curl so that each target
// can be checked: a hop from https to anything else would hand an executable
// to whoever can answer in the clear, so it is refused. Certificate and name checks are
// never switched off; tests give their own trust anchor instead.
#include <chrono>
#include <memory>

#include "host/artifact/artifact.h"
#include "internal/base/text.h"
#include "internal/libcurl/libcurl.h"

namespace artifact {

namespace {

// Carries the function table because the library is loaded at run time and easy_cleanup can be
// reached only through it. unique_ptr does not call a deleter for a null handle, so a failed
// easy_init needs no special case.
struct CurlFree {
  const libcurl::Api* api;
  void operator()(CURL* h) const { api->easy_cleanup(h); }
};
struct SlistFree {
  const libcurl::Api* api;
  void operator()(curl_slist* l) const { api->slist_free_all(l); }
};
using CurlPtr = std::unique_ptr<CURL, CurlFree>;
using SlistPtr = std::unique_ptr<curl_slist, SlistFree>;

// Ten redirects are followed and the eleventh is an error, which ends a redirect loop.
constexpr int kMaxRedirects = 10;

// Collects the body of a 200 answer, refusing (by stopping the transfer)
// anything past the limit. Bodies of redirects and error pages are dropped.
struct Sink {
  const libcurl::Api* api = nullptr;
  // Not owned. onData asks it for the status of the answer whose body is arriving.
  CURL* h = nullptr;
  std::string body;
  bool tooLarge = false;
};

// libcurl calls this for each piece of a body. Returning n for a status other than 200 tells it
// the bytes were taken, so the transfer ends normally and fetch can act on the status.
size_t onData(char* p, size_t size, size_t count, void* user) {
  auto* s = static_cast<Sink*>(user);
  size_t n = size * count;
  long code = 0;
  s->api->easy_getinfo(s->h, CURLINFO_RESPONSE_CODE, &code);
  if (code != 200) return n;
  // Written as a subtraction so that a sum cannot overflow; the body never exceeds the limit, so
  // the difference cannot wrap. With 67108860 bytes held, 4 more are accepted and 5 are refused.
  if (n > kMaxSourceBytes - s->body.size()) {
    s->tooLarge = true;
    return 0;  // anything but n aborts the transfer
  }
  s->body.append(p, n);
  return n;
}

// Other 3xx codes, such as 304, are not followed and end in fetch as "returned HTTP 304".
bool isRedirect(long code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// Schemes are compared without regard to case. A URL shorter than the scheme gives a shorter
// substr, which does not match.
bool isHTTPS(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  return base::EqualFoldASCII(url.substr(0, kScheme.size()), kScheme);
}

base::Error setup(const libcurl::Api& api, CURL* h, curl_slist* headers, Sink* sink, char* errbuf,
                  const FetchOptions& opts) {
  CURLcode rc = CURLE_OK;
  // Keeps the first failure and skips the options after it, so one test at the end covers them
  // all. Numbers are passed as long (1L, 2L) because curl_easy_setopt is variadic and reads a long
  // for them.
  auto set = [&](CURLoption o, auto v) {
    if (rc == CURLE_OK) rc = api.easy_setopt(h, o, v);
  };
  set(CURLOPT_ERRORBUFFER, errbuf);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_HTTPGET, 1L);
  set(CURLOPT_HTTPHEADER, headers);
  set(CURLOPT_USERAGENT, "quorvane-host");
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_WRITEFUNCTION, onData);
  set(CURLOPT_WRITEDATA, sink);
  if (!opts.CAFile.empty()) set(CURLOPT_CAINFO, opts.CAFile.c_str());
  if (rc != CURLE_OK)
    return base::Error::New(std::string("configure the HTTP client: ") + api.easy_strerror(rc));
  return {};
}

}  // namespace

std::string cacheBust(std::string_view url, int64_t nanos) {
  return fmt::format("{}{}cb={}", url, url.find('?') == std::string_view::npos ? "?" : "&", nanos);
}

base::Result<fetched> fetch(const std::string& source, std::string_view prefix, const FetchOptions& opts) {
  auto loaded = libcurl::Load();
  if (!loaded) return base::Fail("Get {}: {}", base::Quote(source), base::Cause(loaded.error()));
  const libcurl::Api& api = **loaded;
  using clock = std::chrono::steady_clock;
  // The deadline uses the steady clock, so setting the system time cannot stretch or cut it. The
  // cache-busting value below needs the wall clock, to differ between runs of the program.
  const auto deadline = clock::now() + opts.Timeout;
  const int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  std::string url = cacheBust(source, nanos);

  CurlPtr h(api.easy_init(), CurlFree{&api});
  // libcurl keeps the pointer to this list and does not copy it, so it must live until the last
  // easy_perform.
  SlistPtr headers(api.slist_append(nullptr, "Cache-Control: no-cache"), SlistFree{&api});
  if (!h || !headers) return base::Error::New("Get " + base::Quote(url) + ": cannot start an HTTP client");
  Sink sink;
  sink.api = &api;
  sink.h = h.get();
  char errbuf[CURL_ERROR_SIZE] = {};
  if (auto err = setup(api, h.get(), headers.get(), &sink, errbuf, opts)) return err;

  // One pass per hop, on the same handle. Hops 0 to 9 may each lead to another request; a redirect
  // at hop 10 fails the test 10 + 1 > 10.
  for (int hops = 0;; ++hops) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    api.easy_setopt(h.get(), CURLOPT_URL, url.c_str());
    // Each hop gets what is left of the whole time: after 20 s of 60 s, 40000 ms. Zero would mean
    // no limit to libcurl, so a spent deadline becomes 1 ms.
    api.easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(left, 1)));
    // Cleared so that the text of an earlier hop is not reported for this one; an empty buffer
    // selects easy_strerror below.
    errbuf[0] = '\0';
    sink.body.clear();
    CURLcode rc = api.easy_perform(h.get());
    // Tested before rc, because stopping the transfer in onData also makes easy_perform fail, with
    // a less useful message.
    if (sink.tooLarge) {
      return base::Error::New(
          fmt::format("{} returned more than {} bytes; refused rather than install a cut-off copy", source,
                      kMaxSourceBytes));
    }
    if (rc != CURLE_OK) {
      return base::Error::New("Get " + base::Quote(url) + ": " +
                              (errbuf[0] ? errbuf : api.easy_strerror(rc)));
    }
    long code = 0;
    api.easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &code);
    char* next = nullptr;
    // A redirect without a target falls through to the status test and is reported by its code.
    // The string belongs to the handle, so it is copied into url before the next transfer.
    if (isRedirect(code) && api.easy_getinfo(h.get(), CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next) {
      if (hops + 1 > kMaxRedirects) {
        return base::Error::New(
            fmt::format("Get {}: stopped after {} redirects", base::Quote(next), kMaxRedirects));
      }
      if (!isHTTPS(next)) {
        return base::Error::New("Get " + base::Quote(url) + ": redirect to " + base::Quote(next) +
                                " refused: only https is followed");
      }
      url = next;
      continue;
    }
    if (code != 200) return base::Error::New(fmt::format("{} returned HTTP {}", source, code));
    break;
  }

  if (sink.body.empty()) return base::Error::New(source + " returned an empty body");
  if (!prefix.empty() && !sink.body.starts_with(prefix)) {
    return base::Error::New(
        fmt::format("{} did not return the expected content (should begin {}); a site that answers 200 for a "
                    "missing file will do exactly this",
                    source, base::Quote(prefix)));
  }
  fetched f;
  // Hashed before the move, which leaves sink.body unspecified.
  f.SHA = sum(sink.body);
  f.Body = std::move(sink.body);
  return f;
}

}  // namespace artifact
