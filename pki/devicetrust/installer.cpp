/*
 * Makes the root certificate's device files from a fixed table and keeps copies of them in a
 * directory. Build makes one installer in memory; Publish and Current walk Formats, call Build for
 * each and compare the result with the file on disk. This works only because Build gives the same
 * bytes for the same root. What was written is noted in the caller's Made even when a later file
 * fails.
 */
#include "pki/devicetrust/installer.h"

#include <cerrno>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include "internal/base/text.h"
#include "internal/fsutil/bounded.h"
#include "internal/fsutil/files.h"
#include "internal/fsutil/write.h"
#include "pki/files.h"
#include "pki/material.h"
#include "pki/pkcs7.h"

namespace devicetrust {

namespace {

// The views point at string literals, which outlive every caller; Build copies them into the
// Installer it returns.
struct Form {
  std::string_view format;
  std::string_view filename;
  std::string_view contentType;
  std::string_view instructions;
};

// The format names here must match Formats in the header: a name listed only there makes Publish
// fail and Current answer false.
constexpr Form kForms[] = {
    {"pem", "quorvane-root.crt", "application/x-x509-ca-cert",
     "Android: Settings, Security, Encryption and credentials, Install a certificate, CA certificate. Debian "
     "or Ubuntu: copy to /usr/local/share/ca-certificates/ and run update-ca-certificates. RHEL or Fedora: "
     "copy to /etc/pki/ca-trust/source/anchors/ and run update-ca-trust. FreeBSD: trust.add on its host "
     "agent, or copy to /usr/local/share/certs/ and run certctl rehash. Firefox: Settings, Privacy and "
     "Security, Certificates, View Certificates, Authorities, Import."},
    {"der", "quorvane-root.cer", "application/pkix-cert",
     "Windows: open the file, Install Certificate, Local Machine, Place all certificates in the following "
     "store, Trusted Root Certification Authorities. Or, as an administrator in PowerShell: "
     "Import-Certificate -FilePath quorvane-root.cer -CertStoreLocation Cert:\\LocalMachine\\Root"},
    {"mobileconfig", "quorvane-root.mobileconfig", "application/x-apple-aspen-config",
     "macOS: open the file, then System Settings, Privacy and Security, Profiles, install it, and in "
     "Keychain Access set the root to Always Trust. iOS and iPadOS: open it in Safari, Settings, Profile "
     "Downloaded, Install; then Settings, General, About, Certificate Trust Settings, and turn on full trust "
     "for the root. The profile is unsigned: the device says so. Compare the fingerprint it shows with the "
     "one on the appliance's console."},
    {"p7b", "quorvane-root.p7b", "application/x-pkcs7-certificates",
     "Windows certificate manager (certlm.msc): Trusted Root Certification Authorities, Certificates, All "
     "Tasks, Import, and choose this file."},
};

// Whether the file holds exactly want. It is read without waiting and only
// as a regular file of at most want's length: anything else there (a named
// pipe, a longer file, one it cannot read) is not current, and is written.
bool holds(const std::string& path, std::string_view want) {
  auto have = fsutil::ReadBounded(path, want.size());
  return have.ok() && *have == want;
}

}  // namespace

base::Result<Installer> Build(const pki::Cert& root, std::string_view format) {
  for (const auto& f : kForms) {
    if (f.format != format) continue;
    Installer in{.Format = std::string(format),
                 .Filename = std::string(f.filename),
                 .ContentType = std::string(f.contentType),
                 .Data = {},
                 .Signed = false,
                 .Instructions = std::string(f.instructions)};
    if (format == "pem") {
      in.Data = pki::CertPEM({root});
    } else if (format == "der") {
      in.Data = root.DER();
    } else if (format == "mobileconfig") {
      in.Data = Mobileconfig(root);
    } else {
      // This last branch takes whatever row is left, now p7b, so a new row needs a branch of its
      // own or it would be encoded as PKCS#7. It is also the one form whose encoder can fail.
      auto p7 = pki::EncodePKCS7({root});
      if (!p7.ok()) return p7.error();
      in.Data = std::move(*p7);
    }
    return in;
  }
  // No row matched. The comparison is exact, so "PEM" ends here as well. The caller's text is cut
  // to 20 characters in the message, however long it is.
  std::string names;
  for (auto f : Formats) names += (names.empty() ? "" : ", ") + std::string(f);
  return base::Error::New(fmt::format("format {} is not one of {}", base::QuoteN(format, 20), names));
}

namespace {

base::Error writeAll(const std::string& dir, const pki::Cert& root, std::vector<std::string>& written,
                     base::Made& made) {
  if (auto err = fsutil::MkdirAll(dir, 0755)) return err;
  // The directory may exist already with a narrower mode, such as 0700; this sets 0755 in that
  // case too.
  if (::chmod(dir.c_str(), 0755) != 0) return base::Error::FromErrno(errno, "chmod " + dir);
  for (auto format : Formats) {
    auto in = Build(root, format);
    if (!in.ok()) return in.error();
    const std::string path = fsutil::Join(dir, in->Filename);
    // An equal file is left alone and stays out of written, so a second run for the same root
    // writes nothing.
    if (holds(path, in->Data)) continue;
    // Written, only not flushed: it stands, a warning, and the others are
    // written too.
    if (auto err = pki::WriteFileSync(path, in->Data, 0644, made)) return err;
    // Added only after the write succeeded, so on an error written holds exactly the files that
    // were replaced before it.
    written.push_back(in->Filename);
  }
  return {};
}

}  // namespace

base::Error Publish(const std::string& dir, const pki::Cert& root, std::vector<std::string>* written,
                    base::Made& made) {
  std::vector<std::string> ignored;
  // With a local vector in place of a null pointer the change below is still noted, though the
  // caller doesn't want the names.
  if (written == nullptr) written = &ignored;
  written->clear();
  base::Error err = writeAll(dir, root, *written, made);
  // This comes before the error is returned: if the third file fails, the first two are on disk
  // and must be reported. Nothing written means no change is noted.
  if (!written->empty()) made.Change(fmt::format("wrote the device installers {}", fmt::join(*written, ", ")));
  return err;
}

bool Current(const std::string& dir, const pki::Cert& root) {
  for (auto format : Formats) {
    auto in = Build(root, format);
    // A form that cannot be built counts as not current, just like a missing or different file;
    // the first such form ends the walk.
    if (!in.ok() || !holds(fsutil::Join(dir, in->Filename), in->Data)) return false;
  }
  return true;
}

}  // namespace devicetrust
