// The ground the certificate and ACME tools stand on in a test: a fake
// FreeBSD root with an empty certificate store, no authority, and a trust
// store with its directories but no anchors; the dependencies records laid
// out under it, a journal that keeps the service log's lines, and a chain
// of test certificates. A group's fixture registers its rows over it.
#pragma once

#include <functional>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "internal/base/error.h"
#include "testsupport/fakeroot.h"
#include "testsupport/pki.h"
#include "tools/certcore/certs.h"

namespace tools::certcore::testing {

class Fixture {
 public:
  Fixture();

  testsupport::FakeRoot root;
  certDeps cd;
  deps d;
  std::vector<std::string> journal;  // the service log's lines
  // The tools' time; zero reads the real clock. The registered tools hold
  // a copy of cd, so a test that needs one instant for several calls sets
  // this rather than cd.now.
  base::Time clock;
  // The machine's host name as the tools read it.
  std::string hostname = "box";

  Certs certs() const { return Certs(d, cd); }
  // Runs /bin/sh -c script in root's work directory; the test fails on a
  // non-zero exit. Gives the output.
  std::string sh(const std::string& script) const;
  std::string work() const { return root.Sub("work"); }

  // A server leaf for web.test signed by an intermediate under a root, all
  // made once per fixture.
  testsupport::Cert ca, inter, leaf;
  // leaf, inter, ca and the leaf's key as one PEM text.
  std::string bundle() const { return leaf.PEM() + inter.PEM() + ca.PEM() + leaf.KeyPEM(); }
};

// The text of a JSON string value, or "<not a string>".
inline std::string str(const boost::json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : std::string("<not a string>");
}
// The JSON text of args.
std::string argsText(const boost::json::object& args);

// Runs fn in a child process as an unprivileged user (uid and gid 65534
// when this process is root) and gives what it returned; the test fails
// when the child does not finish cleanly. fn must not start threads.
std::string unprivileged(const std::function<std::string()>& fn);

}  // namespace tools::certcore::testing
