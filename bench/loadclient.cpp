#include "bench/loadclient.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

namespace benchload {

std::vector<int> ParseCPUs(const std::string& list) {
  std::vector<int> out;
  std::stringstream ss(list);
  for (std::string part; std::getline(ss, part, ',');) {
    size_t dash = part.find('-');
    if (dash == std::string::npos) {
      out.push_back(std::stoi(part));
    } else {
      for (int i = std::stoi(part.substr(0, dash)); i <= std::stoi(part.substr(dash + 1)); ++i)
        out.push_back(i);
    }
  }
  return out;
}

void Pin(const std::string& list) {
  if (list.empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : ParseCPUs(list)) CPU_SET(c, &set);
  sched_setaffinity(0, sizeof set, &set);
}

long MemoryKiB(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field) + 1);
  }
  return -1;
}

Conn::Conn(const std::string& addr) {
  size_t colon = addr.rfind(':');
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
  int one = 1;
  if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
}

std::string Header(const std::string& headers, const std::string& name) {
  auto lower = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  const std::string h = lower(headers);
  const std::string want = "\r\n" + lower(name) + ":";
  size_t at = h.find(want);
  if (at == std::string::npos) return "";
  size_t from = at + want.size();
  size_t end = headers.find("\r\n", from);
  std::string v = headers.substr(from, end == std::string::npos ? std::string::npos : end - from);
  v.erase(0, v.find_first_not_of(' '));
  while (!v.empty() && v.back() == ' ') v.pop_back();
  return v;
}

bool Conn::RoundTrip(const std::string& request, int& status, std::string& headers, std::string& body) {
  if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return false;
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return false;
  }
  headers = buf_.substr(0, end);
  status = std::atoi(headers.c_str() + 9);
  std::string cl = Header(headers, "Content-Length");
  size_t len = cl.empty() ? 0 : std::strtoul(cl.c_str(), nullptr, 10);
  while (buf_.size() < end + 4 + len) {
    if (!fill()) return false;
  }
  body = buf_.substr(end + 4, len);
  buf_.erase(0, end + 4 + len);
  return true;
}

bool Conn::fill() {
  char tmp[16384];
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  buf_.append(tmp, static_cast<size_t>(n));
  return true;
}

namespace {

std::string request(const std::string& method, const std::string& token, const std::string& session,
                    const std::string& body) {
  std::string r = method + " /mcp HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer " + token +
                  "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n";
  if (!session.empty()) r += "Mcp-Session-Id: " + session + "\r\nMCP-Protocol-Version: 2025-06-18\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return r;
}

void failed(Result& out, int status, const std::string& body) {
  ++out.errors;
  if (out.firstError.empty()) out.firstError = std::to_string(status) + " " + body.substr(0, 300);
}

}  // namespace

void Worker(const std::string& addr, const std::string& token, const std::string& tool,
            Clock::time_point until, Result& out) {
  Conn c(addr);
  if (!c.ok()) {
    failed(out, 0, "no connection");
    return;
  }
  int status = 0;
  std::string headers, body;
  std::string init = request(
      "POST", token, "",
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
      R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})");
  if (!c.RoundTrip(init, status, headers, body) || status != 200) {
    failed(out, status, body);
    return;
  }
  std::string session = Header(headers, "Mcp-Session-Id");
  std::string call = request(
      "POST", token, session,
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":{}}})");
  out.micros.reserve(1 << 20);
  while (Clock::now() < until) {
    auto t0 = Clock::now();
    bool ok = c.RoundTrip(call, status, headers, body);
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
    if (!ok) {
      failed(out, 0, "the connection closed");
      return;
    }
    ++out.requests;
    out.micros.push_back(static_cast<uint32_t>(us));
    if (status != 200 || body.find("\"result\"") == std::string::npos ||
        body.find("\"isError\":true") != std::string::npos) {
      failed(out, status, body);
    }
  }
  // Ends the session, as a client that is done does, so that runs after
  // this one never meet the server's cap on sessions.
  if (!session.empty()) c.RoundTrip(request("DELETE", token, session, ""), status, headers, body);
}

Result Run(const std::string& addr, const std::string& token, const std::string& tool, int n,
           std::chrono::seconds length, double& seconds) {
  std::vector<Result> results(static_cast<size_t>(n));
  std::vector<std::thread> threads;
  auto start = Clock::now();
  auto until = start + length;
  for (size_t i = 0; i < results.size(); ++i)
    threads.emplace_back(Worker, addr, token, tool, until, std::ref(results[i]));
  for (auto& t : threads) t.join();
  seconds = std::chrono::duration<double>(Clock::now() - start).count();
  Result all;
  for (auto& r : results) {
    all.requests += r.requests;
    all.errors += r.errors;
    if (all.firstError.empty()) all.firstError = r.firstError;
    all.micros.insert(all.micros.end(), r.micros.begin(), r.micros.end());
  }
  std::sort(all.micros.begin(), all.micros.end());
  return all;
}

double Percentile(const Result& r, double p) {
  if (r.micros.empty()) return 0.0;
  return r.micros[std::min(r.micros.size() - 1, static_cast<size_t>(p * r.micros.size()))] / 1000.0;
}

}  // namespace benchload
