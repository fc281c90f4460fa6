// What a careless deploy script or a foothold in a folder puts where a file
// is named: a bound socket, or a named pipe with a writer holding it open.
#pragma once

#include <string>

namespace testsupport {

// Binds a Unix socket at path and closes it: the socket stays in the file
// system. Fails the test when it cannot.
void SocketAt(const std::string& path);

// Makes a named pipe at path and opens it for writing, without writing;
// the descriptor, which the caller closes. Fails the test when it cannot.
int FifoWithWriter(const std::string& path);

}  // namespace testsupport
