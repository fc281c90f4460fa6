// The server's own TLS: a certificate and key from PEM files, a real TLS
// client, and the start-up errors of a bad pair.
#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <unistd.h>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testsupport/logcapture.h"
#include "testsupport/mcpserver.h"
#include "testsupport/nonfiles.h"
#include "testsupport/pki.h"
#include "testsupport/tempdir.h"

namespace mcp {
namespace {

using testsupport::TestServer;

// A tool server serving TLS with the pair cert.pem and key.pem of dir.
std::unique_ptr<TestServer> servingTLS(const testsupport::TempDir& dir) {
  return std::make_unique<TestServer>([&](auto& s, auto&) {
    s.http.tlsCertFile = dir.Sub("cert.pem");
    s.http.tlsKeyFile = dir.Sub("key.pem");
  });
}

// A tool server serving TLS with a new pair for localhost in dir.
std::unique_ptr<TestServer> servingNewPair(const testsupport::TempDir& dir) {
  testsupport::ServerCert("localhost").Write(dir.Sub("cert.pem"), dir.Sub("key.pem"));
  return servingTLS(dir);
}

TEST(TLS, ServesHTTPSWithTheConfiguredPair) {
  testsupport::TempDir dir;
  auto served = servingNewPair(dir);
  TestServer& ts = *served;
  ASSERT_FALSE(ts.listenError()) << ts.listenError().Text();
  testsupport::Client conn(ts.addr(), testsupport::TLS{});
  ASSERT_TRUE(conn.connected());
  testsupport::Response answer = conn.Do("GET", "/healthz", {});
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"status":"ok"})");
  EXPECT_EQ(conn.Do("GET", "/mcp/sse", {}).status, 401);

  // An answer that ends the connection ends its TLS too, so the client can
  // tell the whole answer from one cut short.
  testsupport::Client last(ts.addr(), testsupport::TLS{});
  EXPECT_EQ(last.Do("GET", "/healthz", {{"Connection", "close"}}).status, 200);
  EXPECT_TRUE(last.EndsWithCloseNotify(std::chrono::seconds(5)));
}

// A closing answer of a few bytes and one larger than a TLS record each
// arrive whole and end the TLS cleanly.
TEST(TLS, ClosingAnswersOfEitherSizeEndWithCloseNotify) {
  testsupport::TempDir dir;
  auto served = servingNewPair(dir);
  TestServer& ts = *served;
  ASSERT_FALSE(ts.listenError()) << ts.listenError().Text();
  testsupport::Client init(ts.addr(), testsupport::TLS{});
  std::string sid =
      init.Do("POST", "/mcp", ts.Auth(),
              R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})")
          .Header("Mcp-Session-Id");
  ASSERT_FALSE(sid.empty());
  for (size_t size : {size_t{10}, size_t{40000}}) {
    SCOPED_TRACE(size);
    const std::string text(size, 'x');
    testsupport::Client c(ts.addr(), testsupport::TLS{});
    testsupport::Response r = c.Do(
        "POST", "/mcp", ts.Auth({{"Mcp-Session-Id", sid}, {"Connection", "close"}}),
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"test.echo","arguments":{"t":")" +
            text + R"("}}})");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(text + "\\\""), std::string::npos) << r.body.substr(0, 200);
    EXPECT_TRUE(c.EndsWithCloseNotify(std::chrono::seconds(5)));
  }
}

TEST(TLS, BadPairsStopTheStart) {
  testsupport::TempDir dir;
  testsupport::ServerCert("a").Write(dir.Sub("a.crt"));
  testsupport::ServerCert("b").Write(dir.Sub("unused.crt"), dir.Sub("b.key"));
  dir.Write("big.crt", std::string(262145, 'x'));
  struct Case {
    std::string cert, key, want;
  };
  for (const Case& c : std::vector<Case>{
           {dir.Sub("a.crt"), dir.Sub("missing.key"),
            "mcp: tls key: the TLS key " + dir.Sub("missing.key") + " does not exist; point mcp.tlsKey"},
           {dir.Sub("big.crt"), dir.Sub("b.key"),
            "mcp: tls certificate: the TLS certificate " + dir.Sub("big.crt") +
                " is larger than 262144 bytes"},
           {dir.Sub("a.crt"), dir.Sub("b.key"), "mcp: tls key pair: private key does not match public key"},
       }) {
    ServerSettings settings;
    settings.http.addr = "0.0.0.0:0";
    settings.http.tlsCertFile = c.cert;
    settings.http.tlsKeyFile = c.key;
    auto err = NewServer(settings)->ListenAndServe();
    EXPECT_EQ(err.Text().substr(0, c.want.size()), c.want);
  }
}

// The common name of the certificate `openssl s_client` is served.
std::string servedName(const std::string& addr, const std::string& dir) {
  std::string out = testsupport::OpenSSL(dir, {"s_client", "-connect", addr});
  size_t at = out.find("subject=");
  if (at == std::string::npos) return "";
  std::string subject = out.substr(at, out.find('\n', at) - at);
  size_t cn = subject.find("CN");
  return cn == std::string::npos ? "" : subject.substr(subject.find_first_not_of(" =", cn + 2));
}

TEST(TLS, ReplacedPairIsServedWithoutRestart) {
  testsupport::TempDir dir;
  for (std::string name : {"a", "b"}) {
    testsupport::ServerCert("agent-" + name).Write(dir.Sub(name + ".crt"), dir.Sub(name + ".key"));
  }
  auto install = [&](const std::string& cert, const std::string& key) {
    // As a renewal writes them: each file replaced whole.
    dir.Write("new.crt", dir.Read(cert));
    dir.Write("new.key", dir.Read(key), 0600);
    std::filesystem::rename(dir.Sub("new.crt"), dir.Sub("cert.pem"));
    std::filesystem::rename(dir.Sub("new.key"), dir.Sub("key.pem"));
  };
  install("a.crt", "a.key");
  testsupport::LogCapture log;
  auto served = servingTLS(dir);
  TestServer& ts = *served;
  ASSERT_FALSE(ts.listenError()) << ts.listenError().Text();
  EXPECT_EQ(servedName(ts.addr(), dir.path()), "agent-a");

  install("b.crt", "b.key");
  std::string name;
  for (int i = 0; i < 30 && name != "agent-b"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    name = servedName(ts.addr(), dir.path());
  }
  EXPECT_EQ(name, "agent-b");

  // A mismatched pair keeps the last good certificate in service: once the
  // server has looked at the pair and refused it, as its log line says,
  // the handshakes still get the last good one.
  install("a.crt", "b.key");
  const std::string refused =
      "mcp: keeping the last good certificate: the new pair does not load: private key does not match "
      "public key";
  auto logsRefusal = [&log, &refused] {
    std::vector<std::string> logged = log.Messages();
    return std::find(logged.begin(), logged.end(), refused) != logged.end();
  };
  for (int i = 0; i < 30 && !logsRefusal(); ++i) {
    EXPECT_EQ(servedName(ts.addr(), dir.path()), "agent-b");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(logsRefusal());
  EXPECT_EQ(servedName(ts.addr(), dir.path()), "agent-b");
  ts.Stop();
}

// Each kind of file a deploy script may leave where the certificate or the
// key is named, swapped in while the server serves: every handshake goes on
// completing with the last good pair, the log says once why the files are
// not taken, and a new pair put in place afterwards is served.
struct Swap {
  std::string name;
  std::string file;  // "cert.pem" or "key.pem"
  std::function<void(const testsupport::TempDir& dir, const std::string& path, int& writer)> make;
  std::string why;  // what the log line says of the file
};

class SwappedWhileServing : public testing::TestWithParam<Swap> {};

TEST_P(SwappedWhileServing, TheLastGoodPairIsServedUntilAGoodOneReturns) {
  const Swap& c = GetParam();
  testsupport::TempDir dir;
  for (std::string name : {"a", "b"}) {
    testsupport::ServerCert("agent-" + name).Write(dir.Sub(name + ".crt"), dir.Sub(name + ".key"));
  }
  dir.Write("cert.pem", dir.Read("a.crt"));
  dir.Write("key.pem", dir.Read("a.key"), 0600);
  testsupport::LogCapture log;
  auto served = servingTLS(dir);
  TestServer& ts = *served;
  ASSERT_FALSE(ts.listenError()) << ts.listenError().Text();

  // The pair in service first: the server reads it as it starts listening.
  EXPECT_EQ(servedName(ts.addr(), dir.path()), "agent-a");

  const std::string path = dir.Sub(c.file);
  std::filesystem::remove(path);
  int writer = -1;
  c.make(dir, path, writer);
  auto refusedLines = [&] {
    size_t n = 0;
    for (const std::string& line : log.Messages()) {
      n += line.find("mcp: keeping the last good certificate") != std::string::npos &&
           line.find(path + " " + c.why) != std::string::npos;
    }
    return n;
  };
  // Until the server has looked at the swapped file, and after, every
  // caller is served, with the last good pair.
  for (int i = 0; i < 100 && refusedLines() == 0; ++i) {
    testsupport::Client conn(ts.addr(), testsupport::TLS{});
    ASSERT_TRUE(conn.connected());
    EXPECT_EQ(conn.Do("GET", "/healthz", {}).status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(refusedLines(), 1u) << "the swapped file was never refused";
  EXPECT_EQ(servedName(ts.addr(), dir.path()), "agent-a");
  EXPECT_EQ(refusedLines(), 1u) << "the same refusal is logged once";

  // A new pair put back in place is taken up.
  if (writer >= 0) ::close(writer);
  std::filesystem::remove_all(path);
  dir.Write("new.crt", dir.Read("b.crt"));
  dir.Write("new.key", dir.Read("b.key"), 0600);
  std::filesystem::rename(dir.Sub("new.crt"), dir.Sub("cert.pem"));
  std::filesystem::rename(dir.Sub("new.key"), dir.Sub("key.pem"));
  std::string name;
  for (int i = 0; i < 100 && name != "agent-b"; ++i) {
    testsupport::Client conn(ts.addr(), testsupport::TLS{});
    ASSERT_TRUE(conn.connected());
    EXPECT_EQ(conn.Do("GET", "/healthz", {}).status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    name = servedName(ts.addr(), dir.path());
  }
  EXPECT_EQ(name, "agent-b");
  ts.Stop();
}

std::vector<Swap> swaps() {
  using Make = std::function<void(const testsupport::TempDir&, const std::string&, int&)>;
  const std::vector<std::pair<std::string, std::pair<Make, std::string>>> kinds = {
      {"pipe",
       {[](const auto&, const std::string& p, int&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
        "is a named pipe, not a regular file"}},
      {"pipe_with_a_writer",
       {[](const auto&, const std::string& p, int& w) { w = testsupport::FifoWithWriter(p); },
        "is a named pipe, not a regular file"}},
      {"socket",
       {[](const auto&, const std::string& p, int&) { testsupport::SocketAt(p); },
        "is a socket, not a regular file"}},
      {"directory",
       {[](const auto&, const std::string& p, int&) { std::filesystem::create_directory(p); },
        "is a directory, not a regular file"}},
      {"link_to_dev_zero",
       {[](const auto&, const std::string& p, int&) { std::filesystem::create_symlink("/dev/zero", p); },
        "is a device, not a regular file"}},
      {"empty",
       {[](const auto& d, const std::string& p, int&) {
          d.Write(std::filesystem::path(p).filename().string(), "");
        },
        "is empty"}},
      {"oversize",
       {[](const auto& d, const std::string& p, int&) {
          d.Write(std::filesystem::path(p).filename().string(), std::string(262145, 'x'), 0600);
        },
        "is larger than 262144 bytes"}},
  };
  std::vector<Swap> out;
  for (const std::string file : {"cert.pem", "key.pem"}) {
    for (const auto& [kind, made] : kinds) {
      out.push_back({file.substr(0, file.find('.')) + "_" + kind, file, made.first, made.second});
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Kinds, SwappedWhileServing, testing::ValuesIn(swaps()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace mcp
