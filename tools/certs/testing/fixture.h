// The certificate tools over a fake FreeBSD root: an empty certificate
// store, no authority, and a trust store with its directories but no
// anchors. Calls go through the group's registered handlers, as a caller's
// would.
#pragma once

#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "internal/base/error.h"
#include "mcp/registry.h"
#include "testsupport/fakeroot.h"
#include "testsupport/pki.h"
#include "tools/certcore/object.h"

namespace tools::certs::testing {

class Fixture {
 public:
  // joined: the groups whose rows join the table (none: the group's own).
  explicit Fixture(const std::vector<Joined>& joined = {});

  testsupport::FakeRoot root;
  certDeps cd;
  deps d;
  std::vector<std::string> journal;  // the service log's lines
  // The tools' time; zero reads the real clock. The registered tools hold
  // a copy of cd, so a test that needs one instant for several calls sets
  // this rather than cd.now.
  base::Time clock;

  Certs certs() const { return Certs(d, cd); }
  // The tool's reply as JSON, or its error.
  base::Result<boost::json::value> call(const std::string& tool, const std::string& args);
  // Runs /bin/sh -c script in root's work directory; the test fails on a
  // non-zero exit. Gives the output.
  std::string sh(const std::string& script) const;
  std::string work() const { return root.Sub("work"); }

  // A server leaf for web.test signed by an intermediate under a root, all
  // made once per fixture.
  testsupport::Cert ca, inter, leaf;
  // leaf, inter, ca and the leaf's key as one PEM text.
  std::string bundle() const { return leaf.PEM() + inter.PEM() + ca.PEM() + leaf.KeyPEM(); }
  // Keeps the bundle under name (through cert.import).
  void keep(const std::string& name);

 private:
  mcp::Registry reg_;
};

// The text of a JSON string value, or "<not a string>".
inline std::string str(const boost::json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : std::string("<not a string>");
}
// The JSON text of args.
std::string argsText(const boost::json::object& args);

// The parameters of the group's tool of that name, as its row declares
// them; the test fails when there is no such row.
std::vector<Param> paramsOf(const std::string& tool);

// Runs fn in a child process as an unprivileged user (uid and gid 65534
// when this process is root) and gives what it returned; the test fails
// when the child does not finish cleanly. fn must not start threads.
std::string unprivileged(const std::function<std::string()>& fn);

// The one check that a table and its meta tools agree: a tool is declared
// once, by its row, and cert.capabilities and cert.preflight read it from
// there. A changing tool that preflight did not offer, or that capabilities
// did not list, fails here. f's registry holds rows.
void expectOneDeclarationPerTool(Fixture& f, const std::vector<Row>& rows);

}  // namespace tools::certs::testing
