// Publishing an acquisition to read-only subscribers (--publish on timetag and histogram), and
// `tdc watch`, which subscribes.
#pragma once

#include <CLI/CLI.hpp>

#include <memory>
#include <string>

#include "publish.h"
#include "session.h"

namespace tdctool {

struct PublishArgs {
  std::string endpoint;  // empty: not publishing
  unsigned int waitSubscribers = 0;
};

void addPublishOptions(CLI::App* cmd, PublishArgs& args);
// Binds the publisher of --publish (CURVE keys from --keys), or returns null without
// --publish; with --wait-subscribers, returns once that many subscribers listen. Throws
// ToolError naming the option at fault.
std::unique_ptr<tdcpublish::Publisher> startPublisher(const GlobalOptions& options,
                                                      const PublishArgs& args, const char* what);

// Connects a subscriber to `endpoint` (CURVE keys from --keys). Throws ToolError naming
// `option` (the endpoint's option, or "" for an argument) when the endpoint can't be used.
std::unique_ptr<tdcpublish::Subscriber> startSubscriber(const GlobalOptions& options,
                                                        const std::string& endpoint,
                                                        const std::string& option);

void addWatchCommand(CLI::App& app, GlobalOptions& options);

}  // namespace tdctool
