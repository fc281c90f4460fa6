/*
 * Runs HTTP requests one at a time on a libcurl handle that the session keeps between calls. Do
 * sets the handle's options afresh, points the callbacks at a Sink on its own stack and blocks in
 * easy_perform. Meanwhile onHeader and onBody fill the Sink's response and onProgress watches the
 * context; the Sink's flags then let Do tell an oversized answer or a spent descriptor budget from
 * libcurl's other failures. Sockets are entered in a process-wide table under a mutex, because a
 * kept connection outlives the call that opened it.
 */
#include "internal/libcurl/http.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <unistd.h>

#include <fmt/format.h>
#include <sys/socket.h>

#include "internal/base/http_reason.h"
#include "internal/base/text.h"
#include "internal/fdbudget/budget.h"
#include "internal/libcurl/libcurl.h"

namespace libcurl {

// Do wraps this one object, so callers test for it with Is and not by the text, which names the
// cap.
const base::Error ErrTooLarge = base::Error::New("the answer is too large");

namespace {

// What the callbacks fill while a transfer runs.
struct Sink {
  const deadline::Context* ctx = nullptr;
  // Applied to the header lines and to the body separately, so an answer may hold up to twice
  // this.
  size_t max = 0;
  Response resp;
  size_t headerBytes = 0;
  bool cutBody = false;
  // Set by onBody when it stopped the transfer on purpose; Do then treats libcurl's write error as
  // success.
  bool cut = false;
  bool tooLarge = false;
  bool noDescriptor = false;  // the descriptor budget had no place for a socket
};

// Every socket the client opens holds a place in the process's descriptor
// budget until it is closed, which may be long after the request that
// opened it (a kept connection): the places are kept by socket.
std::mutex placesMu;
// Allocated once and never destroyed, so a socket closed during static destruction still finds the
// map. Hold placesMu while using it.
std::map<curl_socket_t, fdbudget::Token>& places() {
  static auto* m = new std::map<curl_socket_t, fdbudget::Token>();
  return *m;
}

// Takes the place before making the socket, so a spent budget costs no system call. Only that case
// sets noDescriptor; when socket() itself fails, the token is dropped on return and Do reports
// libcurl's own error.
curl_socket_t openSocket(void* user, curlsocktype, curl_sockaddr* a) {
  fdbudget::Token place = fdbudget::Process().Take(fdbudget::Use::kFetch);
  if (!place) {
    static_cast<Sink*>(user)->noDescriptor = true;
    return CURL_SOCKET_BAD;
  }
  int fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  std::lock_guard lock(placesMu);
  places()[fd] = std::move(place);
  return fd;
}

int closeSocket(void*, curl_socket_t fd) {
  int rc = ::close(fd);
  std::lock_guard lock(placesMu);
  places().erase(fd);
  return rc;
}

// The reason phrase of a status line ("HTTP/1.1 403 Forbidden\r\n").
std::string reasonOf(std::string_view line) {
  // In "HTTP/1.1 403 Go Away" the first space is at 8 and the second at 12, so the phrase starts
  // at 13. A line that ends after the code has no second space and gives "".
  size_t code = line.find(' ');
  if (code == std::string_view::npos) return "";
  size_t phrase = line.find(' ', code + 1);
  if (phrase == std::string_view::npos) return "";
  return std::string(base::TrimSpace(line.substr(phrase + 1)));
}

// libcurl hands the body over in pieces of any size. The stored body never exceeds max, so the
// subtraction cannot wrap. With max 4096 and 4000 bytes held, a piece of 1000 is over the 96 left:
// cutBody keeps those 96 and ends the transfer, otherwise the answer is marked too large. A piece
// that exactly fills the room is accepted.
size_t onBody(char* p, size_t size, size_t count, void* user) {
  auto* s = static_cast<Sink*>(user);
  size_t n = size * count;
  if (n > s->max - s->resp.body.size()) {
    if (s->cutBody) {
      s->resp.body.append(p, s->max - s->resp.body.size());
      s->cut = true;
    } else {
      s->tooLarge = true;
    }
    return 0;  // anything but n stops the transfer
  }
  s->resp.body.append(p, n);
  return n;
}

// Called once for each header line, line ending included. The cap counts those raw bytes, leaves
// out the status line, and refuses the answer even when cutBody is set, since only bodies are cut.
size_t onHeader(char* p, size_t size, size_t count, void* user) {
  auto* s = static_cast<Sink*>(user);
  size_t n = size * count;
  std::string_view line(p, n);
  if (line.starts_with("HTTP/")) {
    // A new answer (after an interim 100 Continue): only the last one counts.
    s->resp.headers.clear();
    s->resp.reason = reasonOf(line);
    s->headerBytes = 0;
    return n;
  }
  s->headerBytes += n;
  if (s->headerBytes > s->max) {
    s->tooLarge = true;
    return 0;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;  // the blank line, or a folded one
  auto name = base::TrimSpace(line.substr(0, colon));
  auto value = base::TrimSpace(line.substr(colon + 1));
  s->resp.headers.emplace_back(std::string(name), std::string(value));
  return n;
}

// libcurl calls this during the transfer, about once a second even when no data moves, so a
// cancelled context ends a stalled request too.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* s = static_cast<Sink*>(user);
  return s->ctx->Err() ? 1 : 0;  // non-zero aborts the transfer
}

// Carries the function table because the list has to be freed through the same loaded library that
// built it.
struct SlistFree {
  const Api* api;
  void operator()(curl_slist* l) const { api->slist_free_all(l); }
};

}  // namespace

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFoldASCII(k, name)) return v;
  }
  return "";
}

// A code with neither a sent nor a standard phrase gives the bare number, as 599 does.
std::string Response::StatusText() const {
  std::string_view phrase = reason.empty() ? base::HTTPReason(status) : std::string_view(reason);
  return phrase.empty() ? std::to_string(status) : fmt::format("{} {}", status, phrase);
}

// Owns the libcurl handle. Cleaning it up also closes the kept connection, and closeSocket then
// gives back its place in the budget. h stays null when easy_init failed, and there is nothing to
// clean up.
struct Session::Handle {
  const Api* api = nullptr;
  CURL* h = nullptr;
  ~Handle() {
    if (h != nullptr) api->easy_cleanup(h);
  }
};

Session::Session(Options o) : opts_(std::move(o)) {}
// Defined here because unique_ptr can delete a Handle only where the type is complete, and the
// header just declares it.
Session::~Session() = default;

// The context is checked before the library is loaded or a handle made, so an ended one costs
// nothing. The handle is made on the first call and reused after that.
base::Result<Response> Session::Do(const deadline::Context& ctx, const Request& r) {
  auto fail = [&](std::string_view why) { return base::Fail("{} {}: {}", r.method, r.url, why); };
  if (auto e = ctx.Err()) return base::Fail("{} {}: {}", r.method, r.url, base::Cause(e));
  auto left = ctx.Left(opts_.perRequest);
  // Zero must not reach CURLOPT_TIMEOUT_MS, where libcurl takes it to mean no time limit.
  if (left.count() <= 0) return base::Fail("{} {}: {}", r.method, r.url, base::Cause(deadline::ErrExpired));

  auto loaded = Load();
  if (!loaded) return base::Fail("{} {}: {}", r.method, r.url, base::Cause(loaded.error()));
  const Api& api = **loaded;
  if (!h_) {
    auto h = std::make_unique<Handle>();
    h->api = &api;
    h->h = api.easy_init();
    if (h->h == nullptr) return fail("cannot start an HTTP client");
    h_ = std::move(h);
  } else {
    api.easy_reset(h_->h);  // keeps the open connection
  }
  CURL* h = h_->h;

  std::unique_ptr<curl_slist, SlistFree> headers(nullptr, SlistFree{&api});
  // No "Expect: 100-continue" pause before a larger body.
  for (const auto& line : r.headers) headers.reset(api.slist_append(headers.release(), line.c_str()));
  headers.reset(api.slist_append(headers.release(), "Expect:"));
  if (!headers) return fail("cannot start an HTTP client");

  Sink sink;
  sink.ctx = &ctx;
  sink.max = opts_.maxBody;
  sink.cutBody = opts_.cutBody;
  char errbuf[CURL_ERROR_SIZE] = {};
  CURLcode rc = CURLE_OK;
  // After the first failure the remaining options are skipped and rc keeps that error, so one
  // check after the last option is enough.
  auto set = [&](CURLoption o, auto v) {
    if (rc == CURLE_OK) rc = api.easy_setopt(h, o, v);
  };
  set(CURLOPT_URL, r.url.c_str());
  set(CURLOPT_ERRORBUFFER, errbuf);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_USERAGENT, "quorvane-host");
  set(CURLOPT_PROTOCOLS_STR, opts_.protocols.c_str());
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!opts_.caFile.empty()) set(CURLOPT_CAINFO, opts_.caFile.c_str());
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_WRITEFUNCTION, onBody);
  set(CURLOPT_WRITEDATA, &sink);
  set(CURLOPT_HEADERFUNCTION, onHeader);
  set(CURLOPT_HEADERDATA, &sink);
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, onProgress);
  set(CURLOPT_XFERINFODATA, &sink);
  set(CURLOPT_OPENSOCKETFUNCTION, openSocket);
  set(CURLOPT_OPENSOCKETDATA, &sink);
  set(CURLOPT_CLOSESOCKETFUNCTION, closeSocket);
  set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(nullptr));
  if (r.method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else if (r.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else {
    if (r.method != "POST") set(CURLOPT_CUSTOMREQUEST, r.method.c_str());
    // POSTFIELDS makes the request a POST, and CUSTOMREQUEST changes only the verb sent, so a PUT
    // with a body goes out as PUT. POST comes here even with an empty body, to send a length of 0.
    // libcurl does not copy the body; r must live until easy_perform returns.
    if (r.method == "POST" || !r.body.empty()) {
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
      set(CURLOPT_POSTFIELDS, r.body.data());
    }
  }
  if (rc != CURLE_OK) return fail(std::string("configure the HTTP client: ") + api.easy_strerror(rc));

  rc = api.easy_perform(h);
  // The handle outlives this call; it must not keep pointers into it.
  api.easy_setopt(h, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  api.easy_setopt(h, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  api.easy_setopt(h, CURLOPT_OPENSOCKETDATA, static_cast<void*>(nullptr));
  // Looked at before rc, which for a stopped callback says only that writing failed.
  if (sink.tooLarge) {
    return base::Fail(
        "{} {}: {}", r.method, r.url,
        base::Cause(base::Error::Wrap(fmt::format("the answer is over {} bytes", opts_.maxBody), {ErrTooLarge})));
  }
  if (rc == CURLE_WRITE_ERROR && sink.cut) rc = CURLE_OK;  // ended by the cut, not by a fault
  if (rc != CURLE_OK && sink.noDescriptor) {
    return base::Fail("{} {}: no descriptor is free for the connection: {}", r.method, r.url,
                      base::Cause(fdbudget::ErrSpent));
  }
  if (rc != CURLE_OK) {
    // The context's own error is reported only for the two codes an ended context can cause;
    // another fault keeps its own text even if the context has ended meanwhile.
    if (auto e = ctx.Err(); e && (rc == CURLE_ABORTED_BY_CALLBACK || rc == CURLE_OPERATION_TIMEDOUT)) {
      return base::Fail("{} {}: {}", r.method, r.url, base::Cause(e));
    }
    // The request's time was what the deadline left: it is the deadline
    // that ran out, a moment before the context itself sees it.
    if (rc == CURLE_OPERATION_TIMEDOUT && left < opts_.perRequest) {
      // With 30 s per request and 200 ms left on the deadline, the timeout was 200 ms and this is
      // ErrExpired. When the full 30 s ran out, the failure is libcurl's timeout below.
      return base::Fail("{} {}: {}", r.method, r.url, base::Cause(deadline::ErrExpired));
    }
    // libcurl does not fill the buffer for every error, hence the general text for the code.
    return fail(errbuf[0] != '\0' ? errbuf : api.easy_strerror(rc));
  }
  api.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &sink.resp.status);
  // The move is spelled out because a member of a local is not moved on return by itself.
  return std::move(sink.resp);
}

}  // namespace libcurl
