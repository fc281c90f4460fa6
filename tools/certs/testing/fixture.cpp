/*
 * Sets up a fake machine for tests and drives the certificate tools on it through a registry. The
 * constructor lays out directories, points the dependencies at them, issues a certificate chain
 * and registers the rows last, because they are built from those dependencies. Test calls then
 * pass through call, and keep is built on it. Log lines collect in journal, and the time comes
 * from clock, both through lambdas that hold this fixture's address. The remaining helpers run
 * scripts, run code in a child process, and compare a table of rows with what its meta tools
 * report.
 */
#include "tools/certs/testing/fixture.h"

#include <map>
#include <set>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "internal/jsonio/writer.h"
#include "internal/proc/run.h"
#include "pki/certstore/usage.h"
#include "tools/core/typed.h"

namespace tools::certs::testing {

Fixture::Fixture(const std::vector<Joined>& joined) {
  root.Dir("/etc/ssl/certs");
  root.Dir("/etc/ssl/untrusted");
  root.Dir("/usr/local/share/certs");
  root.Dir("/usr/local/etc/nginx");
  root.Dir("/work");
  placeUnder(cd, root.path());
  cd.hostname = [] { return std::string("box"); };
  cd.addresses = [] { return std::vector<std::string>{"192.0.2.7"}; };
  // Looks at clock on each call, so setting it after registration still takes effect, and
  // resetting it to zero brings back the real time.
  cd.now = [this] { return clock.IsZero() ? base::Time::Now() : clock; };
  d.logf = [this](const std::string& line) { journal.push_back(line); };
  d.identity = [] {
    agent::Identity id;
    id.AgentID = "h-1/host/i-1";
    id.Hostname = "box";
    return id;
  };

  ca = testsupport::Issue({.subject = {{"CN", "Test Root"}}, .ca = true});
  // Issuing order matters: inter is signed with ca, and leaf below with inter, so each signer must
  // exist first.
  inter = testsupport::Issue({.subject = {{"CN", "Test Intermediate"}}, .serial = 2, .ca = true}, &ca);
  leaf = testsupport::Issue(
      {.subject = {{"CN", "web.test"}}, .serial = 3, .sans = {"DNS:web.test"}, .eku = "serverAuth"}, &inter);

  auto err = registerAll(reg_, Rows(d, cd, joined));
  EXPECT_FALSE(err) << err.Text();
}

base::Result<boost::json::value> Fixture::call(const std::string& tool, const std::string& args) {
  auto r = reg_.CallContext(mcp::Context{}, tool, args);
  if (!r) return r.error();
  auto text = r->Encode();
  // Encoding to text and parsing it again gives tests the JSON a caller would receive. Tool and
  // encoding errors are returned, while text that does not parse makes boost::json::parse throw.
  if (!text) return text.error();
  return boost::json::parse(*text);
}

std::string Fixture::sh(const std::string& script) const {
  proc::Command c;
  c.argv = {"/bin/sh", "-c", script};
  c.env = {"PATH=/usr/bin:/bin"};
  c.dir = work();
  c.timeout = std::chrono::seconds(120);
  c.max_output = 4 << 20;
  auto out = proc::Run(c);
  if (!out) {
    ADD_FAILURE() << out.error().Text();
    return "";
  }
  EXPECT_EQ(out->exit_code, 0) << script << ":\n" << out->output;
  return out->output;
}

std::vector<Param> paramsOf(const std::string& tool) {
  // Default dependencies are enough here, because only the declared spec is read and no handler
  // runs.
  for (const auto& r : Rows(deps{}, certDeps{})) {
    if (r.spec.Name == tool) return r.spec.Params;
  }
  ADD_FAILURE() << "no row " << tool;
  return {};
}

std::string argsText(const boost::json::object& args) {
  jsonio::Writer w;
  w.Value(args);
  return w.Take();
}

void Fixture::keep(const std::string& name) {
  auto r = call("cert.import", argsText({{"name", name}, {"purpose", "server"}, {"pem", bundle()}}));
  ASSERT_TRUE(r.ok()) << r.error().Text();
}

std::string unprivileged(const std::function<std::string()>& fn) {
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe failed";
    return "";
  }
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // The group goes first: once setuid has given up root, setgid to another group would be
    // refused. Without root, both ids stay as they are.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    std::string out = fn();
    size_t off = 0;
    // write may accept only part of the data, so off advances by what was taken until the whole
    // string is sent.
    while (off < out.size()) {
      ssize_t n = write(fds[1], out.data() + off, out.size() - off);
      if (n <= 0) _exit(4);
      off += static_cast<size_t>(n);
    }
    // _exit skips the exit handlers and buffered output inherited from the parent, so the child
    // never carries on with the test run.
    _exit(0);
  }
  // The parent has to drop its own write end, or read would never see end of file and the loop
  // would hang.
  close(fds[1]);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  // Waiting comes after the pipe is drained, since a child with more output than the pipe holds
  // blocks until someone reads. The status is printed raw: exit code 3 shows as 768.
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the unprivileged child failed: " << status;
  return got;
}

void expectOneDeclarationPerTool(Fixture& f, const std::vector<Row>& rows) {
  const auto rowsOf = [](const boost::json::value& reply) {
    std::map<std::string, boost::json::object> out;
    for (const auto& r : reply.at("tools").as_array()) out[str(r.at("tool"))] = r.as_object();
    return out;
  };
  mcp::Registry reg;
  ASSERT_FALSE(registerAll(reg, rows));
  std::map<std::string, mcp::Tool> listed;
  for (const auto& t : reg.List()) listed[t.name] = t;
  EXPECT_EQ(listed.size(), rows.size()) << "a tool declared twice";

  auto caps = f.call("cert.capabilities", "{}");
  ASSERT_TRUE(caps.ok()) << caps.error().Text();
  auto capRows = rowsOf(*caps);
  EXPECT_EQ(capRows.size(), rows.size());

  const auto& preflightProps =
      listed.at("cert.preflight").inputSchema.as_object().at("properties").as_object();
  std::set<std::string> offered;
  for (const auto& a : preflightProps.at("action").at("enum").as_array()) offered.insert(str(a));
  std::set<std::string> planned;
  for (const auto& r : rows) {
    const std::string& tool = r.spec.Name;
    ASSERT_TRUE(capRows.count(tool)) << tool << " is not listed by cert.capabilities";
    EXPECT_EQ(capRows.at(tool).at("changes"), r.changes) << tool;
    EXPECT_EQ(capRows.at(tool).at("preflight"), bool(r.plan)) << tool;
    if (r.changes) EXPECT_TRUE(r.plan) << tool << " changes the machine but has no plan for cert.preflight";
    if (!r.plan) continue;
    planned.insert(tool);
    auto pre = f.call("cert.preflight", argsText({{"action", tool}}));
    ASSERT_TRUE(pre.ok()) << tool << ": " << pre.error().Text();
    EXPECT_EQ(str(pre->at("action")), tool);
    // Every argument the tool takes can be sent to preflight as well; the
    // MAC key alone is never sent before the confirm.
    for (const auto& p : r.spec.Params) {
      if (p.Name == "eab_hmac") continue;
      EXPECT_TRUE(preflightProps.contains(p.Name)) << tool << " takes " << p.Name << ", preflight does not";
    }
  }
  EXPECT_EQ(offered, planned);
}

}  // namespace tools::certs::testing
