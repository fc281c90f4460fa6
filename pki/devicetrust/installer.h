// The root's installers for devices: the root certificate in the four forms
// the device families take (PEM, DER, an Apple configuration profile and a
// PKCS#7 bundle), each with the name it is offered under, its media type and
// the steps a person follows. None is signed and none holds a key. Copies
// of all four are kept in the public directory the web server serves.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/made.h"
#include "pki/cert.h"

namespace devicetrust {

// The formats, in the order publishing, checking and the tools walk them.
inline constexpr std::array<std::string_view, 4> Formats = {"pem", "der", "mobileconfig", "p7b"};

struct Installer {
  std::string Format;
  std::string Filename;
  std::string ContentType;
  std::string Data;
  bool Signed = false;
  std::string Instructions;
};

// The installer of root in format (exactly one of Formats); touches no disk.
base::Result<Installer> Build(const pki::Cert& root, std::string_view format);

// The configuration profile that installs root on Apple devices: the same
// bytes for the same root, every time.
std::string Mobileconfig(const pki::Cert& root);

// Writes into dir (made 0755) every installer whose file is missing or
// differs. *written (when given) gets the file names written, in format
// order, also on failure, and made names them as one change. A file written
// whose directory flush failed stands, an "unflushed" warning in made, and
// the others are written all the same. An error stops at the file it names;
// those written before it stand.
base::Error Publish(const std::string& dir, const pki::Cert& root, std::vector<std::string>* written,
                    base::Made& made);

// Whether every installer's file in dir equals what Build makes now.
bool Current(const std::string& dir, const pki::Cert& root);

// Text for the profile's XML: markup characters and line breaks as
// references, and anything XML cannot carry as U+FFFD.
std::string esc(std::string_view s);

// A version-8 UUID from SHA-256 of seed followed by the byte n, in upper
// case.
std::string uuidFrom(std::string_view seed, unsigned char n);

}  // namespace devicetrust
