// cert.authority_bundle: the authority's public material as one tar for
// removable media. It plans, refuses on a blocker, and answers the archive
// built in memory; nothing on the machine is written and no lock is taken.
#include <archive.h>
#include <archive_entry.h>
#include <ctime>
#include <memory>
#include <set>

#include <fmt/format.h>
#include <openssl/x509.h>

#include "internal/base/base64.h"
#include "pki/checks.h"
#include "pki/devicetrust/installer.h"
#include "pki/files.h"
#include "pki/material.h"
#include "pki/revocation/lists.h"
#include "pki/summary.h"
#include "tools/certs/crl.h"
#include "tools/certs/distrust.h"

namespace tools::certs {

namespace {

constexpr std::string_view kTool = "cert.authority_bundle";

std::string subjectOf(const pki::Cert& c) { return pki::NameText(X509_get_subject_name(c.get())); }

// The lists of the signers at now, as published and read back by the
// revocation service itself; what is missing, bad or stale becomes a
// warning.
std::vector<bundleEntry> bundleLists(const certcore::Certs& c, certcore::plan& p, const pki::Authority& a,
                                     base::Time now) {
  // Early return: with lists off there is one warning for the whole bundle, not one for each
  // signer.
  std::vector<bundleEntry> out;
  if (c.cd().publicDir.empty()) {
    p.warn("no-lists", "revocation lists are off on this agent; the bundle carries none");
    return out;
  }
  const revocation::Lists lists{c.cd().revocationDir, c.cd().publicDir};
  for (const auto& signer : a.Signers(now)) {
    const std::string name = pki::CommonName(signer.Cert);
    const std::string path = lists.listPath(signer.ID);
    auto served = lists.ReadServed(signer);
    // A list that cannot be used costs a warning and is skipped, so the root and the intermediates
    // can still be handed out. Only ErrNotSigned is reported as list-bad; any other failure counts
    // as list-missing, with its text in the warning.
    if (!served) {
      if (served.error().Is(revocation::ErrNotSigned)) {
        p.warn("list-bad", "{} is not a list {} signed; it is left out", path, name);
      } else {
        p.warn("list-missing", "{} cannot be read ({}); the bundle carries no list for {}", path,
               served.error().Text(), name);
      }
      continue;
    }
    // nextUpdate is optional in a CRL, and OpenSSL then gives null: next stays at its zero value
    // and the stale check is skipped. A stale list is warned about but still carried, and one due
    // exactly at now is not yet stale.
    const ASN1_TIME* nextUpdate = X509_CRL_get0_nextUpdate(served->CRL.get());
    const base::Time next = nextUpdate != nullptr ? pki::TimeOf(nextUpdate) : base::Time{};
    if (nextUpdate != nullptr && now > next) {
      p.warn(
          "list-stale",
          "{} was due to be made again at {}; run cert.renew or wait for the daily job, then make the bundle "
          "again",
          path, Stamp(next));
    }
    out.push_back({"crl/" + signer.ID + ".crl",
                   fmt::format("the revocation list of {}, next due {}", name, Stamp(next)),
                   std::move(served->DER)});
  }
  return out;
}

std::string bundleReadme(const pki::Authority& a, const std::vector<bundleEntry>& entries,
                         const std::vector<std::string>& installLines, base::Time now) {
  std::string r = "Quorvane installation authority, public material\n\n";
  r += fmt::format("Root: {}\nSHA-256: {}\nMade: {}\n\n", subjectOf(a.Root), pki::Fingerprint(a.Root),
                   Stamp(now));
  r += "Compare the SHA-256 above with the one the appliance's console printed at boot and the one\n"
       "its Certificates page shows. Install the root only if they are the same. Nothing here is\n"
       "secret: there is no private key in this archive.\n\n";
  r += "Installing the root\n\n";
  for (const auto& line : installLines) r += "- " + line + "\n";
  r += "\nThe intermediates are for programs that want the whole chain. The revocation lists\n"
       "(crl/<issuer id>.crl, DER) are what a machine with no route to the appliance checks client\n"
       "and server certificates against; copy them again when they are next due.\n\nFiles\n\n";
  // Hash, two spaces, then path is the line format that sha256sum -c reads, so the unpacked README
  // can be used to check the files beside it. The description goes on its own indented line to
  // keep it out of the path.
  for (const auto& e : entries)
    r += fmt::format("{}  {}\n    {}\n", sha256Hex(e.data, false), e.path, e.what);
  return r;
}

// archive_write_free also closes an archive that is still open, which can call appendTo once more.
// The string appendTo writes to must therefore outlive the handle.
struct ArchiveFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// libarchive's write callback: out is the client data given to archive_write_open2. Returning n
// says that the whole block was taken; a smaller count would make libarchive offer the rest again.
la_ssize_t appendTo(archive*, void* out, const void* buf, size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

// The message belongs to the archive, so it is formatted into the error before the handle is
// freed. It may be null when libarchive recorded none.
base::Error tarError(archive* a, std::string_view what) {
  const char* msg = archive_error_string(a);
  return base::Fail("the bundle cannot be written: {}: {}", what, msg ? msg : "unknown error");
}

}  // namespace

// Keeps ASCII letters, digits, '-' and '.', and drops the rest without a substitute, so different
// hosts can give the same text. A host with none of these gives an empty string, which the caller
// has to replace.
std::string safeHost(std::string_view host) {
  std::string out;
  for (char ch : host) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
        ch == '.') {
      out += ch;
    }
  }
  return out;
}

// Writes the entries in the order given, each directory just before the first file in it. The size
// limit applies to the finished archive, headers and end blocks included; exactly kMaxBundleBytes
// still passes.
base::Result<std::string> writeTar(const std::vector<bundleEntry>& entries, base::Time mtime) {
  // Declared before the archive handle so that it is destroyed after it, as the handle's release
  // may still append here.
  std::string out;
  std::unique_ptr<archive, ArchiveFree> a(archive_write_new());
  if (!a) return base::Error::New("the bundle cannot be written: out of memory");
  // Plain USTAR: no extended header of any kind, so every tar reads it.
  if (archive_write_set_format_ustar(a.get()) != ARCHIVE_OK) return tarError(a.get(), "format");
  if (archive_write_add_filter_none(a.get()) != ARCHIVE_OK) return tarError(a.get(), "filter");
  // A last block size of 1 turns off padding to the default 10240-byte block, so the output ends
  // right after tar's closing zero blocks.
  if (archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK) return tarError(a.get(), "block");
  if (archive_write_open2(a.get(), &out, nullptr, appendTo, nullptr, nullptr) != ARCHIVE_OK) {
    return tarError(a.get(), "open");
  }
  // Owner, group and modes are fixed and one mtime in whole seconds serves every member, so the
  // headers depend only on the entries and mtime. Anything but ARCHIVE_OK fails, a libarchive
  // warning too.
  auto header = [&](const std::string& name, mode_t type, mode_t perm, size_t size) -> base::Error {
    std::unique_ptr<archive_entry, EntryFree> e(archive_entry_new());
    archive_entry_set_pathname(e.get(), name.c_str());
    archive_entry_set_filetype(e.get(), type);
    archive_entry_set_perm(e.get(), perm);
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(size));
    archive_entry_set_uid(e.get(), 0);
    archive_entry_set_gid(e.get(), 0);
    archive_entry_set_uname(e.get(), "root");
    archive_entry_set_gname(e.get(), "wheel");
    archive_entry_set_mtime(e.get(), static_cast<time_t>(mtime.sec), 0);
    if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK) return tarError(a.get(), name);
    return {};
  };
  std::set<std::string> dirs;
  for (const auto& e : entries) {
    const auto slash = e.path.rfind('/');
    if (slash != std::string::npos) {
      // Only the direct parent gets a directory member: "crl/x.crl" gives "crl/", and a name
      // without a slash, such as README.txt, gives none. The set keeps a second file in the same
      // directory from adding it again.
      const std::string dir = e.path.substr(0, slash) + "/";
      if (dirs.insert(dir).second) {
        if (auto err = header(dir, AE_IFDIR, 0755, 0)) return err;
      }
    }
    if (auto err = header(e.path, AE_IFREG, 0644, e.data.size())) return err;
    // The cast keeps the comparison signed, so both a negative error code and a short count are
    // caught.
    if (!e.data.empty() &&
        archive_write_data(a.get(), e.data.data(), e.data.size()) != static_cast<la_ssize_t>(e.data.size())) {
      return tarError(a.get(), e.path);
    }
  }
  // Closing writes the end-of-archive blocks and flushes what is buffered, so it must come before
  // the size check and the return.
  if (archive_write_close(a.get()) != ARCHIVE_OK) return tarError(a.get(), "close");
  if (out.size() > kMaxBundleBytes) {
    return base::Fail("the bundle would be {} bytes, more than {}", out.size(), kMaxBundleBytes);
  }
  return out;
}

// Each blocker returns at once, leaving b.entries empty and b.authority unset; callers must look
// at the blockers before using either.
bundlePlan planAuthorityBundle(const certcore::Certs& c) {
  bundlePlan b;
  certcore::plan& p = b.p;
  auto a = pki::Open(c.cd().authorityDir);
  if (!a) {
    p.block("no-authority", "{}", a.error().Text());
    return b;
  }
  const base::Time now = c.now();
  std::vector<bundleEntry> entries;
  std::vector<std::string> installLines;
  for (auto format : devicetrust::Formats) {
    auto inst = devicetrust::Build(a->Root, format);
    if (!inst) {
      p.block("unreadable", "{}", inst.error().Text());
      return b;
    }
    entries.push_back({"root/" + inst->Filename, fmt::format("the root for {} devices", format), inst->Data});
    installLines.push_back(fmt::format("{}: {}", format, inst->Instructions));
  }
  entries.push_back({"intermediates/current-" + pki::IssuerID(a->Intermediate) + ".crt",
                     "the intermediate that signs today", pki::CertPEM({a->Intermediate})});
  for (const auto& r : a->Retired) {
    entries.push_back({"intermediates/retired-" + r.ID + ".crt",
                       "an intermediate a rollover replaced, kept until " + Stamp(r.Until),
                       pki::CertPEM({r.Cert})});
  }
  // The root is appended last, so the file runs from the intermediates up to the root.
  auto chain = a->ChainAt(now);
  chain.push_back(a->Root);
  entries.push_back({"chain.pem", "every intermediate in use, then the root", pki::CertPEM(chain)});
  for (auto& e : bundleLists(c, p, *a, now)) entries.push_back(std::move(e));

  // Made last because it lists the hash of every other entry; it cannot list its own. Its text is
  // complete before insert shifts the entries.
  entries.insert(entries.begin(), bundleEntry{"README.txt", "what this is and how to install it",
                                              bundleReadme(*a, entries, installLines, now)});
  // Last guard before anything is handed out: one match blocks the whole bundle. The match is
  // case-sensitive, so the README's own words "private key" do not trip it.
  for (const auto& e : entries) {
    if (e.data.find("PRIVATE KEY") != std::string::npos) {
      p.block("private-key", "{} would hold a private key; nothing is written", e.path);
      return b;
    }
  }
  p.would = fmt::format(
      "return one tar of {} public files -- the root in each device format, the intermediates, the "
      "revocation lists and a README -- for removable media; nothing on this machine changes",
      entries.size());
  // Moved only now, after the count in p.would has been taken and the README built from both.
  b.entries = std::move(entries);
  b.authority = std::move(*a);
  return b;
}

base::Result<AuthorityBundleReply> authorityBundle(const certcore::Certs& c, const mcp::Context* ctx) {
  bundlePlan b = planAuthorityBundle(c);
  if (!b.p.blockers.empty()) return c.refuse(ctx, kTool, "authority", b.p);
  // Whole seconds, since tar headers get no fraction. The same value dates the file name, so name
  // and headers agree.
  const base::Time mtime = base::Time::FromUnix(c.now().sec);
  auto tar = writeTar(b.entries, mtime);
  if (!tar) return tar.error();

  std::string host = safeHost(c.cd().hostname ? c.cd().hostname() : std::string());
  if (host.empty()) host = "installation";
  std::tm tm{};
  const time_t t = static_cast<time_t>(mtime.sec);
  // UTC, so the date does not depend on the machine's time zone. tm_year counts from 1900 and
  // tm_mon from 0: 126, 0 and 1 become 20260101.
  gmtime_r(&t, &tm);
  // SHA256 covers the decoded tar, not the Base64 text. b.authority is set here because a plan
  // without blockers always fills it.
  AuthorityBundleReply r{.Agent = c.reporter(),
                         .Filename = fmt::format("quorvane-authority-{}-{:04}{:02}{:02}.tar", host,
                                                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday),
                         .ContentType = "application/x-tar",
                         .Base64 = base::EncodeBase64(*tar),
                         .SHA256 = sha256Hex(*tar),
                         .RootSHA256 = pki::Fingerprint(b.authority->Root),
                         .Warnings = b.p.warnings};
  for (const auto& e : b.entries) {
    r.Files.push_back({e.path, static_cast<int64_t>(e.data.size()), sha256Hex(e.data), e.what});
  }
  return r;
}

}  // namespace tools::certs
