// PEM blocks with their place in the text, so that the bundle can lose one
// block while every byte around it stays as it was.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace truststore {

struct PEMBlock {
  std::string type;      // the text between "-----BEGIN " and "-----"
  bool headers = false;  // "Key: value" lines stood before the content
  std::string bytes;     // the decoded content
  size_t start = 0;      // offset of its "-----BEGIN "
  size_t end = 0;        // offset just past the line break of its END line
};

// The first well-formed block that begins at or after pos. A block that
// looks like one but is not (no closing marker, a different type at the END
// line, bad base64) is stepped over, and the search goes on after its BEGIN
// line. No block: nullopt.
std::optional<PEMBlock> NextPEMBlock(std::string_view text, size_t pos);

// One block of the type without headers, 64 base64 characters a line, ending
// in a line break.
std::string EncodePEM(std::string_view type, std::string_view bytes);

}  // namespace truststore
