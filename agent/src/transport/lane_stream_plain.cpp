// The plain TCP lane stream. Its read and write halves are used by tasks on
// other strands (and, on the viewer, on another thread's io_context), and a
// socket shared between threads is not safe to start operations on: like the
// TLS stream, every operation, close and shutdown runs on the stream's own
// strand (strand_lane_stream.hpp). A read and a write may still be
// outstanding at the same time.

#include "transport/lane_stream.hpp"
#include "transport/strand_lane_stream.hpp"

#include <boost/asio/error.hpp>

namespace kavlud::transport {
namespace asio = boost::asio;
namespace {

// Shared with the operations on the strand, so a close or shutdown still
// queued there finds it alive.
struct PlainState {
  explicit PlainState(asio::ip::tcp::socket s) : strand(asio::make_strand(s.get_executor())), stream(std::move(s)) {}

  StreamStrand strand;
  asio::ip::tcp::socket stream;

  asio::ip::tcp::socket& tcp() noexcept { return stream; }
  static bool ends_stream(const boost::system::error_code& error) noexcept { return error == asio::error::eof; }
  void close() noexcept {
    boost::system::error_code ignored;
    stream.close(ignored);
  }
  void shutdown_write() noexcept {
    boost::system::error_code ignored;
    stream.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  }
};

}  // namespace

LaneStreamPtr make_plain_lane_stream(asio::ip::tcp::socket socket) {
  return std::make_unique<StrandLaneStream<PlainState>>(std::move(socket));
}

}  // namespace kavlud::transport
