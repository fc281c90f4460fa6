// Test support: a name server on 127.0.0.1 for a test's life, for the tests
// of the stub resolver and of whatever looks names up through it. Never
// linked into the program.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/dns/message.h"
#include "internal/fsutil/fd.h"

namespace dns::dnstest {

// A name in the wire form, uncompressed: length-prefixed labels and a zero.
std::string wireName(std::string_view name);

// An IPv4 or IPv6 address in text as its 4 or 16 bytes.
std::string addrBytes(const std::string& text);

// Answers A, AAAA and TXT questions from its tables, follows its CNAMEs,
// and answers NXDOMAIN for every other name. Over UDP "big.test" is answered
// cut short, so only TCP gives its records.
class FakeDNS {
 public:
  enum class Mode { kAnswer, kSilent, kServFail };

  explicit FakeDNS(Mode mode = Mode::kAnswer);
  ~FakeDNS();
  FakeDNS(const FakeDNS&) = delete;
  FakeDNS& operator=(const FakeDNS&) = delete;

  // "127.0.0.1:<port>", for ResolverConfig::servers.
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // The UDP questions received so far.
  int queries() const { return queries_.load(); }

  // Safe while the server runs, unlike the tables below, which are set
  // before any question: an A record of name, and a name never answered,
  // over UDP or TCP, whatever is asked of it.
  void AddA(const std::string& name, std::vector<std::string> addrs);
  void Silence(const std::string& name);
  // The names asked about so far, lower-cased, in the order the questions
  // came.
  std::vector<std::string> Asked() const;
  // Waits until done holds of the names asked (it is asked again as each
  // question comes) or within has passed; whether it held.
  bool AwaitAsked(const std::function<bool(const std::vector<std::string>& asked)>& done,
                  std::chrono::milliseconds within) const;

  std::map<std::string, std::vector<std::string>> a = {
      {"box.test", {"192.0.2.7"}}, {"two.test", {"192.0.2.1", "192.0.2.2"}}, {"big.test", {"192.0.2.99"}}};
  std::map<std::string, std::vector<std::string>> aaaa = {{"box.test", {"2001:db8::7"}}};
  std::map<std::string, std::string> cname = {{"alias.test", "box.test"}};
  std::vector<std::string> empty = {"noaddr.test"};
  // Each inner list is one TXT record's strings.
  std::map<std::string, std::vector<std::vector<std::string>>> txt = {
      {"big.test", {{"v=1"}}}, {"_acme-challenge.box.test", {{"other"}, {"one", "two"}}}};

 private:
  bool heard(const Message& q);
  Message answer(const Message& q, bool overTCP);
  void serve();
  void serveUDP();
  void serveTCP();

  mutable std::mutex mu_;  // the tables, the silenced names, the names asked
  mutable std::condition_variable askedCv_;
  std::set<std::string> silenced_;
  std::vector<std::string> asked_;
  Mode mode_;
  fsutil::Fd udp_, tcp_, stopRead_, stopWrite_;
  uint16_t port_ = 0;
  std::atomic<int> queries_{0};
  std::thread thread_;
};

}  // namespace dns::dnstest
