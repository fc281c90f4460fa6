// The bytes of HTTP/1.x as a connection reads and writes them, apart from
// the sockets: a request target split into path and query, the transfer
// codings a request may use, the head of an answer, and the chunks of a
// body sent as it comes (an event stream).
#pragma once

#include <string>
#include <string_view>

#include "mcp/http/message.h"

namespace mcphttp::detail {

// The target's path (percent-decoded, except that an encoded slash stays
// encoded and so never separates route segments) and its raw query; false
// for a target that is no path or holds a malformed escape.
bool SplitTarget(std::string_view target, std::string& path, std::string& rawQuery);

// What a request's Transfer-Encoding asks for, judged once the header is
// whole: nothing (0), or the status that refuses it: 501 for a coding other
// than chunked, 400 when chunked is not the last coding.
int TransferCodingRefusal(const HeaderFields& headers, bool parserChunked);

// The status line and headers of an answer, with its framing: a length, or
// for a stream none (its body follows in chunks over HTTP/1.1, or until the
// close). close: the connection closes after it, whatever the handler set.
std::string SerializeHead(const Response& w, int version, bool close, bool stream, bool keepAliveHeader);

// text as one chunk of a chunked body.
std::string Chunk(std::string_view text);

}  // namespace mcphttp::detail
