// ZeroMQ pieces shared by `tdc serve`, the remote client and the publisher of read-only
// subscribers.
#pragma once

#include <zmq.hpp>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

namespace hwlink_remote {

// zmq::poll; false when a signal (Ctrl-C) interrupted the wait, so that the caller decides
// whether that ends it. Other errors throw zmq::error_t.
bool pollInterruptible(zmq::pollitem_t* items, int count, std::chrono::milliseconds timeout);

// ZeroMQ's authentication handler (ZAP) for CURVE: `zap` is a REP socket bound at
// inproc://zeromq.zap.01 in the socket's context, receiving one request per connecting peer.
// Answers each until `stopping`: 200 for a CURVE peer whose public key (Z85) is in
// `authorized`, 400 "client key not authorised" for anyone else. A signal does not end it.
void serveZap(zmq::socket_t& zap, const std::atomic<bool>& stopping,
              const std::vector<std::string>& authorized);

}  // namespace hwlink_remote
