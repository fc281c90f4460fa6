// Client certificate revocation lists: one list file as the checker reads
// it (DER, or a PEM block), and the folder read whole. The input is up to
// four files separated by a line "--"; their names take the extensions
// .crl, .pem, .der and .CRL in turn.
#include <cstdint>
#include <string>
#include <unistd.h>

#include <sys/stat.h>

#include "crlcheck/folder.h"
#include "fuzz/support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = [] {
    std::string d = fuzz::Scratch() + "/crl";
    fuzz::Check(::mkdir(d.c_str(), 0700) == 0, "the list folder is made");
    return d;
  }();
  static const char* kNames[] = {"crl/a.crl", "crl/b.pem", "crl/c.der", "crl/d.CRL"};
  for (const char* n : kNames) ::unlink((fuzz::Scratch() + "/" + n).c_str());
  fuzz::Pieces pieces(fuzz::Text(data, size), "\n--\n");
  std::string_view piece;
  for (const char* n : kNames) {
    if (!pieces.Next(piece)) break;
    std::string path = fuzz::WriteScratch(n, piece);
    if (auto list = crlcheck::detail::ReadList(path)) {
      fuzz::Check((*list)->crl != nullptr, "a list read holds its CRL");
    }
  }
  auto reading = crlcheck::detail::Read(dir, base::Time::FromUnix(1893456000));
  (void)reading.Count();
  return 0;
}
