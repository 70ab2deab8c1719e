// Asio and Beast compiled once for the whole program.
// GCC 12 with sanitizers reports a false "may be used uninitialized" inside Beast's
// parser (a boost::optional returned by value); the code is Beast's, not ours.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
#pragma GCC diagnostic pop
