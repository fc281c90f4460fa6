#include "acme/server/listen/listen.h"

#include "mcp/http/handler.h"

namespace acmeserver {

namespace {

// The target the server routes by: the core hands over the path already
// decoded, so the two characters that would change how the server reads
// it again are put back in their escaped form.
std::string targetOf(const mcphttp::Request& r) {
  std::string t;
  t.reserve(r.path.size() + r.rawQuery.size() + 1);
  for (char c : r.path) {
    if (c == '%') {
      t += "%25";
    } else if (c == '?') {
      t += "%3F";
    } else {
      t += c;
    }
  }
  if (!r.rawQuery.empty()) t += "?" + r.rawQuery;
  return t;
}

HTTPRequest toServer(const mcphttp::Request& r) {
  HTTPRequest q;
  q.method = r.method;
  q.target = targetOf(r);
  q.headers = r.headers;
  q.body = r.body;
  q.bodyTooLarge = r.bodyCut;
  q.bodyError = r.bodyError;
  q.remoteAddr = r.remoteAddr;
  return q;
}

void fromServer(HTTPResponse a, mcphttp::Response& w) {
  w.status = a.status;
  for (auto& [k, v] : a.headers) w.Add(k, std::move(v));
  w.body = std::move(a.body);
}

}  // namespace

// Everyone may ask: the listener is on loopback, and nginx in front decides
// who reaches it.
class Listening::handler : public mcphttp::Handler {
 public:
  std::shared_ptr<Server> server;  // set before the first request

  bool Admit(mcphttp::Request&, mcphttp::Response&) override { return true; }
  // One byte more than the server takes, so it can tell a body too large.
  size_t BodyLimit(const mcphttp::Request&) const override { return kMaxBody + 1; }
  void Serve(mcphttp::Request& r, mcphttp::Response& w) override {
    fromServer(server->ServeHTTP(toServer(r)), w);
  }
};

base::Result<std::unique_ptr<Listening>> Listening::Bind(const std::string& addr) {
  std::unique_ptr<Listening> l(new Listening());
  l->handler_ = std::make_shared<handler>();
  auto listener = mcphttp::Listener::Listen(l->handler_, addr);
  if (!listener) return listener.error();
  l->listener_ = std::move(*listener);
  return l;
}

Listening::~Listening() { Stop(); }

std::string Listening::Addr() const { return listener_->LocalAddr(); }

void Listening::Serve(std::shared_ptr<Server> s, std::function<void(const base::Error&)> ended) {
  server_ = s;
  handler_->server = std::move(s);
  serving_ = std::thread([l = listener_, ended = std::move(ended)] {
    base::Error err = l->Serve();
    if (err && !err.Is(mcphttp::ErrServerClosed) && ended) ended(err);
  });
}

void Listening::Stop() {
  if (listener_) listener_->Close();
  if (server_) server_->Stop();
  if (serving_.joinable()) serving_.join();
}

}  // namespace acmeserver
