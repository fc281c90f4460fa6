/*
 * Puts challenge answers in place and takes them away again, as files under a web root or as TXT
 * records. For files, Present and CleanUp both get their location from path(), which builds a name
 * only from a token that tokenOK() accepts. For DNS, both work out the record's name and value
 * from the same inputs, so CleanUp names exactly the record that Present published, and nothing
 * has to be remembered between the two calls.
 */
#include "acme/client/solvers.h"

#include <cstring>
#include <errno.h>
#include <unistd.h>

#include <sys/stat.h>

#include "acme/client/files.h"
#include "acme/jose/base64url.h"
#include "internal/base/text.h"
#include "internal/fsutil/files.h"
#include "internal/fsutil/kept.h"
#include "internal/ossl/digest.h"

namespace acmecert {

bool tokenOK(std::string_view token) {
  if (token.empty() || token.size() > 256) return false;
  for (char c : token) {
    // Neither "/" nor "." is in the set, so a token cannot climb out of the challenge directory or
    // name a path below it.
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

base::Result<std::string> Webroot::path(std::string_view token) const {
  if (!tokenOK(token))
    return base::Fail("http-01: the CA's token {} is not base64url", base::QuoteN(token, 40));
  return fsutil::Join(fsutil::Join(Dir, ".well-known/acme-challenge"), token);
}

base::Error Webroot::Present(const deadline::Context&, const std::string&, const std::string& token,
                             const std::string& keyAuth) {
  auto p = path(token);
  if (!p) return p.error();
  if (auto err = makeDirs(fsutil::Dir(*p), 0755)) return base::Fail("http-01: {}", err.Text());
  return writeAnswerFile(*p, keyAuth, 0644);
}

base::Error Webroot::CleanUp(const deadline::Context&, const std::string&, const std::string& token,
                             const std::string&) {
  auto p = path(token);
  if (!p) return p.error();
  // A file that is already gone counts as cleaned up, so CleanUp can be repeated.
  if (auto err = fsutil::Unlink(*p); err && err.Errno() != ENOENT) return err;
  return {};
}

base::Error Webroot::Settle() const {
  return settleAnswerFiles(fsutil::Join(Dir, ".well-known/acme-challenge"));
}

base::Error Webroot::Available() const {
  if (!Dir.starts_with("/"))
    return base::Fail("http-01: the web root {} is not an absolute path", base::Quote(Dir));
  // Asked at every acme.account_list, and answered again only when the
  // directory, or the way to it, changed; a failed stat for any reason but
  // the web root's absence is asked again at each call.
  static fsutil::KeptPathAnswers kept(8);
  return kept.Get(Dir, [&]() -> fsutil::KeptPathAnswers::Answer {
    struct stat st {};
    if (::stat(Dir.c_str(), &st) != 0) {
      // These two errors mean that the path, or a directory on the way to it, is not there. The
      // flag marks the answer as one that may be kept; other errors, such as a refused permission,
      // are not.
      const bool byTheFiles = errno == ENOENT || errno == ENOTDIR;
      return {base::Fail(
                  "http-01: the web root {}: {} (the admin UI's site writer makes it, and nginx serves it)",
                  Dir, base::Error::FromErrno(errno).Text()),
              byTheFiles};
    }
    if (!S_ISDIR(st.st_mode)) return {base::Fail("http-01: the web root {} is not a directory", Dir)};
    return {};
  });
}

std::string DNS01Name(std::string_view domain) {
  // A wildcard and its base name share one record name: "*.a.example" and "a.example" both give
  // "_acme-challenge.a.example".
  if (domain.starts_with("*.")) domain.remove_prefix(2);
  return "_acme-challenge." + std::string(domain);
}

std::string DNS01Value(std::string_view keyAuth) { return jose::Base64URL(ossl::SHA256Sum(keyAuth)); }

base::Error DNS::Present(const deadline::Context& ctx, const std::string& domain, const std::string&,
                         const std::string& keyAuth) const {
  // A provider's error returns before the wait, since there is no published record to wait for.
  if (auto err = Provider->Present(ctx, DNS01Name(domain), DNS01Value(keyAuth))) return err;
  if (Wait <= std::chrono::nanoseconds::zero()) return {};
  return ctx.Sleep(Wait);
}

base::Error DNS::CleanUp(const deadline::Context& ctx, const std::string& domain, const std::string&,
                         const std::string& keyAuth) const {
  return Provider->CleanUp(ctx, DNS01Name(domain), DNS01Value(keyAuth));
}

}  // namespace acmecert
