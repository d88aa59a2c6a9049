// ZeroMQ's authentication handler (ZAP) for CURVE, shared by `tdc serve` and the publisher of
// read-only subscribers: a REP socket bound at inproc://zeromq.zap.01 in the socket's context
// receives one request per connecting peer.
#pragma once

#include <zmq.hpp>

#include <string>
#include <vector>

namespace hwlink_remote {

// Takes the request waiting on `zap` and answers it: 200 for a CURVE peer whose public key
// (Z85) is in `authorized`, 400 "client key not authorised" for anyone else.
void answerZapRequest(zmq::socket_t& zap, const std::vector<std::string>& authorized);

}  // namespace hwlink_remote
