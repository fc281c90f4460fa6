// What the fuzz targets share: a scratch folder for the parsers that read
// files, and a way to stop at once on a result that must not happen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fuzz {

// The input as text.
inline std::string_view Text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A folder of this process's own, made on first use under $TMPDIR (else
// /tmp) and removed when the process exits normally.
const std::string& Scratch();

// Writes bytes to name inside the scratch folder (mode 0600) and returns the
// full path. Stops the process when the file cannot be written.
std::string WriteScratch(const std::string& name, std::string_view bytes);

// Stops the process with the message when the condition does not hold: a
// fuzz target's own invariant, reported like a crash.
void Check(bool ok, std::string_view what);

// Splits input into pieces at a separator line, for targets that read
// several files or answers from one input.
class Pieces {
 public:
  Pieces(std::string_view input, std::string_view separator) : rest_(input), sep_(separator) {}
  // The next piece; false when the input is used up.
  bool Next(std::string_view& piece);

 private:
  std::string_view rest_;
  std::string_view sep_;
  bool done_ = false;
};

}  // namespace fuzz
