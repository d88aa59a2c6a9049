// The web view's application: the requests of the page and of scripts (docs/web-api.md), checked
// field by field before anything runs, the live frame the server pushes 20 times a second, and
// the jobs the page starts (histogram, threshold search, recording, correlation). Acquisition
// callbacks only append to a buffer under a short lock: a slow page misses frames, never data.
#include "app.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>

#include "measurements.h"
#include "modules/iic/PMIC_IRPS5401.h"
#include "modules/iic/oscillator_SI5338.h"
#include "modules/tdccountermodule.h"
#include "modules/tdchistogrammermodule.h"
#include "modules/ttmfile.h"
#include "modules/ttmmodule.h"
#include "modules/virtual/programmableThreshold.h"
#include "modules/virtual/tdcmodule.h"
#include "modules/xadcmodule.h"
#include "series.h"
#include "server.h"
#include "tagdrain.h"
#include "tagsinks.h"
#include "tagstream.h"
#include "units.h"

using tdc::formatDuration;
using tdc::parseSize;

namespace tdcweb {
namespace {

using json = nlohmann::json;
using Hist = TDCHistogrammerModule;
using PT = ProgrammableThreshold;

// A request refused: answered as {"ok": false, "error": ..., "error_kind": ...} (see
// answerOf), by default as one the page or a script got wrong.
struct Refused : tdc::Error {
  explicit Refused(const std::string& text,
                   tdc::Condition condition = tdc::Condition::invalid_argument)
      : tdc::Error(condition, text) {}
};

// What the library threw while a request ran, said with what the request was doing and kept
// as the failure it is (a device error stays one, a time-out one).
[[noreturn]] void refuseFailure(const std::string& doing) {
  const auto failure = tdc::classify(std::current_exception());
  throw tdc::Error(failure.condition, doing + ": " + failure.message);
}

// How the API answers each failure: the reply's "error_kind" (the condition's name) and the
// HTTP status of a POST /api. A request the instrument refuses is answered (200, "ok": false);
// one it could not serve because the instrument, its link or the host failed gets a 5xx.
struct ErrorAnswer {
  tdc::Condition condition;
  int status;
};
constexpr ErrorAnswer kErrorAnswers[] = {
    {tdc::Condition::invalid_argument, 200},
    {tdc::Condition::not_found, 200},
    {tdc::Condition::state, 200},
    {tdc::Condition::unsupported, 200},
    {tdc::Condition::device, 502},
    {tdc::Condition::timeout, 504},
    {tdc::Condition::io, 500},
    {tdc::Condition::disconnected, 503},
};

tdcweb::Server::Failure answerOf(std::exception_ptr error) {
  auto failure = tdc::classify(error);
  tdcweb::Server::Failure out{502, tdc::conditionName(failure.condition),
                              std::move(failure.message)};
  for (const auto& a : kErrorAnswers) {
    if (a.condition == failure.condition) out.status = a.status;
  }
  return out;
}

// What a request field holds; checked for every field of every request before the request runs.
enum class Kind : std::uint8_t { Number, Boolean, String, List, Size };

struct Field {
  const char* name;
  Kind kind;
};

// The fields each request knows beside "op" and "id" (docs/web-api.md).
const std::map<std::string, std::vector<Field>, std::less<>>& requestFields() {
  static const std::map<std::string, std::vector<Field>, std::less<>> fields{
      {"status", {}},
      {"get_channel", {{"channel", Kind::Number}}},
      {"set_channel",
       {{"channel", Kind::Number},
        {"threshold_v", Kind::Number},
        {"edge", Kind::String},
        {"dead_time_s", Kind::Number},
        {"delay_s", Kind::Number},
        {"clamp", Kind::Boolean}}},
      {"threshold_search", {{"channels", Kind::List}}},
      {"threshold_search_abort", {}},
      {"histogram_start",
       {{"reference", Kind::Number},
        {"measure", Kind::Number},
        {"reference_edge", Kind::String},
        {"measure_edge", Kind::String},
        {"left_s", Kind::Number},
        {"right_s", Kind::Number},
        {"bin_width_s", Kind::Number},
        {"window_s", Kind::Number},
        {"accumulate", Kind::Boolean}}},
      {"histogram_stop", {}},
      {"record_start",
       {{"folder", Kind::String},
        {"pattern", Kind::String},
        {"max_size", Kind::Size},
        {"channels", Kind::List}}},
      {"record_stop", {}},
      {"health", {}},
      {"correlation_start",
       {{"a", Kind::Number},
        {"b", Kind::Number},
        {"range_s", Kind::Number},
        {"bin_width_s", Kind::Number}}},
      {"correlation_stop", {}}};
  return fields;
}

// A name from a request as it can be shown in a message: control characters, NUL included,
// and bytes above ASCII as \xNN, cut after 60 characters.
std::string shown(const std::string& text) {
  constexpr std::size_t kShown = 60;
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == kShown) {
      out += fmt::format("... ({} bytes)", text.size());
      break;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c >= 0x7f || c == '\\')
      out += fmt::format("\\x{:02x}", c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

// Every field of a request is one the request knows, of the type it expects.
void checkFields(const json& r, const std::string& op) {
  const auto& all = requestFields();
  const auto it = all.find(op);
  if (it == all.end())
    throw Refused(fmt::format("unknown op '{}' (see docs/web-api.md)", shown(op)));
  const auto& known = it->second;
  for (const auto& [key, value] : r.items()) {
    if (key == "op" || key == "id") continue;
    const auto f = std::find_if(known.begin(), known.end(),
                                [&key = key](const Field& k) { return key == k.name; });
    if (f == known.end()) {
      std::string names;
      for (const auto& k : known) names += (names.empty() ? "" : ", ") + std::string(k.name);
      throw Refused(fmt::format("{}: unknown field \"{}\" (known: {})", op, shown(key),
                                names.empty() ? "none" : names));
    }
    const char* expected = nullptr;
    switch (f->kind) {
      case Kind::Number:
        if (!value.is_number()) expected = "a number";
        break;
      case Kind::Boolean:
        if (!value.is_boolean()) expected = "true or false";
        break;
      case Kind::String:
        if (!value.is_string()) expected = "a string";
        break;
      case Kind::List:
        if (!value.is_array()) expected = "a list";
        break;
      case Kind::Size:
        if (!value.is_number_unsigned() && !value.is_string())
          expected = "a whole number of bytes or a size such as \"200MB\"";
        break;
    }
    if (expected != nullptr)
      throw Refused(fmt::format("\"{}\": {} expected, not {}", key, expected,
                                value.is_number() ? value.dump() : value.type_name()));
  }
}

double number(const json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || !it->is_number())
    throw Refused(fmt::format("\"{}\": a number expected", key));
  const double v = it->get<double>();
  if (!std::isfinite(v)) throw Refused(fmt::format("\"{}\": a finite number expected", key));
  return v;
}

unsigned channelOf(const json& j, const char* key, unsigned count) {
  const double v = number(j, key);
  if (v < 0 || v >= count || v != std::floor(v))
    throw Refused(fmt::format("\"{}\": channel {} does not exist; the TDC has channels 0-{}", key,
                              v, count - 1));
  return static_cast<unsigned>(v);
}

TDCChannel::edgeTrigger_type edgeOf(const std::string& text, bool allowBoth) {
  if (text == "rising") return TDCChannel::RISING;
  if (text == "falling") return TDCChannel::FALLING;
  if (allowBoth && text == "both") return TDCChannel::BOTH;
  throw Refused(
      fmt::format("edge '{}' is not rising{} or falling", text, allowBoth ? ", both" : ""));
}

std::string edgeName(TDCChannel::edgeTrigger_type e) {
  std::string s = TDCChannel::edgeTrigger_str[e & 3];
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

json finite(double v) {
  return std::isfinite(v) ? json(v) : json(nullptr);
}

}  // namespace

class App::WebApp {
 public:
  WebApp(tdc::Instrument& instrument, AppOptions options)
      : instrument_(instrument),
        tdcRef_(instrument.module<TDCModule>()),
        tdc_(tdcRef_.get()),
        dataDir_(std::move(options.dataDir)) {
    // The counter only feeds the page's rates: one that failed to load shows as none.
    std::optional<tdc::Error> counterFailed;
    counter_ = firstOf<TDCCounterModule>(counterFailed);
    thresholds_ = firstOf<PT>(thresholdsFailed_);
    hist_ = firstOf<Hist>(histFailed_);
    ttm_ = firstOf<TTMModule>(ttmFailed_);
    edges_.resize(tdc_.ch_num);
    histDefaults_ = histogramDefaults(options.histogramChannels);
    start_ = std::chrono::steady_clock::now();
  }

  ~WebApp() { stopAll(); }

  void startCounter() {
    if (counter_ == nullptr) return;
    counter_->setIntegrationTime(TDCCounterModule::seconds(0.05));
    counter_->setCallback([this](std::mutex& m, TDCCounterModule::seconds& t,
                                 const std::vector<std::uint32_t>& values) {
      std::vector<std::uint32_t> counts;
      double seconds = 0;
      {
        std::lock_guard<std::mutex> lock(m);
        counts = values;
        seconds = t.count();
      }
      std::lock_guard<std::mutex> lock(live_);
      if (rateBlocks_.size() < 400) {
        json rates = json::array();
        for (auto c : counts) rates.push_back(seconds > 0 ? c / seconds : 0.0);
        rateBlocks_.push_back({{"seq", ++rateSeq_}, {"t", elapsed()}, {"rates", rates}});
      }
    });
    counter_->setAutoPush(true);
  }

  void stopAll() {
    std::lock_guard<std::mutex> control(control_);
    abortSearch();
    stopHistogram();
    stopRecording();
    stopCorrelation();
    corr_.reset();
    stream_.reset();
    if (counter_ != nullptr) {
      counter_->setCallback({});
      counter_->setAutoPush(false);
    }
    edges_.clear();
  }

  // `client`: the page's WebSocket, 0 for a request POSTed to /api.
  json handle(const json& r, std::uint64_t client) {
    const std::string op = r["op"].get<std::string>();
    checkFields(r, op);
    std::lock_guard<std::mutex> control(control_);
    if (instrument_.disconnected())
      throw Refused("the instrument is disconnected", tdc::Condition::disconnected);
    // The instrument stays open while the request runs; one closed meanwhile refuses it.
    const auto lease = tdcRef_.lease();
    if (op == "status") return status();
    if (op == "get_channel") return channel(channelOf(r, "channel", tdc_.ch_num));
    if (op == "set_channel") return setChannel(r);
    if (op == "threshold_search") {
      json j = startSearch(r);
      searchClient_ = client;
      return j;
    }
    if (op == "threshold_search_abort") {
      abortSearch();
      return json::object();
    }
    if (op == "histogram_start") return startHistogram(r);
    if (op == "histogram_stop") {
      stopHistogram();
      return json::object();
    }
    if (op == "record_start") {
      refuseFailed(ttmFailed_);
      return startRecording(r);
    }
    if (op == "record_stop") return stopRecording();
    if (op == "health") return health();
    if (op == "correlation_start") return startCorrelation(r);
    if (op == "correlation_stop") {
      stopCorrelation();
      return json::object();
    }
    throw Refused(fmt::format("unknown op '{}' (see docs/web-api.md)", op));
  }

  // A page closed: a threshold search it started ends with it (aborted, its channels get their
  // thresholds from before the search back).
  void clientClosed(std::uint64_t client) {
    std::lock_guard<std::mutex> control(control_);
    if (client != 0 && client == searchClient_) abortSearch();
  }

  // The live frame of this tick: what arrived since the last one.
  std::string frame(const tdcweb::ServerStats& stats, bool withHealth) {
    json f{{"type", "live"}, {"t", elapsed()}};
    {
      std::lock_guard<std::mutex> lock(live_);
      f["rates"] = std::move(rateBlocks_);
      rateBlocks_ = json::array();
      if (histNew_) {
        f["histogram"] = hist_json_;
        histNew_ = false;
      }
      if (searchNew_) {
        f["search"] = searchJson_;
        searchNew_ = false;
      }
      f["histogram_warn"] = {{"overflow", histOverflow_}, {"lost", histLost_}};
    }
    if (counter_ != nullptr) f["counter_dropped"] = counter_->droppedPushes();
    {
      std::unique_lock<std::mutex> control(control_, std::try_to_lock);
      if (control.owns_lock()) {
        if (recording_ || recordingStats_) f["recording"] = recordingJson();
        if (corr_ && (corrRunning_ || corrFinal_)) {
          if (corrFinal_ || ++corrTick_ % 5 == 0) f["correlation"] = correlationJson();
          corrFinal_ = false;
        }
        if (withHealth) {
          try {
            lastHealth_ = health();
          } catch (const std::exception&) {
          }
        }
      }
    }
    if (withHealth) f["health"] = lastHealth_;
    f["server"] = {{"rejected_frames", stats.rejectedFrames},
                   {"refused_requests", stats.refusedRequests},
                   {"missed_frames", stats.missedFrames},
                   {"refused_connections", stats.refusedConnections},
                   {"dropped_connections", stats.droppedConnections},
                   {"clients", stats.clients}};
    return f.dump(-1, ' ', false, json::error_handler_t::replace);
  }

 private:
  // The instrument's first module of class M, null when it has none. When the first one failed
  // to load, null with its load error in `failed`: the next one of its kind never stands in.
  template <class M>
  M* firstOf(std::optional<tdc::Error>& failed) {
    try {
      return &instrument_.module<M>(0).get();
    } catch (const tdc::Error& e) {
      if (e.condition() != tdc::Condition::not_found) failed = e;
      return nullptr;
    }
  }

  // A request that needs a module that failed to load is refused with its load error.
  static void refuseFailed(const std::optional<tdc::Error>& failed) {
    if (failed) throw *failed;
  }

  double elapsed() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

  json status() {
    json channels = json::array();
    for (unsigned c = 0; c < tdc_.ch_num; ++c) channels.push_back(channel(c));
    return {{"serial", instrument_.serial()},
            {"channels", channels},
            {"lsb_s", tdc_.LSB_s},
            {"counter", counter_ != nullptr},
            {"counter_integration_s",
             counter_ != nullptr ? counter_->getIntegrationTime().count() : 0.0},
            {"thresholds", thresholds_ != nullptr},
            {"histogrammer", hist_ != nullptr},
            {"timetagger", ttm_ != nullptr},
            {"histogram_running", histRunning_},
            {"search_running", searchRunning()},
            {"recording", static_cast<bool>(recording_)},
            {"virtual_delay_enabled", tdc_.virtualDelayPresent() && tdc_.virtualDelayEnabled()},
            {"data_dir", std::filesystem::absolute(dataDir_).string()},
            {"histogram_defaults",
             {{"reference", histDefaults_.first}, {"measure", histDefaults_.second}}}};
  }

  // The channels the page's histogram starts with: those asked when they are channels of the
  // TDC (the measure channel not the SYNC on 0), channels 1 and 2 otherwise.
  std::pair<unsigned, unsigned> histogramDefaults(std::pair<unsigned, unsigned> d) {
    if (d.first >= tdc_.ch_num || d.second >= tdc_.ch_num || d.second == 0) d = {1, 2};
    return d;
  }

  json channel(unsigned c) {
    TDCChannel& ch = tdc_.ch(static_cast<unsigned short>(c));
    json j{{"channel", c},
           {"edge", edgeName(ch.getEdge(false))},
           {"dead_time_s", ch.getDeadTime(TDCChannel::RISING).count()},
           {"delay_s", tdc_.virtualDelayPresent() ? json(ch.getVirtualDelay().count()) : json()},
           {"delay_min_s", ch.getVirtualDelayRangeSet().first.count()},
           {"delay_max_s", ch.getVirtualDelayRangeSet().second.count()}};
    if (thresholds_ != nullptr && c < thresholds_->channelCount()) {
      const auto [ec, v] = thresholds_->getVoltage(static_cast<std::uint16_t>(c));
      j["threshold_v"] = finite(v);
      const auto m = thresholds_->mapping(static_cast<std::uint16_t>(c));
      j["threshold_fixed"] = m.fixed.has_value() || m.dac == nullptr;
      if (m.dac != nullptr || m.fixed) {
        const auto range = thresholds_->getRange(static_cast<std::uint16_t>(c));
        j["threshold_min_v"] = range.min;
        j["threshold_max_v"] = range.max;
      }
    }
    return j;
  }

  // Every field of the request is checked before anything is set: a refused request changes
  // nothing on the instrument.
  json setChannel(const json& r) {
    const unsigned c = channelOf(r, "channel", tdc_.ch_num);
    TDCChannel& ch = tdc_.ch(static_cast<unsigned short>(c));
    json notes = json::array();
    bool clamp = false;
    if (r.contains("clamp")) {
      if (!r["clamp"].is_boolean()) throw Refused("\"clamp\": true or false");
      clamp = r["clamp"].get<bool>();
    }
    std::optional<PT::VoltageRequest> threshold;
    if (r.contains("threshold_v")) {
      refuseFailed(thresholdsFailed_);
      if (thresholds_ == nullptr)
        throw Refused("the instrument has no programmable thresholds", tdc::Condition::unsupported);
      if (c >= thresholds_->channelCount())
        throw Refused(fmt::format("channel {} has no programmable threshold", c));
      if (searching(c))
        throw Refused(
            fmt::format(
                "channel {}'s threshold is being searched (threshold_search_abort ends the search, "
                "which puts back the threshold it had before)",
                c),
            tdc::Condition::state);
      const double v = number(r, "threshold_v");
      try {
        threshold = thresholds_->checkVoltage(static_cast<std::uint16_t>(c), v, clamp);
      } catch (const std::invalid_argument& e) {
        throw Refused(fmt::format("{}; \"clamp\": true sets the nearest end", e.what()));
      }
      if (thresholds_->mapping(static_cast<std::uint16_t>(c)).dac == nullptr)
        throw Refused(
            fmt::format("can't set channel {}: its threshold is fixed or it has no DAC", c));
    }
    std::optional<TDCChannel::edgeTrigger_type> edge;
    if (r.contains("edge")) {
      if (!r["edge"].is_string()) throw Refused("\"edge\": rising, falling or both");
      edge = edgeOf(r["edge"].get<std::string>(), true);
    }
    std::optional<double> deadTime;
    if (r.contains("dead_time_s")) {
      const double t = number(r, "dead_time_s");
      try {
        ch.deadTimeLsb(std::chrono::duration<double>(t));
      } catch (const std::invalid_argument& e) {
        throw Refused(fmt::format(
            "dead time {}: {} (0 to {})", formatDuration(t), e.what(),
            formatDuration(static_cast<double>(TDCChannel::DEADTIME_LIMIT - 1) * tdc_.LSB_s)));
      }
      deadTime = t;
    }
    std::optional<TDCChannel::VirtualDelayStep> delay;
    if (r.contains("delay_s")) {
      const double d = number(r, "delay_s");
      if (!tdc_.virtualDelayPresent())
        throw Refused("the TDC has no virtual delay", tdc::Condition::unsupported);
      try {
        delay = ch.nearestVirtualDelay(std::chrono::duration<double>(d));
      } catch (const std::invalid_argument& e) {
        const auto [low, high] = ch.getVirtualDelayRangeSet();
        throw Refused(fmt::format("delay {}: {} (between {} and {})", formatDuration(d), e.what(),
                                  formatDuration(low.count()), formatDuration(high.count())));
      }
      if (delay->rounded)
        notes.push_back(fmt::format("delay {} set to {} (the nearest step of {})",
                                    formatDuration(d), formatDuration(delay->delay.count()),
                                    formatDuration(tdc_.LSB_s)));
    }

    if (threshold) {
      if (const auto ec = thresholds_->setVoltage(static_cast<std::uint16_t>(c), threshold->volts))
        throw Refused(
            fmt::format("can't set channel {} to {:.4f} V: {}", c, threshold->volts, ec.message()));
      if (threshold->clamped) notes.push_back(threshold->note);
    }
    if (edge) edges_[c] = ch.requestEdge(*edge);
    if (deadTime) ch.setDeadTime(std::chrono::duration<double>(*deadTime), TDCChannel::BOTH);
    if (delay) {
      if (!tdc_.virtualDelayEnabled()) {
        // The other channels keep the delay of 0 they had while it was disabled.
        tdc_.enableVirtualDelayAtZero();
        notes.push_back("the TDC's virtual delay was enabled (the other channels' delays are 0)");
      }
      ch.setVirtualDelayRaw(delay->lsb);
    }
    json j{{"channel", channel(c)}};
    if (!notes.empty()) j["notes"] = notes;
    return j;
  }

  json startSearch(const json& r) {
    refuseFailed(thresholdsFailed_);
    if (thresholds_ == nullptr)
      throw Refused("the instrument has no programmable thresholds", tdc::Condition::unsupported);
    if (searchRunning()) throw Refused("a threshold search is running", tdc::Condition::state);
    std::vector<std::uint16_t> channels;
    if (r.contains("channels")) {
      const std::string expected = fmt::format(
          "\"channels\": a list of one or more different channel numbers below {} (or no "
          "\"channels\" for all but 0)",
          thresholds_->channelCount());
      if (!r["channels"].is_array() || r["channels"].empty()) throw Refused(expected);
      for (const auto& c : r["channels"]) {
        if (!c.is_number_unsigned() || c.get<std::uint64_t>() >= thresholds_->channelCount())
          throw Refused(expected);
        const auto ch = c.get<std::uint16_t>();
        if (std::find(channels.begin(), channels.end(), ch) != channels.end())
          throw Refused(fmt::format("channel {} is listed twice; {}", ch, expected));
        channels.push_back(ch);
      }
    } else {
      for (std::uint16_t c = 1; c < thresholds_->channelCount(); ++c) channels.push_back(c);
    }
    {
      std::lock_guard<std::mutex> lock(live_);
      searchJson_ = {{"running", true}, {"channels", json::object()}};
      for (auto c : channels)
        searchJson_["channels"][std::to_string(c)] = {{"progress", 0}, {"points", json::array()}};
      searchOwed_ = channels.size();
      searchNew_ = true;
    }
    thresholds_->setScanCallback([this](const PT::ScanPoint& p) {
      std::lock_guard<std::mutex> lock(live_);
      auto& s = searchJson_["channels"][std::to_string(p.channel)];
      s["progress"] = p.progress;
      s["points"].push_back(
          {p.volts, p.integration > 0 ? static_cast<double>(p.count) / p.integration : 0.0});
      searchNew_ = true;
    });
    // The search borrows the counter: its callback and auto-push come back when it ends.
    const bool started =
        thresholds_->autoThreshold(channels, [this](std::uint16_t c, std::error_code ec, double v) {
          std::lock_guard<std::mutex> lock(live_);
          auto& s = searchJson_["channels"][std::to_string(c)];
          s["progress"] = 1;
          s["result"] = ec ? ec.message() : "ok";
          // A channel that failed keeps the threshold it had: no number for it.
          s["threshold_v"] = ec ? json(nullptr) : finite(v);
          // The library delivers one result per channel asked (the channels are different).
          if (searchOwed_ > 0) --searchOwed_;
          if (searchOwed_ == 0) searchJson_["running"] = false;
          searchNew_ = true;
        });
    if (!started) {
      endSearch();
      throw Refused("the threshold search needs a counter on this TDC");
    }
    return {{"channels", channels}};
  }

  // Aborts a running search and waits for it: its channels have their thresholds from before it
  // back when this returns, and nothing of it runs any more.
  void abortSearch() {
    if (thresholds_ != nullptr) thresholds_->abortAutoThreshold();
    endSearch();
  }

  // Nothing is owed once the search thread is gone (aborted, or never started).
  void endSearch() {
    std::lock_guard<std::mutex> lock(live_);
    if (searchOwed_ == 0) return;
    searchOwed_ = 0;
    searchJson_["running"] = false;
    searchNew_ = true;
  }

  // The search runs while it owes results; it owes one per channel asked.
  bool searchRunning() {
    std::lock_guard<std::mutex> lock(live_);
    return searchOwed_ > 0;
  }

  // A channel of the running search that has no result yet: the search is moving its threshold
  // and puts back its own when it ends with it.
  bool searching(unsigned c) {
    std::lock_guard<std::mutex> lock(live_);
    if (searchOwed_ == 0) return false;
    const auto& chans = searchJson_["channels"];
    const auto it = chans.find(std::to_string(c));
    return it != chans.end() && !it->contains("result");
  }

  json startHistogram(const json& r) {
    refuseFailed(histFailed_);
    if (hist_ == nullptr)
      throw Refused("the instrument has no histogrammer", tdc::Condition::unsupported);
    stopHistogram();
    const unsigned ref = channelOf(r, "reference", tdc_.ch_num);
    const unsigned meas = channelOf(r, "measure", tdc_.ch_num);
    const auto refEdge = edgeOf(r.value("reference_edge", "rising"), false);
    const auto measEdge = edgeOf(r.value("measure_edge", "rising"), false);
    const double left = number(r, "left_s"), right = number(r, "right_s");
    const double width = number(r, "bin_width_s"), window = number(r, "window_s");
    if (!(left < right)) throw Refused("\"left_s\" must be less than \"right_s\"");
    if (!(width > 0)) throw Refused("\"bin_width_s\": must be positive");
    if (!(window > 0 && window <= 3600)) throw Refused("\"window_s\": between 0 and 1 h");
    if (meas == 0) throw Refused("Sync channel (0) can't be used as measure channel");
    const bool accumulate = r.value("accumulate", true);
    json notes = json::array();
    try {
      hist_->setRefCh({static_cast<std::uint16_t>(ref), refEdge});
      hist_->setMeasCh({static_cast<std::uint16_t>(meas), measEdge});
      // As the tool does: the bins cover left to right, wider than asked when the range
      // would take more bins than the memory holds (said in the notes).
      const auto bounds =
          hist_->setBounds(Hist::seconds(left), Hist::seconds(width), Hist::seconds(right));
      histLeft_ = bounds.left->count();
      histWidth_ = bounds.binWidth->count();
      histUsed_ = hist_->getUsedBins();
      if (std::abs(histWidth_ - width) > 1e-6 * width)
        notes.push_back(fmt::format(
            "bin width {} instead of {} (the hardware's bins are the LSB of {} times a power of "
            "two; {} bins cover {} to {})",
            formatDuration(histWidth_), formatDuration(width), formatDuration(tdc_.LSB_s),
            histUsed_, formatDuration(histLeft_), formatDuration(right)));
      hist_->setAccumulate(accumulate);
      hist_->resetAccumulator();
      hist_->setCallback([this](const std::vector<std::uint64_t>& bins, Hist::Status s) {
        std::vector<std::uint64_t> used(histUsed_, 0);
        std::copy_n(bins.begin(), std::min<std::size_t>(histUsed_, bins.size()), used.begin());
        std::lock_guard<std::mutex> lock(live_);
        hist_json_ = {{"left_s", histLeft_}, {"bin_width_s", histWidth_},
                      {"window", s.winID},   {"overflow", s.overflow},
                      {"lost", s.lost},      {"counts", used}};
        histOverflow_ = histOverflow_ || s.overflow;
        histLost_ = histLost_ || s.lost;
        histNew_ = true;
      });
      const auto set = hist_->enable(Hist::seconds(window), 1000000000u);
      histRunning_ = true;
      json j{{"left_s", histLeft_},     {"bin_width_s", histWidth_},
             {"bins", histUsed_},       {"right_s", histLeft_ + histWidth_ * histUsed_},
             {"window_s", set.count()}, {"accumulate", accumulate}};
      if (!notes.empty()) j["notes"] = notes;
      return j;
    } catch (const std::invalid_argument& e) {
      hist_->setCallback(nullptr);
      throw Refused(std::string("histogram: ") + e.what());
    }
  }

  void stopHistogram() {
    if (hist_ == nullptr || !histRunning_) return;
    try {
      hist_->disable();
      hist_->setCallback(nullptr);
    } catch (const std::exception&) {
    }
    histRunning_ = false;
    std::lock_guard<std::mutex> lock(live_);
    histOverflow_ = histLost_ = false;
  }

  // A folder inside the data folder and a plain file name: the page never writes elsewhere,
  // through a link neither: the folder as the file system resolves it must lie inside the data
  // folder as it resolves it, and the file itself is no link (the writer's check of existing
  // files refuses one).
  std::filesystem::path recordingPath(const json& r, std::string& pattern) {
    namespace fs = std::filesystem;
    const std::string folder = r.value("folder", ".");
    pattern = r.value("pattern", "tags_{:03d}.ttm");
    const fs::path rel = fs::path(folder).lexically_normal();
    if (rel.is_absolute() || (!rel.empty() && *rel.begin() == ".."))
      throw Refused(fmt::format("folder '{}': give a folder inside the data folder {}",
                                shown(folder), fs::absolute(dataDir_).string()));
    if (pattern.empty() || pattern.find('/') != std::string::npos || pattern == "." ||
        pattern == "..")
      throw Refused(fmt::format("pattern '{}': a file name without a folder", shown(pattern)));
    if (folder.find('\0') != std::string::npos || pattern.find('\0') != std::string::npos)
      throw Refused(fmt::format("folder '{}', pattern '{}': a name holds no NUL character",
                                shown(folder), shown(pattern)));
    const fs::path dir = fs::path(dataDir_) / rel;
    std::error_code ec;
    if (!fs::is_directory(dir, ec) || ::access(dir.c_str(), W_OK) != 0)
      throw Refused(
          fmt::format("folder '{}' does not exist or can't be written", shown(dir.string())));
    const fs::path base = fs::canonical(dataDir_, ec);
    const fs::path real = ec ? fs::path() : fs::canonical(dir, ec);
    const auto [end, at] = std::mismatch(base.begin(), base.end(), real.begin(), real.end());
    if (ec || end != base.end())
      throw Refused(fmt::format(
          "folder '{}' leads out of the data folder {} (through a link, to {}): give a folder "
          "inside it",
          shown(folder), base.string(), shown(real.string())));
    return real;
  }

  // The software correlation of two channels on the live time-tag stream (tdc::measure).
  json startCorrelation(const json& r) {
    refuseFailed(ttmFailed_);
    if (ttm_ == nullptr)
      throw Refused("the instrument has no time tagger", tdc::Condition::unsupported);
    if (recording_)
      throw Refused("the time tagger is recording: stop the recording first",
                    tdc::Condition::state);
    stopCorrelation();
    const unsigned a = channelOf(r, "a", std::min(tdc_.ch_num, 128u));
    const unsigned b = channelOf(r, "b", std::min(tdc_.ch_num, 128u));
    const double range = number(r, "range_s"), width = number(r, "bin_width_s");
    if (!(range > 0 && width > 0) || 2 * range / width > 20000)
      throw Refused("\"range_s\" and \"bin_width_s\": positive, at most 20000 bins");
    corr_.reset();
    stream_ = std::make_unique<tdcmeasure::TagStream>(
        std::ldexp(tdc_.LSB_s, static_cast<int>(ttm_->lsb_exponent())), 1e-6);
    try {
      corr_ = std::make_unique<tdcmeasure::Correlation>(*stream_, static_cast<std::uint8_t>(a),
                                                        static_cast<std::uint8_t>(b), range, width);
    } catch (const std::invalid_argument& e) {
      throw Refused(std::string("correlation: ") + e.what());
    }
    corr_->start();
    std::map<std::uint8_t, TDCChannel::edgeTrigger_type> channels{
        {static_cast<std::uint8_t>(a), TDCChannel::RISING},
        {static_cast<std::uint8_t>(b), TDCChannel::RISING}};
    try {
      ttm_->enable(stream_->callback(*ttm_), TTMModule::HW_LSB, channels, TDCChannel::NONE);
    } catch (...) {
      corr_.reset();
      refuseFailure("can't start the time tagger");
    }
    corrRunning_ = true;
    // The bin width used: whole time units of the data.
    return {{"a", a},
            {"b", b},
            {"range_s", range},
            {"bin_width_s", corr_->binWidth().seconds},
            {"bin_width_requested_s", width},
            {"bin_width_rounded", corr_->binWidth().rounded}};
  }

  void stopCorrelation() {
    if (!corrRunning_) return;
    ttm_->disable();
    tdc::TagDrain::wait(*ttm_, instrument_);
    try {
      stream_->noteLostTotal(ttm_->lost_events());
    } catch (const std::exception&) {
      // The count can't be read (the instrument went): what was read while it ran stays.
    }
    stream_->flush();
    corr_->stop();
    corrRunning_ = false;
    corrFinal_ = true;
  }

  json correlationJson() {
    const auto d = corr_->getData();
    const auto lost = corr_->losses();
    // The bins' centres under their former name, for scripts written against it (deprecated:
    // the edges are the field every interface gives).
    std::vector<double> centres;
    for (std::size_t i = 0; i + 1 < d.edges.size(); ++i)
      centres.push_back((d.edges[i] + d.edges[i + 1]) / 2);
    // g(2)(0) as the tool gives it by default: the two bins next to 0.
    return {{"running", corrRunning_},
            {"bin_edges_s", d.edges},
            {"centres_s", centres},
            {"counts", d.counts},
            {"g2", d.g2},
            {"g2_zero", finite(d.g2AtZero())},
            {"g2_zero_window_s", corr_->binWidth().seconds / 2},
            {"counts_a", d.countsA},
            {"counts_b", d.countsB},
            {"duration_s", d.duration},
            {"lost_tags", lost.tags},
            {"lost_time_s", lost.seconds},
            {"lost_time_exact", lost.exact}};
  }

  json startRecording(const json& r) {
    if (ttm_ == nullptr)
      throw Refused("the instrument has no time tagger", tdc::Condition::unsupported);
    if (corrRunning_)
      throw Refused("the time tagger runs the correlation: stop it first", tdc::Condition::state);
    if (recording_) throw Refused("a recording is running", tdc::Condition::state);
    std::string pattern;
    const auto dir = recordingPath(r, pattern);
    std::uint64_t maxSize = 0;
    if (r.contains("max_size")) {
      try {
        maxSize = r["max_size"].is_number_unsigned() ? r["max_size"].get<std::uint64_t>()
                                                     : parseSize(r["max_size"].get<std::string>());
      } catch (const std::exception& e) {
        throw Refused(std::string("\"max_size\": ") + e.what());
      }
    }
    const bool rotating = pattern.find('{') != std::string::npos;
    if (maxSize != 0 && !rotating)
      throw Refused(
          "\"max_size\" needs a pattern with a field for the file number, e.g. "
          "tags_{:03d}.ttm");
    std::map<std::uint8_t, TDCChannel::edgeTrigger_type> channels;
    if (r.contains("channels") && r["channels"].is_array()) {
      for (const auto& c : r["channels"]) {
        if (!c.is_number_unsigned() || c.get<unsigned>() >= tdc_.ch_num)
          throw Refused("\"channels\": a list of channel numbers of the TDC");
        channels[c.get<std::uint8_t>()] = TDCChannel::RISING;
      }
    }
    if (channels.empty()) {
      for (unsigned c = 0; c < std::min(tdc_.ch_num, 128u); ++c)
        channels[static_cast<std::uint8_t>(c)] = TDCChannel::RISING;
    }
    const std::string path = (dir / pattern).string();
    const std::uint16_t maxFiles = rotating ? 65535 : 1;
    // A recording started from the page never replaces an earlier one, whichever of its files
    // it would be: the plan checks every name of the rotation before any file is made. The page
    // records binary time tags: a name of another format's extension is refused.
    tdcformats::RecordingPlan plan;
    plan.binary(path, {maxFiles, maxSize, std::chrono::seconds(0)});
    try {
      recording_ = plan.start(ttm_);
    } catch (const tdcformats::RecordingRefused& e) {
      using Reason = tdcformats::RecordingRefused::Reason;
      if (e.reason == Reason::Exists) throw Refused(e.what());
      if (e.reason == Reason::NotWritable)
        throw Refused("can't create " + e.firstFile, tdc::Condition::io);
      throw Refused(fmt::format("pattern '{}': {}", shown(pattern), e.what()));
    } catch (const tdcformats::SinkFailed& e) {
      throw Refused("can't create " + e.file, tdc::Condition::io);
    }
    delivered_ = 0;
    recordStart_ = std::chrono::steady_clock::now();
    auto* rec = recording_.get();
    try {
      ttm_->enable_view(
          [this, rec](std::span<const TTMModule::measurement> v) {
            delivered_ += v.size();
            rec->write(v);
          },
          TTMModule::HW_LSB, channels, TDCChannel::NONE);
    } catch (...) {
      recording_->abandon();
      recording_.reset();
      refuseFailure("can't start the recording");
    }
    recordingStats_.reset();
    return {{"file", ttmfile::fileName(path, maxFiles, 0)}};
  }

  json recordingJson() {
    if (!recording_) return *recordingStats_;
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - recordStart_).count();
    const std::uint64_t tags = ttm_->captured_events();
    const auto [files, bytes] = recording_->progress();
    return {{"running", true},
            {"seconds", s},
            {"tags", tags},
            {"delivered", delivered_.load()},
            {"rate_hz", s > 0 ? tags / s : 0.0},
            {"lost", ttm_->lost_events()},
            {"bytes", bytes},
            {"files", files}};
  }

  json stopRecording() {
    if (!recording_) {
      if (recordingStats_) return *recordingStats_;
      return json::object();
    }
    ttm_->disable();
    tdc::TagDrain::wait(*ttm_, instrument_);
    json j = recordingJson();
    j["running"] = false;
    const auto result = recording_->close(ttm_->lost_events());  // the final header
    recording_.reset();
    const auto& sink = result.sinks.front();
    j["file_names"] = sink.files;
    j["write_failed"] = sink.failed;
    recordingStats_ = j;
    return j;
  }

  json health() {
    json xadc = json::array();
    for (const auto& ref : instrument_.modulesOf<XADCModule>()) {
      const auto x = ref.use();
      xadc.push_back({{"index", x->index},
                      {"temperature_c", finite(x->getTemperature(XADCModule::CURRENT))},
                      {"vccint_v", finite(x->read(XADCModule::VCCINT))},
                      {"vccaux_v", finite(x->read(XADCModule::VCCAUX))},
                      {"vccbram_v", finite(x->read(XADCModule::VCCBRAM))}});
    }
    json rails = json::array();
    static const char* const kRails[] = {"A", "B", "C", "D", "LDO"};
    for (const auto& ref : instrument_.modulesOf<IIC_IRPS5401>()) {
      const auto p = ref.use();
      for (unsigned i = 0; i < IIC_IRPS5401::REGULATORS; ++i) {
        const auto reg = static_cast<IIC_IRPS5401::Regulator>(i);
        const auto rd = p->getReadings(reg);
        std::size_t faults = 0;
        for (const auto f : p->getStatus(reg)) faults += f != IIC_IRPS5401::NO_FAULT;
        rails.push_back({{"controller", p->index},
                         {"rail", kRails[i % 5]},
                         {"output_voltage_v", finite(rd.outputVoltage)},
                         {"output_current_a", finite(rd.outputCurrent)},
                         {"temperature_c", finite(p->getTemperature(reg))},
                         {"faults", faults}});
      }
    }
    json clocks = json::array();
    for (const auto& ref : instrument_.modulesOf<IIC_SI5338>()) {
      const auto o = ref.use();
      const std::uint8_t st = o->readRegister(IIC_SI5338::REG_STATUS);
      clocks.push_back({{"index", o->index},
                        {"locked", (st & IIC_SI5338::PLL_LOL) == 0},
                        {"input_lost", (st & IIC_SI5338::LOS_CLKIN) != 0}});
    }
    return {{"xadc", xadc}, {"rails", rails}, {"clocks", clocks}};
  }

  tdc::Instrument& instrument_;
  tdc::ModuleRef<TDCModule> tdcRef_;
  TDCModule& tdc_;
  std::string dataDir_;
  // The load errors of the first module of each kind, when it failed to load.
  std::optional<tdc::Error> thresholdsFailed_, histFailed_, ttmFailed_;
  TDCCounterModule* counter_ = nullptr;
  PT* thresholds_ = nullptr;
  Hist* hist_ = nullptr;
  TTMModule* ttm_ = nullptr;
  std::chrono::steady_clock::time_point start_;
  std::pair<unsigned, unsigned> histDefaults_{1, 2};  // reference and measure channel

  std::mutex control_;  // one request at a time on the instrument
  std::vector<std::unique_ptr<TDCChannel::EdgeRequest>> edges_;
  bool histRunning_ = false;
  double histLeft_ = 0, histWidth_ = 0;
  std::uint32_t histUsed_ = 0;
  std::unique_ptr<tdcformats::Recording> recording_;
  std::atomic<std::uint64_t> delivered_{0};
  std::chrono::steady_clock::time_point recordStart_;
  std::optional<json> recordingStats_;
  json lastHealth_ = json::object();
  std::unique_ptr<tdcmeasure::TagStream> stream_;
  std::unique_ptr<tdcmeasure::Correlation> corr_;  // destroyed before its stream
  bool corrRunning_ = false, corrFinal_ = false;
  unsigned corrTick_ = 0;

  std::mutex live_;  // what acquisition threads hand to the frame thread
  json rateBlocks_ = json::array();
  std::uint64_t rateSeq_ = 0;
  json hist_json_;
  bool histNew_ = false, histOverflow_ = false, histLost_ = false;
  json searchJson_;
  bool searchNew_ = false;
  std::size_t searchOwed_ = 0;      // results the running search still has to deliver (under live_)
  std::uint64_t searchClient_ = 0;  // the WebSocket that started the search (0: /api)
};

App::App(tdc::Instrument& instrument, AppOptions options)
    : app_(std::make_unique<WebApp>(instrument, std::move(options))) {}

App::~App() = default;

void App::startCounter() {
  app_->startCounter();
}

void App::stopAll() {
  app_->stopAll();
}

json App::handle(const json& request, std::uint64_t client) {
  return app_->handle(request, client);
}

void App::clientClosed(std::uint64_t client) {
  app_->clientClosed(client);
}

std::string App::frame(const ServerStats& stats, bool withHealth) {
  return app_->frame(stats, withHealth);
}

Server::Failure App::answerOf(std::exception_ptr error) {
  return tdcweb::answerOf(error);
}

}  // namespace tdcweb
