// The built agent as a process of its own in a fake host root, for tests
// that prove a feature the way an operator meets it: its log, its exit, and
// its tools called over the streamable HTTP endpoint with the bearer token.
//
// Every test that starts the agent, or a script that lays out a root for it
// (scripts/seed-*), starts it through here: only this file knows where the
// built agent is. On FreeBSD the agent manages the machine's own layout
// whatever QUORVANE_HOST_ROOT says, so there each of these skips the test
// with that reason (testsupport::MayStartLayoutProgram) before anything
// starts.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include <sys/types.h>

namespace agenttest {

inline constexpr const char* kToken = "t0ken-for-tests";

// The result of one tools/call: whether it is marked as an error, and the
// text of its one content item (for an error, the sentence of its error
// member).
struct ToolResult {
  bool isError = false;
  std::string text;
};

// The built agent's path, for a test that starts it with arguments of its
// own.
std::string Binary();

// Runs scripts/<script> (seed-rc, seed-trust, seed-pkg), which lays out a
// part of a development root, with args; its exit code, -1 when it could
// not be run.
int Seed(const std::string& script, const std::vector<std::string>& args);

class Agent {
 public:
  // Starts the agent with QUORVANE_HOST_ROOT=root, the token, and a
  // configuration file written to <root>/agent.json from configJSON, with
  // mcp.listen set to a free loopback port (and fqdn to agent.test unless
  // given); waits until it listens and opens a session. env adds variables
  // ("TZ=...").
  Agent(const std::string& root, const std::string& configJSON, const std::vector<std::string>& env = {});
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  bool listening() const { return !addr_.empty(); }
  // Everything the agent has logged so far.
  std::string Log() const;
  // One tool call in the agent's session, on a connection of its own (calls
  // may come from many threads at once); a transport failure comes back as
  // an error result whose text says what failed.
  ToolResult Call(const std::string& tool, const std::string& args);
  // The same with the Authorization header's value as given.
  ToolResult CallWithAuthorization(const std::string& authorization, const std::string& tool,
                                   const std::string& args);
  // Sends SIGTERM and waits; the exit status as waitpid gives it.
  int Stop();
  // Ends the agent with SIGKILL and waits.
  void Kill();

 private:
  std::string post(const std::string& body, std::string* sessionOut,
                   const std::string& authorization = std::string("Bearer ") + kToken) const;

  std::string logPath_;
  std::string addr_;
  std::string streamPath_;
  std::string session_;
  pid_t pid_ = -1;
  std::atomic<int> nextID_{1};
};

// Runs the agent with the arguments in the host root; its exit code and
// standard output followed by standard error.
struct Ran {
  int code = -1;
  std::string out;
};
Ran Run(const std::string& root, std::vector<std::string> args);

// A configuration that sends the audit trail to trail.
std::string AuditTrailConfig(const std::string& trail);

// Reads trail with the independent verifier (tests/audit_verify.py): empty
// when it passes, otherwise what it or running it said.
std::string VerifyAuditTrail(const std::string& trail);

}  // namespace agenttest
