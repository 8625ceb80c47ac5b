// The one translation unit that compiles Boost.Beast (the build defines
// BOOST_BEAST_SEPARATE_COMPILATION everywhere).
#include <boost/beast/src.hpp>
