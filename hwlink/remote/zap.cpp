/*
 * Answers one ZeroMQ authentication (ZAP) request. Only a CURVE peer whose 32-byte public key,
 * encoded as Z85, is in the authorised list gets 200; anything else gets 400. The reply carries
 * the request id back so that ZeroMQ can match it to the connecting peer.
 */
#include "zap.h"

#include <zmq_addon.hpp>

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace hwlink_remote {

void answerZapRequest(zmq::socket_t& zap, const std::vector<std::string>& authorized) {
  std::vector<zmq::message_t> request;
  if (!zmq::recv_multipart(zap, std::back_inserter(request))) return;
  // version, request id, domain, address, identity, mechanism, credentials...
  bool allowed = false;
  if (request.size() >= 7 && request[5].to_string() == "CURVE" && request[6].size() == 32) {
    // 32 key bytes encode to 40 Z85 characters, and the zero-filled 41st byte ends the string.
    char z85[41] = {};
    zmq_z85_encode(z85, static_cast<const std::uint8_t*>(request[6].data()), 32);
    allowed = std::find(authorized.begin(), authorized.end(), std::string(z85)) != authorized.end();
  }
  zmq::multipart_t answer;
  answer.addstr("1.0");
  // With fewer than two frames an empty id frame keeps the reply in its usual shape.
  answer.add(request.size() > 1 ? std::move(request[1]) : zmq::message_t());
  answer.addstr(allowed ? "200" : "400");
  answer.addstr(allowed ? "OK" : "client key not authorised");
  answer.addstr("");
  answer.addstr("");
  answer.send(zap);
}

}  // namespace hwlink_remote
