#include "crlcheck/folder.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <time.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include "crlcheck/checker.h"
#include "crlcheck/openhook.h"
#include "internal/base/text.h"
#include "internal/fsutil/files.h"
#include "internal/fsutil/nofollow.h"
#include "internal/ossl/x509.h"

namespace crlcheck::detail {

namespace {

// A list file by name, with its status taken without following a link.
struct Entry {
  std::string name;
  struct stat st {};
  int statErr = 0;  // errno of the status; 0 when it was taken
};

// The folder's list files by name, in name order, each with one status.
base::Result<std::vector<Entry>> listDir(const std::string& dir) {
  auto fd = fsutil::Open(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return fd.error();
  auto names = fsutil::ListAt(fd->get(), dir);
  if (!names) return names.error();
  std::sort(names->begin(), names->end());
  std::vector<Entry> out;
  for (auto& name : *names) {
    if (!ListFileName(name)) continue;
    Entry e{std::move(name)};
    if (::fstatat(fd->get(), e.name.c_str(), &e.st, AT_SYMLINK_NOFOLLOW) != 0) e.statErr = errno;
    out.push_back(std::move(e));
  }
  return out;
}

int64_t nanos(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

// Size and modification time alone miss a list rewritten at its old size
// with its old time put back (cp -p, rsync -t, touch -d); the inode or the
// change time, which no one can set back, moves with any such rewrite, as
// finely as the file system stamps changes.
std::string fingerprintOf(const std::vector<Entry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    if (e.statErr != 0) {
      out += e.name + ":gone;";
      continue;
    }
    out += fmt::format("{}:{}:{}:{}:{};", e.name, static_cast<int64_t>(e.st.st_size), nanos(e.st.st_mtim),
                       static_cast<uint64_t>(e.st.st_ino), nanos(e.st.st_ctim));
  }
  return out;
}

// Why a file of this kind is not read, or "" for a regular file, which is.
// The same words whether the look at the folder saw it so or the file
// itself was found so once opened.
std::string notRegular(mode_t m) {
  if (S_ISREG(m)) return "";
  if (S_ISLNK(m)) return "links are not followed; copy the list into the folder";
  std::string kind = S_ISDIR(m)                 ? "a directory"
                     : S_ISFIFO(m)              ? "a named pipe"
                     : S_ISSOCK(m)              ? "a socket"
                     : S_ISCHR(m) || S_ISBLK(m) ? "a device"
                                                : "not a regular file";
  return kind + "; only regular files are read";
}

// Why a list file by name is not read though it is there, or "" when it is
// a regular file (and is read) or went between the listing and its status.
std::string whyNotRead(const Entry& e) {
  if (e.statErr == ENOENT) return "";
  if (e.statErr != 0) return "its status cannot be taken: " + base::Error::FromErrno(e.statErr).Text();
  return notRegular(e.st.st_mode);
}

// The issuer's common name a list gives, quoted.
std::string issuerName(const List& l) {
  return base::Quote(ossl::NameValue(X509_CRL_get_issuer(l.crl.get()), NID_commonName));
}

std::string decimal(const BIGNUM* n) {
  ossl::CharsPtr text(BN_bn2dec(n));
  return text ? std::string(text.get()) : "?";
}

// A list file whose bytes are not used, named in the reading's problems
// with the list it keeps in force, if any: a revocation does not lapse
// because its list was swapped for a pipe, a link, a file too large or
// unreadable, junk, an older list or one of another issuer or key; only
// removing the file, or a list that may replace it, changes what it says.
void notUsed(FolderReading& reading, const std::string& path, const std::string& why, const FileLists& held) {
  if (!held.good) {
    reading.problems.push_back(fmt::format("{} is not used: {}", path, why));
    return;
  }
  reading.problems.push_back(
      fmt::format("{} is not used: {}; the list read from it before ({}) stays in force until the file holds "
                  "a list of that issuer no older than it, or is removed",
                  path, why, Describe(*held.good)));
}

// What a file held, with what issuer certificates verified since: a trial
// one has verified is taken in when it may replace the list in force, and
// dropped when it may not (its bytes, if still there, are refused anew).
FileLists promoted(FileLists held, const std::vector<ossl::X509Ptr>& authorities) {
  if (held.good) (void)Confirm(*held.good, authorities);
  if (held.good && held.trial && Confirm(*held.trial, authorities)) {
    if (!held.good->Signer() || ReplaceRefusal(*held.trial, *held.good).empty()) held.good = held.trial;
    held.trial = nullptr;
  }
  return held;
}

// What a file that now holds next stands for, given what it held.
FileLists taken(FolderReading& reading, const std::string& path, std::shared_ptr<const List> next,
                const FileLists& last, const std::vector<ossl::X509Ptr>& authorities) {
  FileLists now;
  if (!last.good || next == last.good) {
    now.good = std::move(next);
  } else if (std::string why = ReplaceRefusal(*next, *last.good); !why.empty()) {
    notUsed(reading, path, why, last);
    now.good = last.good;
    now.refused = std::move(next);
  } else if (last.good->Signer() || Confirm(*next, authorities)) {
    now.good = std::move(next);
  } else {
    // Neither key is known yet: the checks judge both, each by the
    // signature its issuer verifies, until a certificate verifies one.
    now.good = last.good;
    now.trial = std::move(next);
  }
  return now;
}

void beforeOpen(const std::string& path) {
  if (const OpenHook hook = beforeOpenHook.load(std::memory_order_acquire)) hook(path);
}

// The list file itself, opened without following a link and without
// waiting for a writer (a named pipe would hold the reading, and with it
// every later one, for good), then judged on what was opened: the look at
// the folder came earlier, and the file may have been swapped since.
// Its errors are the reason alone, with the system's errno kept: the line
// that reports them names the file once.
base::Result<std::string> readListFile(const std::string& path) {
  auto fd = fsutil::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) {
    if (fsutil::RefusedAsLink(fd.error().Errno())) return base::Error::New(notRegular(S_IFLNK));
    return base::Error::FromErrno(fd.error().Errno());
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return base::Error::FromErrno(errno, "its status cannot be taken");
  if (std::string why = notRegular(st.st_mode); !why.empty()) return base::Error::New(why);
  auto data = fsutil::ReadLimitedFrom(fd->get(), path, kMaxListBytes);
  if (!data && data.error().Is(fsutil::kFileTooLarge)) return base::Fail("larger than {} bytes", kMaxListBytes);
  if (!data) return base::Error::FromErrno(data.error().Errno(), "it cannot be read");
  return data;
}

base::Time timeOf(const ASN1_TIME* t) {
  ossl::ClearErrorOnReturn clear;
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return base::Time{};
  return base::Time::FromUnix(static_cast<int64_t>(::timegm(&tm)));
}

// Every reason OpenSSL queued while decoding, or "not DER" when it queued
// none.
std::string parseReason() {
  std::string why = ossl::TakeError();
  return why.empty() ? "not DER" : why;
}

}  // namespace

bool ListFileName(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext = base::LowerASCII(name.substr(dot));
  return ext == ".crl" || ext == ".der" || ext == ".pem";
}

std::string Fingerprint(const std::string& dir) {
  auto entries = listDir(dir);
  if (!entries) return "error:" + entries.error().Text();
  return fingerprintOf(*entries);
}

int FolderReading::Count() const {
  int n = 0;
  for (const auto& [issuer, lists] : byIssuer) n += static_cast<int>(lists.size());
  return n;
}

bool FolderReading::Owed(bool keeping) const {
  // A reading that read no list judges none, and takes nothing in.
  if (err || overflow) return false;
  for (const auto& [path, f] : files) {
    if (f.trial && f.trial->Signer()) return true;
    if (keeping && f.good && !f.goodKnown && f.good->Signer()) return true;
  }
  return false;
}

bool Newer(const List& a, const List& b) {
  if (a.number && b.number) {
    int c = BN_cmp(a.number.get(), b.number.get());
    if (c != 0) return c > 0;
  }
  return a.thisUpdate > b.thisUpdate;
}

std::string ReplaceRefusal(const List& next, const List& last) {
  ossl::ClearErrorOnReturn clear;
  if (next.issuer != last.issuer) {
    return fmt::format("it is a list of another issuer ({}), not of {} whose list it would replace",
                       issuerName(next), issuerName(last));
  }
  if (next.number && last.number) {
    if (BN_cmp(next.number.get(), last.number.get()) < 0) {
      return fmt::format("its CRL number {} is lower than {}, the number of the list it would replace",
                         decimal(next.number.get()), decimal(last.number.get()));
    }
  } else if (next.thisUpdate < last.thisUpdate) {
    return fmt::format("it was issued at {}, before the list it would replace ({})",
                       base::FormatRFC3339(next.thisUpdate), base::FormatRFC3339(last.thisUpdate));
  }
  if (ossl::X509Ptr signer = last.Signer(); signer && next.SignedBy(signer.get()) != Signed::kYes) {
    return fmt::format(
        "its signature is not made with the key of {} (certificate SHA-256 {}...) that signed the list it "
        "would replace",
        base::Quote(ossl::NameValue(X509_get_subject_name(signer.get()), NID_commonName)),
        ossl::Fingerprint(signer.get()).substr(0, 12));
  }
  return "";
}

std::string Describe(const List& l) {
  if (l.number) return fmt::format("issued by {}, number {}", issuerName(l), decimal(l.number.get()));
  return fmt::format("issued by {} at {}", issuerName(l), base::FormatRFC3339(l.thisUpdate));
}

bool Confirm(const List& l, const std::vector<ossl::X509Ptr>& authorities) {
  if (l.Signer()) return true;
  for (const auto& a : authorities) {
    if (ossl::NameKey(X509_get_subject_name(a.get())) != l.issuer) continue;
    if (l.SignedBy(a.get()) == Signed::kYes) return true;
  }
  return false;
}

FolderReading Read(const std::string& dir, base::Time now, const FolderReading* prev,
                   const std::vector<ossl::X509Ptr>& authorities) {
  ossl::ClearErrorOnReturn clear;
  FolderReading reading;
  reading.readAt = now;
  // What each file stood for at the last reading: a file whose bytes have
  // not changed keeps its lists as they are, and one whose new bytes are
  // not used keeps its list in force.
  std::map<std::string, FileLists> before;
  if (prev != nullptr) before = prev->files;
  auto entries = listDir(dir);
  if (!entries) {
    reading.fingerprint = "error:" + entries.error().Text();
    reading.err = entries.error();
    reading.files = std::move(before);
    return reading;
  }
  reading.fingerprint = fingerprintOf(*entries);
  // Too many lists are not read at all: whichever were left out, the
  // newest list of some issuer might be among them.
  size_t count = std::count_if(entries->begin(), entries->end(),
                               [](const Entry& e) { return e.statErr == 0 && S_ISREG(e.st.st_mode); });
  if (count > static_cast<size_t>(kMaxLists)) {
    reading.overflow = true;
    reading.problems.push_back(fmt::format(
        "{} holds more than {} lists, so none is read and every client certificate is refused; prune it to "
        "{} lists or fewer (each issuer's newest list is the one that counts)",
        dir, kMaxLists, kMaxLists));
    reading.files = std::move(before);
    return reading;
  }
  for (const auto& e : *entries) {
    std::string path = fsutil::Join(dir, e.name);
    FileLists held;
    if (auto it = before.find(path); it != before.end()) held = it->second;
    const std::vector<std::shared_ptr<const List>> known{held.good, held.trial, held.refused};
    const FileLists last = promoted(held, authorities);
    // Only regular files are read, but a list file that is something else
    // is named: a list given as a link would otherwise be passed over
    // without a word. A file gone since the look, as one gone before it,
    // ends its lists without a word.
    std::optional<FileLists> now;
    if (e.statErr != 0 || !S_ISREG(e.st.st_mode)) {
      std::string why = whyNotRead(e);
      if (why.empty()) continue;
      notUsed(reading, path, why, last);
      now = last;
    } else {
      beforeOpen(path);
      auto list = ReadList(path, known);
      if (!list && list.error().Errno() == ENOENT) continue;
      if (!list) {
        notUsed(reading, path, list.error().Text(), last);
        now = last;
      } else {
        now = taken(reading, path, std::move(*list), last, authorities);
      }
    }
    if (now->good) now->goodKnown = Confirm(*now->good, authorities);
    reading.files[path] = std::move(*now);
  }
  for (const auto& [path, f] : reading.files) {
    for (const auto& l : {f.good, f.trial}) {
      if (l) reading.byIssuer[l->issuer].push_back(l);
    }
  }
  // Newest first; lists that compare equal keep their name order. Each
  // issuer has a handful of lists, and an insertion sort stays well defined
  // even where the two ways of comparing disagree.
  for (auto& [issuer, lists] : reading.byIssuer) {
    for (size_t i = 1; i < lists.size(); ++i) {
      for (size_t j = i; j > 0 && Newer(*lists[j], *lists[j - 1]); --j) std::swap(lists[j], lists[j - 1]);
    }
  }
  return reading;
}

base::Result<std::shared_ptr<const List>> ReadList(const std::string& path,
                                                   const std::vector<std::shared_ptr<const List>>& known) {
  ossl::ClearErrorOnReturn clear;
  auto data = readListFile(path);
  if (!data) return data.error();
  std::array<unsigned char, 32> sum{};
  unsigned int sumLen = 0;
  if (EVP_Digest(data->data(), data->size(), sum.data(), &sumLen, EVP_sha256(), nullptr) != 1) {
    return base::Fail("cannot be read: {}", ossl::TakeError());
  }
  // The same bytes make the same list: the one read before is kept, with
  // the signatures it has had checked.
  for (const auto& k : known) {
    if (k && k->file == path && k->sum == sum) return k;
  }
  auto list = ParseList(path, *data);
  if (!list) return list.error();
  (*list)->sum = sum;
  return std::shared_ptr<const List>(std::move(*list));
}

base::Result<std::shared_ptr<List>> ParseList(const std::string& file, std::string_view data) {
  ossl::ClearErrorOnReturn clear;
  std::string der;
  {
    ossl::BIOPtr in(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    if (!in) return base::Fail("cannot be read: {}", ossl::TakeError());
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* bytes = nullptr;
    long len = 0;
    if (PEM_read_bio(in.get(), &name, &header, &bytes, &len) == 1) {
      ossl::CharsPtr ownName(name), ownHeader(header);
      ossl::BytesPtr ownBytes(bytes);
      if (std::strcmp(name, "X509 CRL") != 0) {
        return base::Fail("a PEM {} block, not an X509 CRL", base::Quote(name));
      }
      der.assign(reinterpret_cast<char*>(bytes), static_cast<size_t>(len));
    } else {
      // No PEM block: the content is the list itself, in DER; the missing
      // PEM header is not this list's reason, whatever DER decoding says.
      ERR_clear_error();
      der.assign(data);
    }
  }
  auto list = std::make_shared<List>();
  list->file = file;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* end = p + der.size();
  list->crl.reset(d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size())));
  if (!list->crl) return base::Fail("not a revocation list in DER or PEM: {}", parseReason());
  if (p != end) return base::Error::New("not a revocation list in DER or PEM: trailing data after it");
  X509_CRL* crl = list->crl.get();
  if (X509_CRL_get_ext_by_NID(crl, NID_delta_crl, -1) >= 0) {
    return base::Error::New(
        "a delta list, which holds only what was revoked since its base; only whole lists are used");
  }
  list->issuer = ossl::NameKey(X509_CRL_get_issuer(crl));
  if (list->issuer.empty()) return base::Error::New("its issuer name cannot be read");
  unsigned int sumLen = 0;
  if (EVP_Digest(der.data(), der.size(), list->crlSum.data(), &sumLen, EVP_sha256(), nullptr) != 1) {
    return base::Fail("cannot be read: {}", ossl::TakeError());
  }
  list->thisUpdate = timeOf(X509_CRL_get0_lastUpdate(crl));
  if (const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl)) list->nextUpdate = timeOf(next);
  ossl::ASN1IntegerPtr number(
      static_cast<ASN1_INTEGER*>(X509_CRL_get_ext_d2i(crl, NID_crl_number, nullptr, nullptr)));
  if (number) list->number.reset(ASN1_INTEGER_to_BN(number.get(), nullptr));
  STACK_OF(X509_REVOKED)* revoked = X509_CRL_get_REVOKED(crl);
  for (int i = 0; i < sk_X509_REVOKED_num(revoked); ++i) {
    const X509_REVOKED* r = sk_X509_REVOKED_value(revoked, i);
    const ASN1_INTEGER* serial = X509_REVOKED_get0_serialNumber(r);
    if (serial == nullptr) continue;
    std::string dec = ossl::Decimal(serial);
    if (dec.empty()) continue;
    list->revoked[dec] = timeOf(X509_REVOKED_get0_revocationDate(r));
  }
  return list;
}

Signed List::SignedBy(X509* issuer, bool* first) const {
  ossl::ClearErrorOnReturn clear;
  if (first) *first = false;
  std::array<unsigned char, 32> digest{};
  unsigned int n = 0;
  if (X509_digest(issuer, EVP_sha256(), digest.data(), &n) != 1 || n != digest.size()) {
    return Signed::kBadSignature;
  }
  std::lock_guard lock(mu_);
  auto it = signed_.find(digest);
  if (it != signed_.end()) {
    if (first && !it->second.told) *first = it->second.told = true;
    return it->second.verdict;
  }
  // Only a certificate allowed to sign lists counts: a CA (a version 1
  // certificate, which cannot say, is taken as one) whose key usage, when it
  // has one, includes signing lists.
  uint32_t flags = X509_get_extension_flags(issuer);
  bool bcons = (flags & EXFLAG_BCONS) != 0;
  bool ca = (flags & EXFLAG_CA) != 0;
  bool allowed = !((X509_get_version(issuer) == X509_VERSION_3 && !bcons) || (bcons && !ca));
  if (allowed && (flags & EXFLAG_KUSAGE) != 0) allowed = (X509_get_key_usage(issuer) & KU_CRL_SIGN) != 0;
  Signed verdict = Signed::kMayNotSign;
  if (allowed) {
    EVP_PKEY* key = X509_get0_pubkey(issuer);
    verdict = key != nullptr && X509_CRL_verify(crl.get(), key) == 1 ? Signed::kYes : Signed::kBadSignature;
  }
  signed_[digest] = {verdict, first != nullptr};
  // The first certificate that verified the list is its issuer's from now
  // on: a later list of the same file must be signed with its key.
  if (verdict == Signed::kYes && !signer_) signer_ = ossl::Share(issuer);
  if (first) *first = true;
  return verdict;
}

ossl::X509Ptr List::Signer() const {
  std::lock_guard lock(mu_);
  return ossl::Share(signer_.get());
}

}  // namespace crlcheck::detail

namespace crlcheck {

std::atomic<OpenHook> beforeOpenHook{nullptr};

}  // namespace crlcheck
