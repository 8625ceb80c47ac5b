// The one translation unit that compiles Boost.Asio and its OpenSSL glue
// (the build defines BOOST_ASIO_SEPARATE_COMPILATION everywhere).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
