// Asio's and Beast's own sources, compiled once for every binary that links
// this test support.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
