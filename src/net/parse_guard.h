// Feeding Beast's HTTP parsers with outside input. Beast's field storage
// throws std::length_error for a field name or value over
// kMaxHeaderFieldBytes, whatever the parser's header limit allows; an
// exception thrown inside an asynchronous operation would leave the
// coroutine that awaits it waiting for ever. Every parser of outside input
// is therefore fed through GuardedPut, on bytes the caller read itself:
//
//   boost::system::error_code ec;
//   size_t used = net::GuardedPut(parser, buf.data(), ec);   // header_limit for such a field
//   buf.consume(used);
#pragma once

#include <boost/beast/http/error.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <exception>
#include <stdexcept>

#include "net/http.h"

namespace bellwick::net {

// parser.put(buffers, ec) with the field storage's exceptions turned into
// errors: a field too large becomes http::error::header_limit (the request
// or response header over its limit), anything else http::error::bad_value.
template <class Parser, class Buffers>
size_t GuardedPut(Parser& parser, const Buffers& buffers, boost::system::error_code& ec) {
  try {
    return parser.put(buffers, ec);
  } catch (const std::length_error&) {
    ec = boost::beast::http::error::header_limit;
  } catch (const std::exception&) {
    ec = boost::beast::http::error::bad_value;
  }
  return 0;
}

}  // namespace bellwick::net
