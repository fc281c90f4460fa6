/*
 * Runs the built agent as a child process against a fake host root and speaks MCP to it over HTTP
 * on loopback. The constructor writes the configuration, starts the process and polls its log for
 * the line that gives the port and path, then sends initialize. The session id from that reply
 * goes into later requests, which the tool calls send through post, one connection each. Stop and
 * Kill reap the child and clear its pid, so a second call does nothing. One-off runs with
 * arguments go through Run, which shares the root and token but needs no session.
 */
#include "tests/agentproc.h"

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <thread>
#include <unistd.h>

#include <arpa/inet.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include "internal/proc/run.h"
#include "testsupport/peer.h"
#include "testsupport/platform.h"
#include "testsupport/programs.h"
#include "testsupport/tempdir.h"

namespace agenttest {

namespace {

// A file that does not exist yet reads as an empty string, so the log can be polled before the
// agent has created it.
std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Used for both the long-running agent and one-off runs. The token is the one Call sends as its
// bearer, so the two have to stay the same.
std::vector<std::string> environment(const std::string& root) {
  return {"PATH=/usr/bin:/bin", "QUORVANE_HOST_ROOT=" + root, std::string("QUORVANE_AGENT_TOKEN=") + kToken};
}

// The value of a header in a response head, any letter case.
std::string header(const std::string& head, std::string_view name) {
  std::istringstream lines(head);
  std::string line;
  while (std::getline(lines, line)) {
    auto colon = line.find(':');
    // The colon must stand exactly where the name ends, so a longer header with the same beginning
    // does not match, and neither does the status line, which has no colon.
    if (colon != name.size() || ::strncasecmp(line.data(), name.data(), name.size()) != 0) continue;
    std::string v = line.substr(colon + 1);
    v.erase(0, v.find_first_not_of(' '));
    while (!v.empty() && (v.back() == '\r' || v.back() == ' ')) v.pop_back();
    return v;
  }
  return "";
}

// Connects to "a.b.c.d:port" on loopback.
int dial(const std::string& addr) {
  auto colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  if (::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr) != 1) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Bounds each recv to 30 seconds, so an agent that accepts a request and never answers ends the
  // read instead of hanging the test.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::string Binary() {
  testsupport::MayStartLayoutProgram("quorvane-host");
  return QUORVANE_HOST_BIN;
}

// Returns the script's exit code, or -1 if it could not be run to an end.
int Seed(const std::string& script, const std::vector<std::string>& args) {
  testsupport::MayStartLayoutProgram("scripts/" + script);
  std::vector<std::string> argv = {testsupport::Program("bash"),
                                   testsupport::SourceDir() + "/scripts/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = proc::Run({.argv = argv});
  return out.ok() ? out->exit_code : -1;
}

Agent::Agent(const std::string& root, const std::string& configJSON, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {Binary(), "-config", root + "/agent.json"};
  auto cfg = boost::json::parse(configJSON).as_object();
  // A configured name keeps start-up off the resolver.
  if (!cfg.contains("fqdn")) cfg["fqdn"] = "agent.test";
  // Indexing adds a null when the caller gave no "mcp", and that becomes an empty object. Other
  // members the caller set there, such as auditTrail, are kept.
  auto& mcp = cfg["mcp"];
  if (!mcp.is_object()) mcp.emplace_object();
  // Port 0 lets the kernel choose a free port, so agents running side by side do not collide. The
  // real port is known only from the log.
  mcp.as_object()["listen"] = "127.0.0.1:0";
  std::ofstream(root + "/agent.json") << boost::json::serialize(cfg);
  logPath_ = root + "/agent.log";

  std::vector<std::string> env = environment(root);
  env.insert(env.end(), extra.begin(), extra.end());
  auto pid = testsupport::Spawn(args, env, testsupport::SpawnIO{logPath_});
  if (!pid) return;
  pid_ = *pid;

  // "mcp: listening on 127.0.0.1:PORT [http] (streamable=/mcp, ...".
  const std::string mark = "mcp: listening on ";
  // Up to 600 rounds of 50 ms, about 30 seconds. The loop also ends early if the process exits.
  for (int i = 0; i < 600 && addr_.empty(); ++i) {
    std::string log = Log();
    // Waiting for the newline keeps a half-written line from being parsed into a cut-off port or
    // path.
    if (auto at = log.find(mark); at != std::string::npos && log.find('\n', at) != std::string::npos) {
      std::string line = log.substr(at + mark.size(), log.find('\n', at) - at - mark.size());
      auto s = line.find("streamable=");
      streamPath_ = line.substr(s + 11, line.find(',', s) - s - 11);
      addr_ = line.substr(0, line.find(' '));
      break;
    }
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      // The child has been reaped by now, so its pid may be reused. Clearing it keeps Stop and the
      // destructor from signalling another process.
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::string sessionID;
  // Must come before any tool call. session_ is still empty, so this request goes out without a
  // session header, and later ones carry the id it returns.
  post(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
       R"("capabilities":{},"clientInfo":{"name":"agenttest","version":"1"}}})",
       &sessionID);
  session_ = sessionID;
}

Agent::~Agent() {
  if (pid_ > 0) Stop();
}

std::string Agent::Log() const { return readAll(logPath_); }

// Waits without a time limit for the agent to finish its shutdown, and returns the raw wait
// status, to be read with WIFEXITED and WEXITSTATUS. Returns -1 if no process is left.
int Agent::Stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return status;
}

// SIGKILL cannot be caught, so the agent gets no chance to run its shutdown work, unlike with
// Stop.
void Agent::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

// Returns the response body whatever the HTTP status, or an empty string if the connection failed
// or no complete head arrived.
std::string Agent::post(const std::string& body, std::string* sessionOut,
                        const std::string& authorization) const {
  int fd = dial(addr_);
  if (fd < 0) return "";
  std::string req = "POST " + streamPath_ + " HTTP/1.1\r\nHost: " + addr_ +
                    "\r\nAuthorization: " + authorization +
                    "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n" +
                    (session_.empty() ? "" : "Mcp-Session-Id: " + session_ + "\r\n") +
                    "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  for (size_t off = 0; off < req.size();) {
    // send may take only part of the request, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error return instead of a SIGPIPE that would end the test program.
    ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string got;
  char buf[65536];
  size_t want = std::string::npos;
  while (true) {
    if (auto end = got.find("\r\n\r\n"); want == std::string::npos && end != std::string::npos) {
      std::string len = header(got.substr(0, end), "Content-Length");
      // The total to read is head, blank line and body: a head ending at 120 with a length of 50
      // gives 174. Without the header, reading goes on until the peer closes or the receive times
      // out.
      if (!len.empty()) want = end + 4 + std::stoul(len);
    }
    if (want != std::string::npos && got.size() >= want) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  auto end = got.find("\r\n\r\n");
  if (end == std::string::npos) return "";
  if (sessionOut != nullptr) *sessionOut = header(got.substr(0, end), "Mcp-Session-Id");
  return got.substr(end + 4);
}

ToolResult Agent::Call(const std::string& tool, const std::string& args) {
  return CallWithAuthorization(std::string("Bearer ") + kToken, tool, args);
}

ToolResult Agent::CallWithAuthorization(const std::string& authorization, const std::string& tool,
                                        const std::string& args) {
  // The arguments are inserted as they are and must already be valid JSON, while the tool name is
  // escaped. Ids count on from nextID_, one per call.
  std::string body = R"({"jsonrpc":"2.0","id":)" + std::to_string(nextID_++) +
                     R"(,"method":"tools/call","params":{"name":)" +
                     boost::json::serialize(boost::json::string(tool)) + R"(,"arguments":)" + args + "}}";
  std::string reply = post(body, nullptr, authorization);
  boost::system::error_code ec;
  auto v = boost::json::parse(reply, ec);
  // A refused request, a JSON-RPC error or an empty reply also counts as an error, with the raw
  // reply kept in the text for the failure message.
  if (ec || !v.is_object() || !v.as_object().contains("result")) return {true, "no tool result: " + reply};
  const auto& result = v.at("result").as_object();
  ToolResult r;
  if (const auto* e = result.if_contains("isError")) r.isError = e->is_bool() && e->as_bool();
  const auto& content = result.at("content").as_array();
  if (!content.empty()) r.text = std::string(content[0].at("text").as_string());
  // A failed tool's text may itself be JSON with an "error" string. That string is taken out so
  // tests can compare the plain message; other text stays as it is.
  if (r.isError) {
    auto body = boost::json::parse(r.text, ec);
    if (!ec && body.is_object() && body.as_object().contains("error") && body.at("error").is_string()) {
      r.text = std::string(body.at("error").as_string());
    }
  }
  return r;
}

Ran Run(const std::string& root, std::vector<std::string> args) {
  args.insert(args.begin(), Binary());
  auto r = proc::Run(proc::Command{args, environment(root), "", std::chrono::seconds(30), 1 << 20});
  // A code of -1 means the program could not be run to an end, and the output then holds the
  // reason.
  if (!r.ok()) return {-1, r.error().Text()};
  return {r->exit_code, r->output};
}

// The path is inserted without escaping, so it must not contain quotes or backslashes. The
// constructor later adds the listen address to this same "mcp" object.
std::string AuditTrailConfig(const std::string& trail) {
  return R"({"mcp":{"auditTrail":")" + trail + R"("}})";
}

// An empty result means the verifier accepted the trail. Anything else is the reason it did not,
// ready to show in a failed comparison.
std::string VerifyAuditTrail(const std::string& trail) {
  auto r = proc::Run({.argv = {testsupport::Program("python3"), QV_AUDIT_VERIFY, trail},
                      .timeout = std::chrono::seconds(60)});
  if (!r.ok()) return r.error().Text();
  if (r->exit_code != 0) return "the verifier exited " + std::to_string(r->exit_code) + ": " + r->output;
  return "";
}

}  // namespace agenttest
