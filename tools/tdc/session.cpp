/*
 * Opens and holds the instrument every command works with, turns library error conditions into the
 * tool's exit codes, and checks and writes output. openInstrument turns the global options into an
 * address and open options, and reaches the address itself when the library can't resolve schemes.
 * Session builds on it, then loads modules and records missing channels. State kept for the whole
 * process lets later calls from main, channel lookups and checkStandardOutput report a cause seen
 * earlier: the disconnect flag, the missing-channel text under gMutex, and the first
 * standard-output errno.
 */
#include "session.h"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>

#include "modules/ttmmodule.h"
#include "tagdrain.h"
#include "tagsinks.h"
#include "units.h"

namespace tdctool {

tdcsim::Installation installSim(const GlobalOptions& options) {
  // Without --sim, an empty Installation is returned and nothing is installed.
  if (!options.sim) return {};
  try {
    // A bad preset or file is reported with the library's text alone; a failure of install itself
    // is prefixed with the instrument's name.
    tdcsim::checkPresetOrFile(*options.sim);
  } catch (const tdcsim::DescriptionError& e) {
    throw ToolError(kUsage, e.what());
  }
  try {
    return tdcsim::install(*options.sim);
  } catch (const tdcsim::DescriptionError& e) {
    throw ToolError(kUsage, fmt::format("virtual instrument '{}': {}", *options.sim, e.what()));
  }
}

std::string addressOf(const GlobalOptions& options) {
  if (!options.address.empty()) return options.address;
  if (!options.remote.empty()) {
    return options.serial.empty() ? options.remote : options.remote + "/" + options.serial;
  }
  if (options.sim) return "sim:" + *options.sim;
  return options.serial;
}

void applyAddress(GlobalOptions& options) {
  const std::string scheme = tdc::Instrument::schemeOf(options.address);
  if (scheme == "sim" && !options.sim) {
    // An address of the scheme alone selects the preset "current"; an explicit --sim is never
    // overridden.
    const std::string name = options.address.substr(scheme.size() + 1);
    options.sim = name.empty() ? std::string("current") : name;
  } else if (scheme == "tcp" && options.remote.empty()) {
    const auto slash = options.address.find('/', std::string("tcp://").size());
    options.remote = options.address.substr(0, slash);
  }
}

namespace {

// What each condition ends the tool with: while the instrument opens (anything but a bad
// request means there is no instrument to work with) and during a command (a failure).
struct ExitCode {
  tdc::Condition condition;
  int opening;
  int command;
};
constexpr ExitCode kExitCodes[] = {
    {tdc::Condition::not_found, kNoDevice, kFailure},
    {tdc::Condition::state, kNoDevice, kFailure},
    {tdc::Condition::device, kNoDevice, kFailure},
    {tdc::Condition::timeout, kNoDevice, kFailure},
    {tdc::Condition::io, kNoDevice, kFailure},
    {tdc::Condition::invalid_argument, kUsage, kFailure},
    {tdc::Condition::disconnected, kDisconnected, kDisconnected},
    {tdc::Condition::unsupported, kUsage, kFailure},
};

// Set by the open's onDisconnect callback and by disconnectedError, and read by anyDisconnected;
// being atomic, it needs no lock.
std::atomic<bool> gDisconnected{false};
// Guards only gMissingChannels.
std::mutex gMutex;
std::string gMissingChannels;

}  // namespace

int exitCodeOf(tdc::Condition condition, bool opening) {
  for (const auto& e : kExitCodes) {
    if (e.condition == condition) return opening ? e.opening : e.command;
  }
  // A condition absent from kExitCodes ends the tool with kFailure, both while opening and during
  // a command.
  return kFailure;
}

std::string Session::explainMissingChannel(const std::string& error) {
  std::lock_guard<std::mutex> lock(gMutex);
  // Empty until a Session that loaded modules found channels missing; from then on that report
  // replaces the lookup's own error.
  return gMissingChannels.empty() ? error : gMissingChannels;
}

bool Session::anyDisconnected() {
  return gDisconnected;
}

ToolError Session::disconnectedError() {
  // Raising the flag here too means anyDisconnected is true after any disconnect this code throws.
  gDisconnected = true;
  return ToolError(kDisconnected, "the instrument was disconnected");
}

std::shared_ptr<hwlink_remote::RemoteProvider> connectRemote(const GlobalOptions& options) {
  if (options.remote.empty()) return nullptr;
  hwlink_remote::ClientOptions client;
  client.endpoint = options.remote;
  if (!options.keys.empty()) {
    try {
      client.keys = hwlink_remote::readClientKeys(options.keys);
    } catch (const std::system_error& e) {
      // An unreadable key folder is a usage error naming --keys.
      throw ToolError(kUsage, std::string("--keys: ") + e.what());
    }
  }
  return std::make_shared<hwlink_remote::RemoteProvider>(std::move(client));
}

namespace {

// A command of one instrument refuses a group (--address given more than once, --group).
const GlobalOptions& checkedOne(const GlobalOptions& options) {
  // Session's initializer list runs this before openInstrument, so a group is refused before
  // anything is opened.
  if (options.addresses.size() > 1 || !options.groupFile.empty()) {
    throw ToolError(kUsage,
                    "this command takes one instrument; a group of instruments (--address given "
                    "more than once, --group) is taken by measure and timetag");
  }
  return options;
}

tdc::Instrument openInstrument(const GlobalOptions& options) {
  tdcsim::registerAddressScheme();
  hwlink_remote::registerAddressScheme();
  tdc::OpenOptions open;
  try {
    // Seconds become whole milliseconds, rounded to nearest: "1.5ms" is 0.0015 s, then 1.5 + 0.5
    // truncates to 2 ms.
    open.timeout = std::chrono::milliseconds(
        static_cast<long long>(parseDuration(options.timeout) * 1000.0 + 0.5));
  } catch (const std::invalid_argument& e) {
    throw ToolError(kUsage, std::string("--timeout: ") + e.what());
  }
  // This also refuses a duration under half a millisecond, such as "0.2ms", which rounds to 0.
  if (open.timeout.count() <= 0) throw ToolError(kUsage, "--timeout: must be more than 0");
  open.keys = options.keys;
  // Modules are loaded later by Session, and only when it is asked to.
  open.loadModules = false;
  open.onDisconnect = [] { gDisconnected = true; };
  const std::string address = addressOf(options);
  const std::string scheme = tdc::Instrument::schemeOf(address);
  if (!scheme.empty() && !tdc::Instrument::resolvesSchemes()) {
    // The library was built for a link without address schemes: the tool, which has the
    // registry, reaches the address and gives the library the device to open.
    const auto handler = hwlink_driver::findScheme(scheme);
    if (!handler) {
      throw ToolError(
          kUsage,
          fmt::format("can't open '{}': this program has no address scheme '{}'", address, scheme));
    }
    hwlink_driver::Arguments arguments;
    if (!options.keys.empty()) arguments["keys"] = options.keys;
    try {
      auto r = handler->reach(address, arguments);
      r.device.erase(hwlink_driver::kSchemeKey);
      open.reached = tdc::OpenOptions::Reached{std::move(r.device), std::move(r.keepAlive)};
    } catch (const std::exception&) {
      // Whatever the handler throws is classified into a library condition, so it maps to an
      // opening exit code just like a failure of open itself.
      const auto c = tdc::classify(std::current_exception());
      throw ToolError(exitCodeOf(c.condition, true), c.message);
    }
  }
  try {
    return tdc::Instrument::open(address, open);
  } catch (const tdc::Error& e) {
    std::string message = e.what();
    // The library's option names are the tool's without the dashes.
    if (message.starts_with("keys: ")) message = "--" + message;
    // Only this exact text gets the hint.
    if (message == "no instrument attached") {
      message += " (use --sim to try the virtual instrument)";
    }
    throw ToolError(exitCodeOf(e.condition(), true), message);
  }
}

}  // namespace

Session::Session(const GlobalOptions& options, bool loadModules)
    : options_(options), instrument_(openInstrument(checkedOne(options))) {
  if (instrument_.scheme() == "sim") {
    // Kept so the destructor can report the virtual instrument's pace.
    sim_ = tdcsim::reachedInstrument(instrument_.serial());
    // --sim with --serial: the virtual instrument is the only one there is to open.
    if (!options.serial.empty() && options.address.empty() && options.remote.empty() &&
        options.serial != instrument_.serial()) {
      throw ToolError(kNoDevice,
                      fmt::format("no instrument with serial number '{}'", options.serial));
    }
  }
  if (!loadModules) return;
  try {
    instrument_.loadModules();
  } catch (const tdc::Error& e) {
    // Going through disconnectedError raises the process-wide flag as well.
    if (e.condition() == tdc::Condition::disconnected) throw disconnectedError();
    throw ToolError(exitCodeOf(e.condition(), false), e.what());
  }
  const std::string missing = instrument_.missingChannels();
  if (!missing.empty()) {
    std::lock_guard<std::mutex> lock(gMutex);
    // Stored for the whole process so the static explainMissingChannel can use it; a later session
    // with nothing missing leaves an earlier text in place.
    gMissingChannels = missing;
  }
}

Session::~Session() {
  // Every exception is swallowed, since a destructor that throws while a ToolError unwinds the
  // stack would end the program.
  try {
    instrument_.close();
    // A virtual instrument that slowed its clock for a busy host says so: its rates are right,
    // its wall-clock durations are not.
    if (sim_) {
      const std::string pace = sim_->paceReport();
      if (!pace.empty()) note(pace);
    }
  } catch (...) {
  }
}

std::string Session::loadError(const ModuleRow& row) {
  return row.failureMessage.empty() ? "unknown error" : row.failureMessage;
}

void checkOutputPath(const std::string& path, const std::string& option) {
  // "-" for standard output and "" for no file are not checked.
  if (path.empty() || path == "-") return;
  try {
    tdcformats::checkWritable(path, false);
  } catch (const tdcformats::RecordingRefused& e) {
    throw ToolError(kUsage, fmt::format("{}: can't write '{}': {}", option, path, e.what()));
  }
}

void checkOutputFolder(const std::string& pattern, const std::string& option) {
  try {
    tdcformats::checkWritable(pattern, true);
  } catch (const tdcformats::RecordingRefused& e) {
    // The message names e.subject, which the check sets, rather than the pattern.
    throw ToolError(kUsage,
                    fmt::format("{}: can't write files in '{}': {}", option, e.subject, e.what()));
  }
}

void writeOutputFile(const std::string& path, const std::string& text) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) {
    throw ToolError(kFailure, fmt::format("can't write '{}': {}", path, std::strerror(errno)));
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // errno is taken right after fwrite, before fclose can change it; a close failure counts only
  // when the write itself left no reason.
  int error = written ? 0 : errno;
  if (std::fclose(f) != 0 && error == 0) error = errno;
  // A short write that set no errno is still reported, as EIO.
  if (!written && error == 0) error = EIO;
  if (error != 0) {
    throw ToolError(kFailure, fmt::format("can't write '{}': {}", path, std::strerror(error)));
  }
}

void writeOutputFile(const std::string& path, const std::function<void(std::ostream&)>& write) {
  // Cleared so an errno left over from earlier isn't reported when opening fails without setting
  // one; EIO is used then.
  errno = 0;
  std::ofstream out(path);
  if (!out) {
    throw ToolError(kFailure, fmt::format("can't write '{}': {}", path,
                                          std::strerror(errno != 0 ? errno : EIO)));
  }
  errno = 0;
  write(out);
  int error = out ? 0 : errno;  // the reason of a failed write, if it left one
  // When the writer left the stream good, errno is cleared so that only close's own reason is
  // picked up below.
  if (error == 0) errno = 0;
  out.close();
  if (!out) {
    if (error == 0) error = errno != 0 ? errno : EIO;
    throw ToolError(kFailure, fmt::format("can't write '{}': {}", path, std::strerror(error)));
  }
}

namespace {
std::atomic<int> gStandardOutputError{0};  // errno of the first failed write, or 0
}  // namespace

void noteStandardOutputFailure() {
  const int error = errno;
  int none = 0;
  // compare_exchange keeps only the first nonzero errno; later failures never overwrite it, and a
  // zero errno is ignored.
  if (error != 0) gStandardOutputError.compare_exchange_strong(none, error);
}

void checkStandardOutput() {
  // errno is only the reason of a failure seen here and now; an earlier failure left its
  // reason with noteStandardOutputFailure (or none).
  const bool failedBefore = std::cout.fail();
  errno = 0;
  // A stream that had already failed isn't flushed again: errno now would say nothing about it, so
  // its reason comes from gStandardOutputError.
  if (!failedBefore) std::cout.flush();
  bool failed = std::cout.fail();
  int error = failed && !failedBefore ? errno : 0;
  errno = 0;
  // The C stdio buffer is flushed as well, so output written through stdout is checked even when
  // std::cout reports no failure.
  if (std::fflush(stdout) != 0) {
    failed = true;
    if (error == 0) error = errno;
  }
  if (!failed) return;
  if (error == 0) error = gStandardOutputError;
  // Clearing the state lets later writes to std::cout be tried again after the throw.
  std::cout.clear();
  throw ToolError(
      kFailure, error != 0 ? fmt::format("can't write to standard output: {}", std::strerror(error))
                           : std::string("can't write to standard output"));
}

void drainTimeTags(TTMModule& ttm, const Session& session, bool tty) {
  bool shown = false;
  try {
    tdc::TagDrain::wait(ttm, session.facade(), [&](std::uint64_t queued) {
      if (!tty) return;
      // Only on a terminal: "\r" and the 30 blanks of padding overwrite a longer line left before.
      std::cerr << fmt::format("\r{:>12} queued tags still to hand over{:30}", formatSize(queued),
                               "")
                << std::flush;
      shown = true;
    });
  } catch (const tdc::Error& e) {
    if (e.condition() == tdc::Condition::disconnected) throw Session::disconnectedError();
    // The progress line is ended before the error only if one was shown.
    if (shown) std::cerr << "\n";
    throw ToolError(exitCodeOf(e.condition(), false), e.what());
  }
}

void note(const std::string& text) {
  // std::endl flushes, so a note is out before anything that follows it.
  std::cerr << "tdc: note: " << text << std::endl;
}

void printJson(const nlohmann::json& value) {
  std::cout << value.dump(2) << std::endl;
}

std::string hex32(std::uint32_t value) {
  // Always eight lowercase hex digits after "0x": 255 gives 0x000000ff.
  return fmt::format("0x{:08x}", value);
}

}  // namespace tdctool
