/*
 * Provides a poll wrapper that reports a signal interruption as false instead of throwing. The ZAP
 * loop is built on that wrapper: it polls the ZAP socket in 100 ms slices, answers each request
 * that is waiting, and ends when `stopping` is set or polling fails with any error other than an
 * interruption. Each answer allows only a CURVE peer whose Z85-encoded public key is listed.
 */
#include "zmqshared.h"

#include <zmq_addon.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <iterator>

namespace hwlink_remote {
namespace {

void answerZapRequest(zmq::socket_t& zap, const std::vector<std::string>& authorized) {
  std::vector<zmq::message_t> request;
  if (!zmq::recv_multipart(zap, std::back_inserter(request))) return;
  // version, request id, domain, address, identity, mechanism, credentials...
  bool allowed = false;
  // Frame 5 names the mechanism and frame 6 holds the peer's public key; anything shorter or not
  // CURVE stays refused.
  if (request.size() >= 7 && request[5].to_string() == "CURVE" && request[6].size() == 32) {
    char z85[41] = {};
    zmq_z85_encode(z85, static_cast<const std::uint8_t*>(request[6].data()), 32);
    allowed = std::find(authorized.begin(), authorized.end(), std::string(z85)) != authorized.end();
  }
  zmq::multipart_t answer;
  answer.addstr("1.0");
  // The request id is echoed back; a request with fewer frames gets an empty one in its place.
  answer.add(request.size() > 1 ? std::move(request[1]) : zmq::message_t());
  answer.addstr(allowed ? "200" : "400");
  answer.addstr(allowed ? "OK" : "client key not authorised");
  answer.addstr("");
  answer.addstr("");
  answer.send(zap);
}

}  // namespace

bool pollInterruptible(zmq::pollitem_t* items, int count, std::chrono::milliseconds timeout) {
  try {
    zmq::poll(items, static_cast<std::size_t>(count), timeout);
    return true;
  } catch (const zmq::error_t& e) {
    // EINTR returns false so the caller loops and re-checks its own stop flag; every other ZeroMQ
    // error is rethrown.
    if (e.num() == EINTR) return false;
    throw;
  }
}

void serveZap(zmq::socket_t& zap, const std::atomic<bool>& stopping,
              const std::vector<std::string>& authorized) {
  using namespace std::chrono_literals;
  while (!stopping) {
    zmq::pollitem_t items[] = {{zap.handle(), 0, ZMQ_POLLIN, 0}};
    try {
      // An interrupted poll just goes round again; only `stopping` or a real poll error ends the
      // loop.
      if (!pollInterruptible(items, 1, 100ms)) continue;
    } catch (const zmq::error_t&) {
      return;
    }
    if (items[0].revents & ZMQ_POLLIN) answerZapRequest(zap, authorized);
  }
}

}  // namespace hwlink_remote
