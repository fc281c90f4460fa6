// PEM text: the walker that finds blocks the way operators' tools write
// them, and the encoder of the blocks this package writes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pki {

struct PEMBlock {
  std::string type;                                          // the word between "BEGIN " and the dashes
  std::vector<std::pair<std::string, std::string>> headers;  // "Key: value" lines, in order
  std::string bytes;                                         // the decoded contents

  bool HasHeader(std::string_view key) const;
};

// The first well-formed block of data, and the text after its END line in
// rest. A block whose END line does not match, or whose base64 is damaged,
// is passed over and the search goes on after its BEGIN line. nullopt (rest
// untouched) when no block is left.
std::optional<PEMBlock> NextPEMBlock(std::string_view data, std::string_view* rest);

// One block without headers: the contents in base64 lines of 64 characters.
std::string EncodePEM(std::string_view type, std::string_view bytes);

// Wipes a block's decoded bytes when it held a private key.
void WipePEMBlock(PEMBlock& b);

}  // namespace pki
