// Asio's own (non-template) functions, compiled once for every program here
// instead of inline in every unit that includes Asio: the build defines
// BOOST_ASIO_SEPARATE_COMPILATION everywhere.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
