// The measurement layer for Python (tdc.measure): a stream of time tags fed live by a time
// tagger, replayed from a recording or pushed by the caller, and the measurements attached to
// it. The tags travel through C++ only: the time tagger's worker or a replay thread pushes them
// into the stream without the GIL; Python reads each measurement's data when it likes.
//
// Lifetimes: a measurement keeps its stream alive (keep_alive); a live source keeps the stream
// alive through its callback until the time tagger is disabled.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <thread>
#include <type_traits>
#include <variant>

#include "decayfit.h"
#include "fields.h"
#include "flim.h"
#include "group.h"
#include "logbins.h"
#include "markers.h"
#include "measurements.h"
#include "modules/ttmfile.h"
#include "modules/ttmmodule.h"
#include "modules/virtual/tdcmodule.h"
#include "multitau.h"
#include "pytdc.h"
#include "recording.h"
#include "series.h"
#include "stability.h"
#include "tagstream.h"
#include "timediff.h"
#include "worker.h"

namespace pytdc {
namespace {

namespace meas = tdcmeasure;
using Tag = meas::Tag;

// Runs f without the GIL when the calling thread holds it.
template <class F>
auto withoutGil(F&& f) {
  if (Py_IsInitialized() && PyGILState_Check()) {
    NoGil nogil;
    return f();
  }
  return f();
}

// A row-major array of rows x cols (x depth) values (one dimension without a shape) that
// takes over the vector's memory: a result reaches Python without a copy, so what a
// measurement's memory check counts (its arrays and the one copy getData() returns) is what a
// result costs.
template <class T>
py::array_t<T> toArray(std::vector<T>&& v, std::vector<std::size_t> shape = {}) {
  std::vector<py::ssize_t> dims;
  std::size_t n = 1;
  for (std::size_t d : shape) {
    n *= d;
    dims.push_back(static_cast<py::ssize_t>(d));
  }
  if (shape.empty()) {
    dims.push_back(static_cast<py::ssize_t>(v.size()));
  } else if (v.size() != n) {
    throw std::logic_error("array of unexpected size");
  }
  auto held = std::make_unique<std::vector<T>>(std::move(v));
  const T* data = held->data();
  py::capsule owner(held.get(), [](void* p) { delete static_cast<std::vector<T>*>(p); });
  held.release();  // the capsule owns it now
  return py::array_t<T>(dims, data, owner);
}

std::size_t countArg(long long n, const char* what) {
  if (n < 0) throw py::value_error(std::string(what) + " must not be negative");
  return static_cast<std::size_t>(n);
}

std::vector<meas::Channel> channelList(const std::vector<long long>& in, const char* what) {
  std::vector<meas::Channel> out;
  for (long long c : in) {
    if (c < 0 || c > 255) {
      throw py::value_error(std::string(what) + ": channel " + std::to_string(c) +
                            " is not in 0-255");
    }
    out.push_back(static_cast<meas::Channel>(c));
  }
  return out;
}

meas::Channel channelArg(long long c, const char* what) {
  return channelList({c}, what).front();
}

// The values of a one-dimensional integer array, each from 0 to `high`: TypeError for another
// dtype, ValueError naming the first value outside (never a silent cast to 8 bits).
std::vector<std::uint8_t> smallIntegers(const py::array& in, const char* what, const char* one,
                                        long long high) {
  const char kind = in.dtype().kind();
  if (kind != 'i' && kind != 'u') {
    throw py::type_error(std::string(what) + ": an array of integers, got dtype " +
                         py::str(in.dtype()).cast<std::string>());
  }
  const auto bad = [&](const std::string& value) {
    return py::value_error(std::string(what) + ": " + one + " " + value + " is not in 0-" +
                           std::to_string(high));
  };
  std::vector<std::uint8_t> out(static_cast<std::size_t>(in.shape(0)));
  if (kind == 'u') {
    const auto values = py::array_t<std::uint64_t, py::array::forcecast>::ensure(in);
    const auto v = values.unchecked<1>();
    for (std::size_t i = 0; i < out.size(); ++i) {
      const std::uint64_t x = v(static_cast<py::ssize_t>(i));
      if (x > static_cast<std::uint64_t>(high)) throw bad(std::to_string(x));
      out[i] = static_cast<std::uint8_t>(x);
    }
  } else {
    const auto values = py::array_t<std::int64_t, py::array::forcecast>::ensure(in);
    const auto v = values.unchecked<1>();
    for (std::size_t i = 0; i < out.size(); ++i) {
      const std::int64_t x = v(static_cast<py::ssize_t>(i));
      if (x < 0 || x > high) throw bad(std::to_string(x));
      out[i] = static_cast<std::uint8_t>(x);
    }
  }
  return out;
}

// A time tagger feeding the stream (and optionally a file writer) until stopped.
struct LiveSource {
  Ref<TTMModule> ttm;
  std::map<std::uint8_t, TDCChannel::edgeTrigger_type> channels;
  bool syncReconstruct = true;
  std::string recordPath;
  unsigned int maxFiles = 1;
  std::uint64_t maxFileSize = 0;
  struct Writer {
    std::mutex mutex;
    std::unique_ptr<TTMModule::file_writer> writer;
  };
  std::shared_ptr<Writer> writer;
  py::dict recorded;  // what the writer stored, after stop()
};

// Files replayed on a thread of their own.
struct ReplaySource {
  std::vector<std::string> files;
  bool realTime = false;
  double speed = 1.0;
};

// A group of instruments feeding the stream (and stopped with it).
struct GroupSource {
  std::shared_ptr<GroupSession> session;
  std::map<meas::Channel, tdc::TimeTag::Edge> channels;
  std::exception_ptr error;  // why the group's acquisition ended early, after stop()
};

// The branches of a stream (FanOut), which keep the stream they are fed from alive.
struct Fan {
  explicit Fan(std::shared_ptr<meas::TagStream> s) : source(std::move(s)), fan(*source, 0) {}
  std::shared_ptr<meas::TagStream> source;
  meas::FanOut fan;
};

class Stream {
 public:
  Stream(double unit, double reorderWindow)
      : stream_(std::make_shared<meas::TagStream>(unit, reorderWindow)) {}

  static std::unique_ptr<Stream> live(const Ref<TTMModule>& ttm, py::object channels,
                                      double reorderWindow, bool syncReconstruct,
                                      std::optional<std::string> record, unsigned int maxFiles,
                                      std::uint64_t maxFileSize) {
    double unit = 0;
    unsigned int count = 0;
    withModule<TTMModule>(ttm, [&](TTMModule& t) {
      for (const auto& m : ttm.session->backend->getModules()) {
        if (auto* tdc = dynamic_cast<TDCModule*>(m.get())) {
          unit = std::ldexp(tdc->LSB_s, static_cast<int>(t.lsb_exponent()));
          count = tdc->ch_num;
          break;
        }
      }
      return 0;
    });
    if (!(unit > 0)) throw std::runtime_error("the instrument has no TDC to time the tags");
    auto s = std::make_unique<Stream>(unit, reorderWindow);
    auto src = std::make_unique<LiveSource>(LiveSource{ttm, {}, syncReconstruct, {}, 1, 0, {}, {}});
    if (channels.is_none()) {
      for (unsigned int c = 0; c < std::min(count, 128u); ++c) {
        src->channels[static_cast<std::uint8_t>(c)] = TDCChannel::RISING;
      }
    } else {
      for (long long c : channels.cast<std::vector<long long>>()) {
        if (c < 0 || c >= static_cast<long long>(std::min(count, 128u))) {
          throw py::value_error("channels: channel " + std::to_string(c) + " is not in 0-" +
                                std::to_string(std::min(count, 128u) - 1));
        }
        src->channels[static_cast<std::uint8_t>(c)] = TDCChannel::RISING;
      }
    }
    if (record) {
      if (maxFiles == 0 || maxFiles > 65535) {
        throw py::value_error("max_files must be 1-65535");
      }
      // Every name the recording may give a file, before anything is written.
      ttmfile::checkFileNames(*record, maxFiles);
      const std::string existing = ttmfile::existingFile(*record, maxFiles);
      if (!existing.empty()) {
        PyErr_SetString(PyExc_FileExistsError, ttmfile::existingFileMessage(existing).c_str());
        throw py::error_already_set();
      }
      src->recordPath = *record;
      src->maxFiles = maxFiles;
      src->maxFileSize = maxFileSize;
    }
    std::vector<meas::Channel> inputs;
    for (const auto& [c, edge] : src->channels) inputs.push_back(c);
    s->stream_->setInputs(inputs);
    s->live_ = std::move(src);
    return s;
  }

  // A stream fed by a group of instruments: `channels` None (every channel of every
  // instrument), a list of group channels ("i:c" or numbers) on rising edges, or a dict of
  // them to edges.
  static std::unique_ptr<Stream> group(py::object groupObject, py::object channels,
                                       double reorderWindow) {
    auto src = std::make_unique<GroupSource>();
    src->session = groupSessionOf(groupObject);
    // The channels as the caller gave them, resolved by the group below.
    std::vector<std::pair<py::object, TDCChannel::edgeTrigger_type>> given;
    if (!channels.is_none()) {
      if (py::isinstance<py::dict>(channels)) {
        for (const auto& [c, e] : channels.cast<py::dict>()) {
          given.emplace_back(py::reinterpret_borrow<py::object>(c), edgeArg(e, "channels"));
        }
      } else if (py::isinstance<py::str>(channels) || !py::hasattr(channels, "__iter__")) {
        throw py::type_error(
            "channels: a list of group channels (\"i:c\" or numbers) or a dict "
            "of them to edges, got " +
            typeName(channels));
      } else {
        for (const auto& c : channels) {
          given.emplace_back(py::reinterpret_borrow<py::object>(c), TDCChannel::RISING);
        }
      }
    }
    std::vector<std::pair<std::variant<std::string, long long>, TDCChannel::edgeTrigger_type>>
        wanted;
    for (const auto& [c, e] : given) {
      if (py::isinstance<py::str>(c)) {
        wanted.emplace_back(c.cast<std::string>(), e);
      } else if (py::isinstance<py::bool_>(c) || !py::hasattr(c, "__index__")) {
        throw py::type_error("channels: a group channel \"i:c\" or its number, got " + typeName(c));
      } else {
        wanted.emplace_back(c.attr("__index__")().cast<long long>(), e);
      }
    }
    double unit = 0;
    std::vector<meas::Channel> inputs;
    withoutGil([&] {
      std::shared_lock<std::shared_mutex> guard(src->session->lock);
      if (!src->session->group) throw closed_error();
      auto& g = *src->session->group;
      const auto& numbering = g.channels();
      const auto count = static_cast<long long>(numbering.instruments() * numbering.stride());
      unit = g.unitSeconds();
      if (channels.is_none()) {
        for (std::size_t i = 0; i < g.size(); ++i) {
          const auto n = std::min<std::size_t>(g.instrument(i).module<TDCModule>().use()->ch_num,
                                               numbering.stride());
          for (std::size_t c = 0; c < n; ++c) {
            src->channels[numbering.global(i, c)] = TDCChannel::RISING;
          }
        }
      }
      for (const auto& [c, e] : wanted) {
        meas::Channel global = 0;
        if (const auto* text = std::get_if<std::string>(&c)) {
          global = g.channel(*text);
        } else {
          const long long n = std::get<long long>(c);
          if (n < 0 || n >= count) {
            throw std::invalid_argument("channels: group channel " + std::to_string(n) +
                                        " is not in 0-" + std::to_string(count - 1));
          }
          global = static_cast<meas::Channel>(n);
        }
        src->channels[global] = static_cast<tdc::TimeTag::Edge>(e);
      }
      for (const auto& [c, e] : src->channels) inputs.push_back(c);
      const auto& o = g.options();
      if (o.keepReference && o.timeBase != meas::TimeBase::none) {
        for (std::size_t i = 0; i < g.size(); ++i) {
          inputs.push_back(numbering.global(i, o.referenceInput));
        }
      }
      return 0;
    });
    auto s = std::make_unique<Stream>(unit, reorderWindow);
    s->stream_->setInputs(inputs);
    s->group_ = std::move(src);
    return s;
  }

  static std::unique_ptr<Stream> replay(std::vector<std::string> files, double reorderWindow,
                                        bool realTime, double speed) {
    if (files.empty()) throw py::value_error("no file given");
    if (!(speed > 0)) throw py::value_error("speed must be more than 0");
    double unit = 0;
    std::uint64_t channels = 0;
    withoutGil([&] {
      meas::Recording rec(files);  // checks that the files belong together
      unit = rec.unitSeconds();
      channels = rec.header().channelCount;
      return 0;
    });
    auto s = std::make_unique<Stream>(unit, reorderWindow);
    if (channels != 0) {
      // The inputs of the TDC that recorded the files.
      std::vector<meas::Channel> inputs;
      for (std::uint64_t c = 0; c < std::min<std::uint64_t>(channels, 128); ++c) {
        inputs.push_back(static_cast<meas::Channel>(c));
      }
      s->stream_->setInputs(inputs);
    }
    s->replay_ = std::make_unique<ReplaySource>(ReplaySource{std::move(files), realTime, speed});
    return s;
  }

  ~Stream() {
    try {
      unregisterAtExit(this);
      halt();
    } catch (...) {
      if (Py_IsInitialized() && PyGILState_Check()) PyErr_Clear();
    }
  }

  meas::TagStream& stream() { return *stream_; }
  double unit() const { return stream_->unitSeconds(); }
  // Set when a measurement written in Python failed: wait() returns and the source stops.
  const std::shared_ptr<std::atomic<bool>>& failure() const { return failure_; }

  // Adds a virtual channel; returns its number. Only before the tags flow: a channel added
  // later would see only part of them.
  template <class F>
  meas::Channel addVirtual(F&& add) {
    if (*flowing_) throw std::logic_error("virtual channels are added before the tags flow");
    return withoutGil([&] { return add(*stream_); });
  }

  // A stream fed with this one's tags, its measurements on a thread of their own (the first
  // branch's on the thread that feeds this stream). Only before the tags flow.
  std::unique_ptr<Stream> branch() {
    if (fedBy_) throw std::logic_error("take the branches of the stream this one is fed from");
    if (*flowing_) throw std::logic_error("branches are taken before the tags flow");
    if (!fan_) fan_ = std::make_shared<Fan>(stream_);
    meas::TagStream* b = withoutGil([&] { return &fan_->fan.add(); });
    auto s = std::unique_ptr<Stream>(new Stream(std::shared_ptr<meas::TagStream>(fan_, b)));
    s->fedBy_ = fan_;
    s->flowing_ = flowing_;
    return s;
  }

  void start() {
    refuseBranch();
    if (started_) throw std::logic_error("the stream was started already (one run per stream)");
    if (live_) {
      startLive();
    } else if (group_) {
      startGroup();
    } else if (replay_) {
      startReplay();
    } else {
      throw std::logic_error("this stream has no source: push() tags into it");
    }
    started_ = true;
    *flowing_ = true;
    // At interpreter exit the source ends like stop(): a recording gets its tail and its final
    // header even when the thread that runs the stream is abandoned.
    try {
      registerAtExit(this, [this] { halt(); });
    } catch (...) {
      halt();
      throw;
    }
  }

  // Waits until the source ended (a replay) or `timeout` passed. False on timeout; Ctrl-C stops
  // the source and raises KeyboardInterrupt.
  bool wait(std::optional<double> timeout) {
    refuseInCallback("wait for a measurement");
    if (!started_) throw std::logic_error("the stream was not started");
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (timeout) {
      deadline = std::chrono::steady_clock::now() +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                     seconds(std::max(0.0, *timeout)));
    } else if ((live_ || group_) && !stopped_) {
      throw py::value_error("a live stream runs until stop(): give a timeout");
    }
    bool timedOut = false, closed = false;
    const bool ok = waitInterruptible(
        [&](std::chrono::milliseconds slice) {
          if (stopped_ || failure_->load()) return true;
          if (replay_) {
            std::unique_lock<std::mutex> lock(replayMutex_);
            return replayCv_.wait_for(lock, slice, [&] { return replayDone_; });
          }
          if (group_) {
            // Ends by itself when an instrument goes away; refused once the group was closed.
            std::shared_lock<std::shared_mutex> lock(group_->session->lock);
            if (!group_->session->group) {
              closed = true;
              return true;
            }
            return group_->session->group->waitEnded(slice);
          }
          Session& session = *live_->ttm.session;
          if (session.disconnected) return true;
          {
            std::shared_lock<std::shared_mutex> lock(session.lock);
            closed = !session.open;
          }
          if (closed) return true;
          std::this_thread::sleep_for(slice);
          return false;
        },
        deadline, timedOut);
    if (!ok) {
      py::error_already_set interrupt;
      halt();
      throw interrupt;
    }
    if (closed) {
      // The instrument was closed under the stream: what it sent before stays measured.
      halt();
      throw closed_error();
    }
    if (failure_->load()) {
      // A measurement written in Python raised: the run ends here (tdc.measure raises it).
      halt();
      return true;
    }
    if (replay_ && finished()) rethrowReplayError();
    return !timedOut || finished();
  }

  // Ends the source; what it sent before reaches the measurements.
  void stop() {
    refuseInCallback("stop a measurement stream");
    halt();
    rethrowReplayError();
    if (group_ && group_->error) std::rethrow_exception(std::exchange(group_->error, nullptr));
  }

  void run(std::optional<double> time) {
    if ((live_ || group_) && !time) {
      throw py::value_error("a live stream needs the time to run");
    }
    start();
    wait(time);
    stop();
  }

  bool running() const { return started_ && !stopped_ && !finished(); }

  bool finished() const {
    if (replay_) {
      std::lock_guard<std::mutex> lock(replayMutex_);
      return replayDone_;
    }
    return stopped_;
  }

  // Tags of the caller: channel and raw time arrays of equal length, in about time order.
  void push(py::array channels, py::array times, py::object edges) {
    refuseBranch();
    if (live_ || replay_ || group_) throw std::logic_error("this stream has a source of its own");
    if (flushed_) throw std::logic_error("the stream was flushed: no more tags");
    if (times.ndim() != 1 || channels.ndim() != 1 || channels.shape(0) != times.shape(0)) {
      throw py::value_error("channel and time arrays of one dimension and equal length");
    }
    const auto n = static_cast<std::size_t>(times.shape(0));
    std::vector<Tag> tags(n);
    const auto ch = smallIntegers(channels, "channels", "channel", 255);
    std::vector<std::uint8_t> edgeValues;
    const bool haveEdges = !edges.is_none();
    if (haveEdges) {
      const auto edgeArr = py::array::ensure(edges);
      if (!edgeArr || edgeArr.ndim() != 1 || static_cast<std::size_t>(edgeArr.shape(0)) != n) {
        throw py::value_error("edges: an array as long as the times");
      }
      edgeValues = smallIntegers(edgeArr, "edges", "edge", 3);
    }
    const auto setTimes = [&](auto view) {
      for (std::size_t i = 0; i < n; ++i) {
        const auto t = view(static_cast<py::ssize_t>(i));
        if constexpr (std::is_signed_v<std::remove_cv_t<decltype(t)>>) {
          if (t < 0) throw py::value_error("times: raw times are not negative");
        }
        tags[i].timestamp = static_cast<std::uint64_t>(t);
      }
    };
    const auto kind = times.dtype().kind();
    if (kind == 'u') {
      auto t = py::array_t<std::uint64_t, py::array::forcecast>::ensure(times);
      setTimes(t.unchecked<1>());
    } else if (kind == 'i') {
      auto t = py::array_t<std::int64_t, py::array::forcecast>::ensure(times);
      setTimes(t.unchecked<1>());
    } else {
      throw py::type_error("times: raw integer times (unit='raw'), got dtype " +
                           py::str(times.dtype()).cast<std::string>());
    }
    for (std::size_t i = 0; i < n; ++i) {
      tags[i].channel = ch[i];
      tags[i].edge =
          haveEdges ? static_cast<TDCChannel::edgeTrigger_type>(edgeValues[i]) : TDCChannel::RISING;
    }
    pushed_ = true;
    *flowing_ = true;
    NoGil nogil;
    stream_->push(tags);
  }

  // Tags the caller's source lost.
  void addLost(std::uint64_t tags) {
    refuseBranch();
    if (live_ || replay_ || group_) {
      throw std::logic_error("this stream has a source of its own, which counts its losses");
    }
    NoGil nogil;
    stream_->addLost(tags);
  }

  void flush() {
    refuseBranch();
    if (live_ || replay_ || group_) throw std::logic_error("this stream has a source of its own");
    pushed_ = true;
    *flowing_ = true;
    NoGil nogil;
    flushed_ = true;
    stream_->flush();
    if (fan_) fan_->fan.drain();
  }

  py::object recorded() const {
    if (!live_ || live_->recordPath.empty()) return py::none();
    return live_->recorded;
  }

 private:
  // A branch, fed by the stream it was taken from.
  explicit Stream(std::shared_ptr<meas::TagStream> branch) : stream_(std::move(branch)) {}

  void refuseBranch() const {
    if (fedBy_) {
      throw std::logic_error("a branch is fed by the stream it was taken from: run that one");
    }
  }

  void startLive() {
    LiveSource& src = *live_;
    auto stream = stream_;  // the callback keeps the stream alive
    withModule<TTMModule>(src.ttm, [&](TTMModule& t) {
      t.syncReconstruct = src.syncReconstruct;
      if (!src.recordPath.empty()) {
        src.writer = std::make_shared<LiveSource::Writer>();
        src.writer->writer = std::make_unique<TTMModule::file_writer>(
            src.recordPath, TTMModule::file_writer::BINARY, false, &t,
            static_cast<std::uint16_t>(src.maxFiles), src.maxFileSize, std::chrono::seconds(0),
            [] {});
        src.writer->writer->keep_existing_files(true);
        if (src.writer->writer->has_failed()) {
          throw file_error(src.writer->writer->failure(), src.writer->writer->file_name(0));
        }
        auto writer = src.writer;
        try {
          t.enable(
              [stream, writer, push = stream->callback(t)](std::vector<Tag> batch) {
                {
                  std::lock_guard<std::mutex> lock(writer->mutex);
                  if (writer->writer) writer->writer->write(batch);
                }
                push(std::move(batch));
              },
              TTMModule::HW_LSB, src.channels, TDCChannel::NONE);
        } catch (...) {
          writer->writer->abandon();
          writer->writer.reset();
          throw;
        }
      } else {
        t.enable([stream,
                  push = stream->callback(t)](std::vector<Tag> batch) { push(std::move(batch)); },
                 TTMModule::HW_LSB, src.channels, TDCChannel::NONE);
      }
      return 0;
    });
  }

  void startGroup() {
    auto stream = stream_;  // the group's output keeps the stream alive
    withoutGil([&] {
      std::shared_lock<std::shared_mutex> guard(group_->session->lock);
      if (!group_->session->group) throw closed_error();
      group_->session->group->start(group_->channels,
                                    [stream, into = meas::TagMerge::into(*stream)](
                                        const meas::TagMerge::Batch& b) { into(b); });
      return 0;
    });
  }

  void startReplay() {
    {
      std::lock_guard<std::mutex> lock(replayMutex_);
      replayDone_ = false;
    }
    cancel_ = false;
    auto stream = stream_;
    thread_ = std::thread([this, stream, fan = fan_] {
      std::exception_ptr error;
      try {
        meas::Recording rec(replay_->files);
        meas::Recording::Options o;
        o.realTime = replay_->realTime;
        o.speed = replay_->speed;
        o.cancel = &cancel_;
        rec.replay(*stream, o);
      } catch (...) {
        error = std::current_exception();
        stream->flush();
      }
      // Every branch has every tag before the replay counts as done.
      if (fan) {
        try {
          fan->fan.drain();
        } catch (...) {
          if (!error) error = std::current_exception();
        }
      }
      std::lock_guard<std::mutex> lock(replayMutex_);
      replayError_ = error;
      replayDone_ = true;
      replayCv_.notify_all();
    });
  }

  // Stops the source without raising for a Python signal; safe with a Python error pending.
  // Another thread that halts meanwhile waits until this one is done.
  void halt() {
    if (!started_) return;
    std::unique_lock<std::mutex> halting(haltMutex_, std::defer_lock);
    withoutGil([&] {
      halting.lock();
      if (exiting()) {
        halting.unlock();  // a thread that waited here while the interpreter exits is abandoned
        parkIfAbandoned();
        halting.lock();
      }
      return 0;
    });
    if (stopped_) return;
    stopped_ = true;
    if (replay_) {
      cancel_ = true;
      withoutGil([&] {
        if (thread_.joinable()) thread_.join();
        return 0;
      });
      return;
    }
    if (group_) {
      withoutGil([&] {
        {
          std::shared_lock<std::shared_mutex> guard(group_->session->lock);
          // A group closed meanwhile was stopped by its close, which delivered everything.
          if (group_->session->group) {
            try {
              group_->session->group->stop();
            } catch (...) {
              group_->error = std::current_exception();
            }
          }
        }
        if (fan_) fan_->fan.drain();
        return 0;
      });
      return;
    }
    LiveSource& src = *live_;
    withoutGil([&] {
      try {
        Use<TTMModule> t(src.ttm);
        t->disable();
        // The tags the instrument sent before still arrive.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!t->queue_waitEmpty(std::chrono::milliseconds(50)) &&
               std::chrono::steady_clock::now() < until) {
        }
        stream_->noteLostTotal(t->lost_events());
      } catch (const closed_error&) {
        // The instrument closed meanwhile: so did the acquisition.
      }
      stream_->flush();
      if (fan_) fan_->fan.drain();
      return 0;
    });
    if (src.writer) {
      std::vector<std::string> names;
      std::uint64_t records = 0, unstored = 0;
      bool failed = false;
      withoutGil([&] {
        std::lock_guard<std::mutex> lock(src.writer->mutex);
        auto& w = *src.writer->writer;
        for (std::uint16_t i = 0; i < w.get_file_count(); ++i) names.push_back(w.file_name(i));
        records = w.get_record_count();
        unstored = w.get_unstored_count();
        failed = w.has_failed();
        src.writer->writer.reset();  // writes the final header
        return 0;
      });
      if (Py_IsInitialized() && PyGILState_Check()) {
        src.recorded = py::dict();
        src.recorded["files"] = names;
        src.recorded["records"] = records;
        src.recorded["unstored"] = unstored;
        src.recorded["failed"] = failed;
      }
    }
  }

  void rethrowReplayError() {
    std::exception_ptr e;
    {
      std::lock_guard<std::mutex> lock(replayMutex_);
      e = replayError_;
      replayError_ = nullptr;
    }
    if (e) std::rethrow_exception(e);
  }

  std::shared_ptr<meas::TagStream> stream_;
  std::shared_ptr<std::atomic<bool>> failure_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Fan> fan_;    // this stream's branches, once one is taken
  std::shared_ptr<Fan> fedBy_;  // for a branch: the fan-out that feeds it
  // Tags flow (the stream, or the one a branch is fed from, started or was pushed into).
  std::shared_ptr<std::atomic<bool>> flowing_ = std::make_shared<std::atomic<bool>>(false);
  bool pushed_ = false;
  std::unique_ptr<LiveSource> live_;
  std::unique_ptr<ReplaySource> replay_;
  std::unique_ptr<GroupSource> group_;
  bool started_ = false;
  std::atomic<bool> stopped_{false};
  std::mutex haltMutex_;
  bool flushed_ = false;
  std::thread thread_;
  std::atomic<bool> cancel_{false};
  mutable std::mutex replayMutex_;
  std::condition_variable replayCv_;
  bool replayDone_ = false;
  std::exception_ptr replayError_;
};

// The tags themselves, as the measurements see them (ordered, with the virtual channels): a
// channel, an edge and a time per tag, as the arrays Python receives.
class TagBuffer final : public meas::Measurement {
 public:
  // Bytes of memory per tag of capacity: the tags held (growing by at most half their number
  // again at a time) and the copy getData() returns.
  static constexpr double kBytesPerTag = 2.5 * (2 * sizeof(std::uint8_t) + sizeof(std::uint64_t));

  TagBuffer(meas::TagStream& stream, std::vector<meas::Channel> channels, std::size_t capacity)
      : meas::Measurement(stream), capacity_(capacity) {
    try {
      meas::checkMemory("Tags", kBytesPerTag * static_cast<double>(capacity));
    } catch (...) {
      detach();
      throw;
    }
    for (meas::Channel c : channels) wanted_[c] = true;
    if (channels.empty()) std::fill(std::begin(wanted_), std::end(wanted_), true);
  }
  ~TagBuffer() override { detach(); }

  struct Data {
    std::vector<std::uint8_t> channel, edge;
    std::vector<std::uint64_t> time;
    std::uint64_t dropped = 0;
  };
  Data getData() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return Data{channel_, edge_, time_, dropped_};
  }

 private:
  void onTags(std::span<const Tag> tags) override {
    for (const Tag& t : tags) {
      if (!wanted_[t.channel]) continue;
      if (time_.size() >= capacity_) {
        ++dropped_;
        continue;
      }
      if (time_.size() == time_.capacity()) {
        // Doubling, but never past the capacity: the memory stays within what was checked.
        const std::size_t next =
            std::min(capacity_, std::max<std::size_t>(1024, 2 * time_.capacity()));
        channel_.reserve(next);
        edge_.reserve(next);
        time_.reserve(next);
      }
      channel_.push_back(t.channel);
      edge_.push_back(static_cast<std::uint8_t>(t.edge));
      time_.push_back(t.timestamp);
    }
  }
  void onClear() override {
    channel_.clear();
    edge_.clear();
    time_.clear();
    dropped_ = 0;
  }

  std::size_t capacity_;
  bool wanted_[256] = {};
  std::vector<std::uint8_t> channel_, edge_;
  std::vector<std::uint64_t> time_;
  std::uint64_t dropped_ = 0;
};

// A measurement written in Python (tdc.measure.Custom): each batch of tags reaches the Python
// object's _tdc_batch(channel, edge, time) as three numpy arrays, on a thread of the
// measurement's own, which takes the GIL for the batch only. The stream's delivery thread never
// waits for the GIL: it writes the batch into column buffers and queues them (waiting only while
// kMaxQueued tags are queued, so nothing is dropped), as a WorkerStream does with its batches.
//
// The arrays are views of the column buffers; a buffer goes back to the pool after the call
// unless Python kept one of its arrays, which then keeps it: nothing Python holds ever changes
// or dangles.
//
// A Python error in process() (the Python side catches it and returns False) ends the
// measurement: later batches are dropped and the stream's failure flag makes the stream's wait
// return, so that the Python side stops the run and raises the error with its traceback.
class PyMeasurement final : public meas::Measurement {
 public:
  // Tags queued at most before the stream's delivery thread waits.
  static constexpr std::size_t kMaxQueued = std::size_t{1} << 22;

  // `target`: a weak reference to the Python object (held()); `failure`: the stream's failure
  // flag.
  PyMeasurement(meas::TagStream& source, std::shared_ptr<py::object> target,
                std::shared_ptr<std::atomic<bool>> failure)
      : meas::Measurement(source), target_(std::move(target)), failure_(std::move(failure)) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (...) {
      detach();
      throw;
    }
  }

  ~PyMeasurement() override {
    detach();  // no more batches
    {
      std::lock_guard<std::mutex> lock(queueMutex_);
      stop_ = true;
    }
    work_.notify_all();
    thread_.join();
  }

  // A Python object for the measurement, made with the GIL; dropped with the GIL wherever the
  // measurement goes (it is destroyed without it).
  static std::shared_ptr<py::object> held(py::object o) {
    return std::shared_ptr<py::object>(new py::object(std::move(o)), [](py::object* p) {
      if (!Py_IsInitialized() || abandoned()) return;  // the interpreter is gone
      py::gil_scoped_acquire gil;
      delete p;
    });
  }

  // Waits until every batch queued so far reached process() (call without the GIL).
  void drain() {
    if (std::this_thread::get_id() == thread_.get_id()) {
      // process() waiting for its own thread would wait forever.
      throw std::logic_error("a custom measurement's process() can't wait for the stream's tags");
    }
    std::unique_lock<std::mutex> lock(queueMutex_);
    done_.wait(lock, [&] { return queue_.empty() && !busy_; });
  }
  bool failed() const { return failed_; }

 private:
  struct Columns {
    std::vector<std::uint8_t> channel, edge;
    std::vector<std::int64_t> time;
    bool overflow = false;  // a time of 2^63 units or more
  };
  // A batch, or (no columns) tags the instrument lost.
  struct Item {
    std::shared_ptr<Columns> columns;
    std::uint64_t lost = 0;
  };

  void onTags(std::span<const Tag> tags) override {
    if (failed_) return;
    std::shared_ptr<Columns> columns;
    {
      std::lock_guard<std::mutex> lock(queueMutex_);
      if (!spare_.empty()) {
        columns = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    if (!columns) columns = std::make_shared<Columns>();
    Columns& c = *columns;
    const std::size_t n = tags.size();
    c.channel.resize(n);
    c.edge.resize(n);
    c.time.resize(n);
    std::uint64_t high = 0;
    for (std::size_t i = 0; i < n; ++i) {
      c.channel[i] = tags[i].channel;
      c.edge[i] = static_cast<std::uint8_t>(tags[i].edge);
      high |= tags[i].timestamp;
      c.time[i] = static_cast<std::int64_t>(tags[i].timestamp & ~(std::uint64_t{1} << 63));
    }
    c.overflow = (high >> 63) != 0;
    std::unique_lock<std::mutex> lock(queueMutex_);
    // A batch larger than the queue goes in alone.
    space_.wait(lock, [&] { return queued_ == 0 || queued_ + n <= kMaxQueued; });
    queue_.push_back(Item{std::move(columns), 0});
    queued_ += n;
    lock.unlock();
    work_.notify_one();
  }

  void onLost(std::uint64_t tags) override {
    {
      std::lock_guard<std::mutex> lock(queueMutex_);
      queue_.push_back(Item{nullptr, tags});
    }
    work_.notify_one();
  }

  void onClear() override {}

  // The measurement's thread: hands each queued item to Python.
  void run() {
    std::unique_lock<std::mutex> lock(queueMutex_);
    for (;;) {
      work_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping
      Item item = std::move(queue_.front());
      queue_.pop_front();
      const std::size_t n = item.columns ? item.columns->time.size() : 0;
      queued_ -= n;
      busy_ = true;
      lock.unlock();
      space_.notify_one();
      bool reusable = false;
      if (item.columns) {
        reusable = deliver(item.columns);
      } else {
        callPython([&](py::handle self) { return self.attr("_tdc_lost")(item.lost); });
      }
      lock.lock();
      // Back to the pool when Python kept none of its arrays (decided with the GIL; from then
      // on only the stream's thread makes references to the buffer).
      if (reusable && spare_.size() < kSpare) spare_.push_back(std::move(item.columns));
      busy_ = false;
      done_.notify_all();
    }
  }

  // Hands the batch to Python; true when the buffer may be reused (Python kept no array).
  bool deliver(const std::shared_ptr<Columns>& columns) {
    Columns& c = *columns;
    if (c.overflow) {
      callPython([&](py::handle self) {
        return self.attr("_tdc_fail")(
            "a tag time of 2**63 time units or more does not fit the int64 times of "
            "process()");
      });
      return false;
    }
    bool reusable = false;
    callPython([&](py::handle self) {
      const auto view = [&](auto& v) {
        using T = typename std::remove_reference_t<decltype(v)>::value_type;
        auto* keep = new std::shared_ptr<Columns>(columns);
        py::capsule owner(keep, [](void* p) { delete static_cast<std::shared_ptr<Columns>*>(p); });
        py::array_t<T> a({static_cast<py::ssize_t>(v.size())}, v.data(), owner);
        // Read-only: the buffer is the measurement's.
        py::detail::array_proxy(a.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
        return a;
      };
      py::object done = self.attr("_tdc_batch")(view(c.channel), view(c.edge), view(c.time));
      // The arrays are gone unless Python kept one (with the GIL: no other thread drops one
      // meanwhile).
      reusable = columns.use_count() == 1;
      return done;
    });
    return reusable;
  }

  // Calls f(the Python object) with the GIL; a False result or an error ends the measurement.
  template <class F>
  void callPython(F&& f) {
    if (failed_) return;
    if (!Py_IsInitialized()) return;
    // Once the interpreter exits the item is dropped: the stream's thread may be waiting for
    // this one, and the exit for the stream, so this thread must not park.
    PyGILState_STATE state{};
    if (!ensureGil(state)) return;
    struct Release {
      PyGILState_STATE state;
      ~Release() { PyGILState_Release(state); }
    } release{state};
    struct Mark {
      Mark() { setInCallback(true); }
      ~Mark() { setInCallback(false); }
    } mark;
    bool ok = true;
    try {
      py::object self = (*target_)();
      if (self.is_none()) return;  // the Python object is gone
      ok = f(self).template cast<bool>();
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable("tdc.measure.Custom");
      ok = false;
    } catch (const std::exception& e) {
      PyErr_SetString(PyExc_RuntimeError, e.what());
      PyErr_WriteUnraisable(nullptr);
      ok = false;
    }
    if (!ok) {
      failed_ = true;
      failure_->store(true);
    }
  }

  static constexpr std::size_t kSpare = 4;  // buffers kept for reuse

  std::shared_ptr<py::object> target_;
  std::shared_ptr<std::atomic<bool>> failure_;
  std::atomic<bool> failed_{false};
  std::mutex queueMutex_;
  std::condition_variable work_, space_, done_;
  std::deque<Item> queue_;
  std::size_t queued_ = 0;  // tags in queue_
  bool busy_ = false;       // the thread is handing an item to Python
  bool stop_ = false;
  std::vector<std::shared_ptr<Columns>> spare_;
  std::thread thread_;
};

// A measurement as Python holds it: destroyed without the GIL (it waits for a push that may be
// delivering to it).
template <class M>
struct Held {
  std::unique_ptr<M> m;
  double unit = 0;
  explicit Held(std::unique_ptr<M> measurement, double unit)
      : m(std::move(measurement)), unit(unit) {}
  ~Held() {
    withoutGil([&] {
      m.reset();
      return 0;
    });
  }
  template <class F>
  auto get(F&& f) const {
    return withoutGil([&] { return f(*m); });
  }
};

// A Measurement member without arguments, called without the GIL.
template <class M, void (meas::Measurement::*Call)()>
void callWithoutGil(Held<M>& h) {
  h.get([](M& m) {
    (m.*Call)();
    return 0;
  });
}

template <class M>
void commonMethods(py::class_<Held<M>>& c) {
  c.def("start", &callWithoutGil<M, &meas::Measurement::start>,
        "Starts (or resumes) accumulating; what was accumulated stays until clear().")
      .def("stop", &callWithoutGil<M, &meas::Measurement::stop>,
           "Stops accumulating; the data stays readable.")
      .def("clear", &callWithoutGil<M, &meas::Measurement::clear>,
           "Forgets everything accumulated; a running measurement goes on running.")
      .def_property_readonly(
          "running", [](const Held<M>& h) { return h.get([](M& m) { return m.isRunning(); }); },
          "True while accumulating.")
      .def_property_readonly(
          "duration", [](const Held<M>& h) { return h.get([](M& m) { return m.duration(); }); },
          "Tag time covered while accumulating, seconds.")
      .def("_losses", [](const Held<M>& h) {
        const auto l = h.get([](M& m) { return m.losses(); });
        return py::make_tuple(l.tags, l.seconds, l.exact);
      });
}

template <class M, class... Args>
std::unique_ptr<Held<M>> make(Stream& s, bool start, Args&&... args) {
  auto m = withoutGil([&] { return std::make_unique<M>(s.stream(), std::forward<Args>(args)...); });
  if (start) m->start();
  return std::make_unique<Held<M>>(std::move(m), s.unit());
}

// A result's dictionary, built by the names of the measurement's declared fields: a name the
// table does not give Python is refused as it is set, and one it gives that was not set when
// the dictionary is taken (a programming error either way, raised as RuntimeError).
class ResultDict {
 public:
  explicit ResultDict(std::string_view measurement) : check_(measurement, meas::kInPython) {}
  template <class V>
  ResultDict& set(std::string_view name, V&& value) {
    check_.take(name);
    dict_[py::str(name.data(), name.size())] = std::forward<V>(value);
    return *this;
  }
  // A text that may be empty: None when it is.
  ResultDict& note(std::string_view name, const std::string& text) {
    return set(name, text.empty() ? py::object(py::none()) : py::object(py::str(text)));
  }
  py::dict take() {
    check_.done();
    return std::move(dict_);
  }

 private:
  meas::FieldCheck check_;
  py::dict dict_;
};

// The result of a measurement held: its data as `fill` sets them into the dictionary of the
// fields of `measurement`, then what was lost while it ran.
template <class M, class F>
py::dict resultOf(const Held<M>& h, std::string_view measurement, F&& fill) {
  auto d = h.get([](M& m) { return m.getData(); });
  ResultDict out(measurement);
  fill(d, out);
  const auto l = h.get([](M& m) { return m.losses(); });
  out.set("lost_tags", l.tags).set("lost_time_s", l.seconds).set("lost_time_exact", l.exact);
  return out.take();
}

void histogramData(std::vector<double>& edges, std::vector<std::uint64_t>& counts, double duration,
                   ResultDict& out) {
  out.set("counts", toArray(std::move(counts)));
  out.set("bin_edges_s", toArray(std::move(edges)));
  out.set("duration_s", duration);
}

// The C++ path alone, for the speed comparison: a correlation of a replayed recording.
py::tuple benchCorrelation(std::vector<std::string> files, long long a, long long b, double range,
                           double width) {
  std::uint64_t tags = 0, total = 0;
  double elapsed = 0;
  {
    NoGil nogil;
    const auto begin = std::chrono::steady_clock::now();
    meas::Recording rec(files);
    meas::TagStream s(rec.unitSeconds());
    meas::Correlation c(s, static_cast<meas::Channel>(a), static_cast<meas::Channel>(b), range,
                        width);
    c.start();
    tags = rec.replay(s);
    const auto d = c.getData();
    for (auto n : d.counts) total += n;
    elapsed = seconds(std::chrono::steady_clock::now() - begin).count();
  }
  return py::make_tuple(tags, elapsed, total);
}

// The same, for a start-stop histogram (single mode) of tags in memory pushed in batches of
// `batch` tags: (seconds, counts), against a kernel of the caller's on the same arrays.
py::tuple benchStartStop(py::array_t<std::uint8_t> channels, py::array_t<std::int64_t> times,
                         double unit, long long start, long long stop, long long width,
                         long long bins, long long batch) {
  if (channels.ndim() != 1 || times.ndim() != 1 || channels.shape(0) != times.shape(0)) {
    throw py::value_error("channel and time arrays of one dimension and equal length");
  }
  if (width < 1 || bins < 1 || batch < 1) throw py::value_error("width, bins, batch: at least 1");
  const auto c = channels.unchecked<1>();
  const auto t = times.unchecked<1>();
  std::vector<Tag> tags(static_cast<std::size_t>(times.shape(0)));
  for (std::size_t i = 0; i < tags.size(); ++i) {
    const auto at = static_cast<py::ssize_t>(i);
    if (t(at) < 0) throw py::value_error("times: raw times are not negative");
    tags[i] = Tag(c(at), TDCChannel::RISING, static_cast<std::uint64_t>(t(at)));
  }
  const meas::Channel from = channelArg(start, "start"), to = channelArg(stop, "stop");
  double elapsed = 0;
  std::vector<std::uint64_t> counts;
  {
    NoGil nogil;
    meas::TagStream s(unit);
    meas::StartStop h(s, from, to, static_cast<double>(width) * s.unitSeconds(),
                      static_cast<std::size_t>(bins), meas::StartStop::Mode::SingleStart);
    h.start();
    const auto begin = std::chrono::steady_clock::now();
    const std::span<const Tag> all(tags);
    for (std::size_t i = 0; i < all.size(); i += static_cast<std::size_t>(batch)) {
      s.push(all.subspan(i, std::min(all.size() - i, static_cast<std::size_t>(batch))));
    }
    s.flush();
    elapsed = seconds(std::chrono::steady_clock::now() - begin).count();
    counts = h.getData().counts;
  }
  return py::make_tuple(elapsed, toArray(std::move(counts)));
}

// The tags of a recording's files with lo <= time < hi pushed into a stream fed by push(),
// read and pushed without the GIL (a slice of tdc.distributed); returns the earliest and latest
// time at or after `own` (None without such a tag) and how many such tags there were.
py::tuple pushRecordingCut(Stream& s, const std::vector<std::string>& files, bool skipMissing,
                           std::uint64_t lo, std::uint64_t hi, std::uint64_t own) {
  std::optional<std::uint64_t> first;
  std::uint64_t last = 0, count = 0;
  std::exception_ptr error;
  {
    NoGil nogil;
    try {
      tdcformats::Series::Options o;
      o.skipMissing = skipMissing;
      tdcformats::Series series(files, o);
      const double unit = series.unitSeconds();
      const std::uint64_t origin = series.origin();
      // The cut in seconds a little wider than [lo, hi); the tags are then picked by their
      // times, so that the bounds are exact whatever the seconds round to.
      const auto secondsOf = [&](std::uint64_t t, bool later) {
        double off = t > origin ? static_cast<double>(t - origin) : 0.0;
        const double margin = 2 + off * 0x1p-48;
        off = later ? off + margin : off - margin;
        return std::max(off, 0.0) * unit;
      };
      if (hi > lo) {
        series.cut(secondsOf(lo, false), secondsOf(hi, true));
        std::vector<Tag> batch, keep;
        while (series.read(batch, 1 << 16) != 0) {
          keep.clear();
          for (const Tag& t : batch) {
            if (t.timestamp < lo || t.timestamp >= hi) continue;
            keep.push_back(t);
            if (t.timestamp >= own) {
              first = std::min(first.value_or(t.timestamp), t.timestamp);
              last = std::max(last, t.timestamp);
              ++count;
            }
          }
          s.stream().push(keep);
        }
      }
    } catch (...) {
      error = std::current_exception();
    }
  }
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const tdcformats::RecordingError& e) {
      raiseRecording(e);
    }
  }
  return py::make_tuple(first ? py::object(py::int_(*first)) : py::object(py::none()),
                        first ? py::object(py::int_(last)) : py::object(py::none()), count);
}

}  // namespace

void bindMeasure(py::module_& parent) {
  py::module_ m = parent.def_submodule(
      "_measure", "Native part of tdc.measure (use tdc.measure, which documents it).");

  // The bin-width rule of every software histogram: (seconds used, ticks, rounded).
  m.def(
      "_round_bin_width",
      [](double requested, double unit) {
        const auto w = meas::roundBinWidth(requested, unit);
        return py::make_tuple(w.seconds, w.ticks, w.rounded);
      },
      py::arg("requested"), py::arg("unit"));
  // The other rules of times the measurements round: the same checks as the measurements' own,
  // so that Python refuses what C++ refuses before it rounds anything.
  m.def(
      "_correlation_bins",
      [](double range, double width, double unit) {
        return meas::correlationHalfBins(range, meas::roundBinWidth(width, unit));
      },
      py::arg("range"), py::arg("bin_width"), py::arg("unit"));
  m.def("_gate_window_ticks", &meas::TagStream::gateWindowTicks, py::arg("window"),
        py::arg("unit"));
  // Why a g(2) has no value (empty when it has one), for results merged from parts.
  m.def(
      "_g2_undefined",
      [](long long a, std::uint64_t countsA, long long b, std::uint64_t countsB, double duration) {
        return meas::g2Undefined(channelArg(a, "a"), countsA, channelArg(b, "b"), countsB,
                                 duration);
      },
      py::arg("a"), py::arg("counts_a"), py::arg("b"), py::arg("counts_b"), py::arg("duration"));
  m.def("_push_recording_cut", &pushRecordingCut, py::arg("stream"), py::arg("files"),
        py::arg("skip_missing"), py::arg("lo"), py::arg("hi"), py::arg("own"));
  m.def("_coincidence_window_ticks", &meas::coincidenceWindowTicks, py::arg("window"),
        py::arg("unit"));

  py::class_<Stream>(m, "TagStream")
      .def(py::init<double, double>(), py::arg("unit"), py::arg("reorder_window") = 0.0)
      .def_static("_live", &Stream::live, py::arg("timetagger"), py::arg("channels"),
                  py::arg("reorder_window"), py::arg("sync_reconstruct"), py::arg("record"),
                  py::arg("max_files"), py::arg("max_file_size"))
      .def_static("_group", &Stream::group, py::arg("group"), py::arg("channels"),
                  py::arg("reorder_window"))
      .def_static("_replay", &Stream::replay, py::arg("files"), py::arg("reorder_window"),
                  py::arg("real_time"), py::arg("speed"))
      .def_property_readonly("unit", &Stream::unit)
      .def("_delayed",
           [](Stream& s, long long in, double delay) {
             const auto c = channelArg(in, "channel");
             return s.addVirtual([&](meas::TagStream& t) { return t.addDelayed(c, delay); });
           })
      .def("_combined",
           [](Stream& s, const std::vector<long long>& in) {
             const auto c = channelList(in, "channels");
             return s.addVirtual([&](meas::TagStream& t) { return t.addCombined(c); });
           })
      .def("_gated",
           [](Stream& s, long long in, long long gate, double window) {
             const auto c = channelArg(in, "channel");
             const auto g = channelArg(gate, "gate");
             return s.addVirtual([&](meas::TagStream& t) { return t.addGated(c, g, window); });
           })
      .def("_divided",
           [](Stream& s, long long in, long long n) {
             const auto c = channelArg(in, "channel");
             return s.addVirtual([&](meas::TagStream& t) { return t.addDivided(c, n); });
           })
      .def("_branch", &Stream::branch)
      .def("start", &Stream::start)
      .def("wait", &Stream::wait, py::arg("timeout") = py::none())
      .def("stop", &Stream::stop)
      .def("run", &Stream::run, py::arg("time") = py::none())
      .def("_push", &Stream::push, py::arg("channels"), py::arg("times"),
           py::arg("edges") = py::none())
      .def("flush", &Stream::flush)
      .def_property_readonly("running", &Stream::running)
      .def_property_readonly("finished", &Stream::finished)
      // Without the GIL: a measurement written in Python may hold the stream while it waits
      // for the GIL.
      .def_property_readonly(
          "out_of_order",
          [](Stream& s) { return withoutGil([&] { return s.stream().outOfOrder(); }); })
      .def_property_readonly(
          "delivered", [](Stream& s) { return withoutGil([&] { return s.stream().delivered(); }); })
      .def_property_readonly(
          "lost", [](Stream& s) { return withoutGil([&] { return s.stream().lost(); }); })
      .def_property_readonly("_failed", [](const Stream& s) { return s.failure()->load(); })
      .def("_add_lost", &Stream::addLost)
      .def(
          "_count_from", [](Stream& s, std::uint64_t tick) { s.stream().countFrom(tick); },
          py::arg("tick"))
      .def_property_readonly("recorded", &Stream::recorded);

  py::class_<Held<meas::CountRate>> countRate(m, "CountRate");
  countRate
      .def(py::init([](Stream& s, const std::vector<long long>& channels, bool start) {
             return make<meas::CountRate>(s, start, channelList(channels, "channels"));
           }),
           py::arg("stream"), py::arg("channels"), py::arg("start"), py::keep_alive<1, 2>())
      .def("_data", [](const Held<meas::CountRate>& h) {
        return resultOf(h, "countrate", [](auto& d, ResultDict& out) {
          out.set("channels", toArray(std::move(d.channels)));
          out.set("counts", toArray(std::move(d.counts)));
          out.set("rates", toArray(std::move(d.rates)));
          out.set("duration_s", d.duration);
        });
      });
  commonMethods(countRate);

  py::class_<Held<meas::CountTrace>> countTrace(m, "CountTrace");
  countTrace
      .def(py::init([](Stream& s, const std::vector<long long>& channels, double width,
                       long long bins, bool start) {
             if (bins < 1) throw py::value_error("bins must be at least 1");
             return make<meas::CountTrace>(s, start, channelList(channels, "channels"), width,
                                           static_cast<std::size_t>(bins));
           }),
           py::arg("stream"), py::arg("channels"), py::arg("bin_width"), py::arg("bins"),
           py::arg("start"), py::keep_alive<1, 2>())
      .def("_data", [](const Held<meas::CountTrace>& h) {
        return resultOf(h, "counttrace", [](auto& d, ResultDict& out) {
          const std::size_t bins = d.edges.empty() ? 0 : d.edges.size() - 1;
          py::array_t<std::uint64_t> counts(
              {static_cast<py::ssize_t>(d.channels.size()), static_cast<py::ssize_t>(bins)});
          std::fill(counts.mutable_data(), counts.mutable_data() + counts.size(), 0);
          auto c = counts.mutable_unchecked<2>();
          for (std::size_t i = 0; i < d.counts.size(); ++i) {
            for (std::size_t j = 0; j < bins && j < d.counts[i].size(); ++j) {
              c(static_cast<py::ssize_t>(i), static_cast<py::ssize_t>(j)) = d.counts[i][j];
            }
            std::vector<std::uint64_t>().swap(d.counts[i]);
          }
          out.set("channels", toArray(std::move(d.channels)));
          out.set("counts", counts);
          out.set("bin_edges_s", toArray(std::move(d.edges)));
        });
      });
  commonMethods(countTrace);

  py::class_<Held<meas::Coincidences>> coincidences(m, "Coincidences");
  coincidences
      .def(py::init([](Stream& s, const std::vector<std::vector<long long>>& groups, double window,
                       bool start) {
             std::vector<std::vector<meas::Channel>> g;
             for (const auto& group : groups) g.push_back(channelList(group, "groups"));
             return make<meas::Coincidences>(s, start, std::move(g), window);
           }),
           py::arg("stream"), py::arg("groups"), py::arg("window"), py::arg("start"),
           py::keep_alive<1, 2>())
      .def("_data", [](const Held<meas::Coincidences>& h) {
        return resultOf(h, "coincidences", [](auto& d, ResultDict& out) {
          py::list groups;
          for (const auto& g : d.groups) groups.append(py::tuple(py::cast(g)));
          out.set("groups", groups);
          out.set("counts", toArray(std::move(d.counts)));
          out.set("rates", toArray(std::move(d.rates)));
          out.set("duration_s", d.duration);
        });
      });
  commonMethods(coincidences);

  py::class_<Held<meas::Correlation>> correlation(m, "Correlation");
  correlation
      .def(
          py::init([](Stream& s, long long a, long long b, double range, double width, bool start) {
            return make<meas::Correlation>(s, start, channelArg(a, "a"), channelArg(b, "b"), range,
                                           width);
          }),
          py::arg("stream"), py::arg("a"), py::arg("b"), py::arg("range"), py::arg("bin_width"),
          py::arg("start"), py::keep_alive<1, 2>())
      .def("_data", [](const Held<meas::Correlation>& h) {
        return resultOf(h, "correlation", [](auto& d, ResultDict& out) {
          histogramData(d.edges, d.counts, d.duration, out);
          out.set("g2", toArray(std::move(d.g2)));
          out.note("g2_note", d.note);
          out.set("counts_a", d.countsA);
          out.set("counts_b", d.countsB);
        });
      });
  commonMethods(correlation);

  py::class_<Held<meas::StartStop>> startStop(m, "StartStop");
  startStop
      .def(py::init([](Stream& s, long long start, long long stop, double width, long long bins,
                       const std::string& mode, bool run) {
             meas::StartStop::Mode md;
             if (mode == "multi") {
               md = meas::StartStop::Mode::MultiStart;
             } else if (mode == "single") {
               md = meas::StartStop::Mode::SingleStart;
             } else {
               throw py::value_error("mode '" + mode + "' is not 'multi' or 'single'");
             }
             if (bins < 1) throw py::value_error("bins must be at least 1");
             return make<meas::StartStop>(s, run, channelArg(start, "start"),
                                          channelArg(stop, "stop"), width,
                                          static_cast<std::size_t>(bins), md);
           }),
           py::arg("stream"), py::arg("start_channel"), py::arg("stop_channel"),
           py::arg("bin_width"), py::arg("bins"), py::arg("mode"), py::arg("start"),
           py::keep_alive<1, 2>())
      .def("_data", [](const Held<meas::StartStop>& h) {
        return resultOf(h, "lifetime", [](auto& d, ResultDict& out) {
          histogramData(d.edges, d.counts, d.duration, out);
          out.set("starts", d.starts);
          out.set("stops", d.stops);
        });
      });
  commonMethods(startStop);

  py::class_<Held<TagBuffer>> tagBuffer(m, "Tags");
  tagBuffer
      .def(py::init([](Stream& s, const std::vector<long long>& channels, long long capacity,
                       bool start) {
             if (capacity < 0) throw py::value_error("capacity must not be negative");
             return make<TagBuffer>(s, start, channelList(channels, "channels"),
                                    static_cast<std::size_t>(capacity));
           }),
           py::arg("stream"), py::arg("channels"), py::arg("capacity"), py::arg("start"),
           py::keep_alive<1, 2>())
      .def("_data", [](const Held<TagBuffer>& h) {
        auto d = h.get([](TagBuffer& m) { return m.getData(); });
        py::dict out;
        out["channel"] = toArray(std::move(d.channel));
        out["edge"] = toArray(std::move(d.edge));
        out["time"] = toArray(std::move(d.time));
        out["dropped"] = d.dropped;
        return out;
      });
  commonMethods(tagBuffer);

  py::class_<Held<PyMeasurement>> custom(m, "Custom");
  custom
      .def(py::init([](Stream& s, py::object target, bool start) {
             return make<PyMeasurement>(s, start, PyMeasurement::held(std::move(target)),
                                        s.failure());
           }),
           py::arg("stream"), py::arg("target"), py::arg("start"), py::keep_alive<1, 2>())
      .def("_drain",
           [](Held<PyMeasurement>& h) {
             h.get([](PyMeasurement& m) {
               m.drain();
               return 0;
             });
           })
      .def_property_readonly("_failed", [](const Held<PyMeasurement>& h) { return h.m->failed(); });
  commonMethods(custom);

  py::class_<Held<meas::MultiTau>> multiTau(m, "MultiTau");
  multiTau
      .def(py::init([](Stream& s, long long a, long long b, double maxLag, double base,
                       long long lagsPerOctave, long long fineBins, bool start) {
             meas::MultiTau::Options o;
             o.baseSeconds = base;
             if (lagsPerOctave < 1 || lagsPerOctave > 1024) {
               throw py::value_error("lags_per_octave must be 1-1024");
             }
             o.lagsPerOctave = static_cast<unsigned int>(lagsPerOctave);
             o.fineBins = countArg(fineBins, "fine_bins");
             return make<meas::MultiTau>(s, start, channelArg(a, "a"), channelArg(b, "b"), maxLag,
                                         o);
           }),
           py::arg("stream"), py::arg("a"), py::arg("b"), py::arg("max_lag"), py::arg("base"),
           py::arg("lags_per_octave"), py::arg("fine_bins"), py::arg("start"),
           py::keep_alive<1, 2>())
      .def("_data", [](const Held<meas::MultiTau>& h) {
        return resultOf(h, "multitau", [](auto& d, ResultDict& out) {
          out.set("lag_s", toArray(std::move(d.lags)));
          out.set("bin_width_s", toArray(std::move(d.widths)));
          out.set("counts", toArray(std::move(d.counts)));
          out.set("g2", toArray(std::move(d.g2)));
          out.set("G", toArray(std::move(d.G)));
          out.note("g2_note", d.note);
          out.set("counts_a", d.countsA);
          out.set("counts_b", d.countsB);
          out.set("duration_s", d.duration);
          out.set("base_width_s", d.baseWidth);
        });
      });
  commonMethods(multiTau);

  py::class_<Held<meas::MarkerCounts>> markerCounts(m, "MarkerCounts");
  markerCounts
      .def(py::init([](Stream& s, const std::vector<long long>& channels, long long begin,
                       long long end, double length, long long maxWindows, bool start) {
             const auto w = length > 0
                                ? meas::MarkerCounts::after(channelArg(begin, "begin"), length)
                                : meas::MarkerCounts::between(channelArg(begin, "begin"),
                                                              channelArg(end, "end"));
             if (maxWindows < 1) throw py::value_error("max_windows must be at least 1");
             return make<meas::MarkerCounts>(s, start, channelList(channels, "channels"), w,
                                             static_cast<std::size_t>(maxWindows));
           }),
           py::arg("stream"), py::arg("channels"), py::arg("begin"), py::arg("end"),
           py::arg("length"), py::arg("max_windows"), py::arg("start"), py::keep_alive<1, 2>())
      .def("_data", [](const Held<meas::MarkerCounts>& h) {
        return resultOf(h, "markers", [](auto& d, ResultDict& out) {
          const std::vector<std::size_t> shape{d.channels.size(), d.starts.size()};
          std::vector<std::uint64_t> flat;
          flat.reserve(shape[0] * shape[1]);
          for (auto& c : d.counts) {
            flat.insert(flat.end(), c.begin(), c.end());
            std::vector<std::uint64_t>().swap(c);
          }
          out.set("channels", toArray(std::move(d.channels)));
          out.set("start_s", toArray(std::move(d.starts)));
          out.set("length_s", toArray(std::move(d.lengths)));
          out.set("counts", toArray(std::move(flat), shape));
          out.set("windows", d.windows);
        });
      });
  commonMethods(markerCounts);

  py::class_<Held<meas::FlimImage>> flim(m, "FlimImage");
  flim.def(py::init([](Stream& s, long long pixel, long long line, long long frame,
                       long long photon, long long sync, long long pixels, long long lines,
                       double histogramBin, long long histogramBins, bool start) {
             meas::FlimImage::Config c;
             c.pixel = channelArg(pixel, "pixel");
             c.line = channelArg(line, "line");
             c.frame = channelArg(frame, "frame");
             c.photon = channelArg(photon, "photon");
             c.sync = channelArg(sync, "sync");
             if (pixels < 1 || pixels > 65536 || lines < 1 || lines > 65536) {
               throw py::value_error("size: 1-65536 pixels and lines");
             }
             c.pixels = static_cast<std::uint32_t>(pixels);
             c.lines = static_cast<std::uint32_t>(lines);
             c.histogramBinSeconds = histogramBin;
             c.histogramBins = countArg(histogramBins, "histogram_bins");
             return make<meas::FlimImage>(s, start, c);
           }),
           py::arg("stream"), py::arg("pixel"), py::arg("line"), py::arg("frame"),
           py::arg("photon"), py::arg("sync"), py::arg("pixels"), py::arg("lines"),
           py::arg("histogram_bin_width"), py::arg("histogram_bins"), py::arg("start"),
           py::keep_alive<1, 2>())
      .def("_data", [](const Held<meas::FlimImage>& h) {
        return resultOf(h, "flim", [](auto& d, ResultDict& out) {
          const std::vector<std::size_t> shape{d.lines, d.pixels};
          out.set("counts", toArray(std::move(d.counts), shape));
          out.set("mean_arrival_s", toArray(std::move(d.meanArrival), shape));
          out.set("frame_counts", toArray(std::move(d.frameCounts), shape));
          out.set("frame_mean_arrival_s", toArray(std::move(d.frameMeanArrival), shape));
          const std::size_t bins = d.histogramEdges.empty() ? 0 : d.histogramEdges.size() - 1;
          out.set("histogram_edges_s", toArray(std::move(d.histogramEdges)));
          out.set("histograms", toArray(std::move(d.histograms), {d.lines, d.pixels, bins}));
          out.set("frames", d.frames);
          out.set("photons", d.photons);
          out.set("outside", d.outside);
          out.set("frame_markers", d.frameMarkers);
          out.note("note", d.note);
        });
      });
  commonMethods(flim);

  py::class_<Held<meas::FrequencyStability>> stability(m, "FrequencyStability");
  stability
      .def(
          py::init([](Stream& s, long long channel, double period, long long maxEdges, bool start) {
            return make<meas::FrequencyStability>(s, start, channelArg(channel, "channel"), period,
                                                  countArg(maxEdges, "max_edges"));
          }),
          py::arg("stream"), py::arg("channel"), py::arg("period"), py::arg("max_edges"),
          py::arg("start"), py::keep_alive<1, 2>())
      .def("_data", [](const Held<meas::FrequencyStability>& h) {
        return resultOf(h, "stability", [](auto& d, ResultDict& out) {
          out.set("period_s", d.period);
          out.set("measured_period_s", d.measuredPeriod);
          out.note("note", d.note);
          out.set("edges", d.edges);
          out.set("tau_s", toArray(std::move(d.taus)));
          out.set("adev", toArray(std::move(d.adev)));
          out.set("mdev", toArray(std::move(d.mdev)));
          out.set("tdev_s", toArray(std::move(d.tdev)));
          out.set("terms", toArray(std::move(d.terms)));
          out.set("phase_s", toArray(std::move(d.phase)));
          out.set("frequency", toArray(std::move(d.frequency)));
        });
      });
  commonMethods(stability);

  py::class_<Held<meas::Histogram2D>> hist2d(m, "Histogram2D");
  hist2d
      .def(py::init([](Stream& s, long long start, long long x, long long y, double xWidth,
                       long long xBins, double yWidth, long long yBins, bool run) {
             return make<meas::Histogram2D>(
                 s, run, channelArg(start, "start_channel"), channelArg(x, "x"), channelArg(y, "y"),
                 xWidth, countArg(xBins, "x_bins"), yWidth, countArg(yBins, "y_bins"));
           }),
           py::arg("stream"), py::arg("start_channel"), py::arg("x"), py::arg("y"),
           py::arg("x_bin_width"), py::arg("x_bins"), py::arg("y_bin_width"), py::arg("y_bins"),
           py::arg("start"), py::keep_alive<1, 2>())
      .def("_data", [](const Held<meas::Histogram2D>& h) {
        return resultOf(h, "hist2d", [](auto& d, ResultDict& out) {
          out.set("counts",
                  toArray(std::move(d.counts), {d.xEdges.size() - 1, d.yEdges.size() - 1}));
          out.set("x_edges_s", toArray(std::move(d.xEdges)));
          out.set("y_edges_s", toArray(std::move(d.yEdges)));
          out.set("starts", d.starts);
          out.set("missed", d.missed);
          out.set("duration_s", d.duration);
        });
      });
  commonMethods(hist2d);

  py::class_<Held<meas::TimeDifferences>> timeDiff(m, "TimeDifferences");
  timeDiff
      .def(py::init([](Stream& s, long long start, long long stop, long long sweep, double width,
                       long long bins, long long rows, bool wrap, bool run) {
             return make<meas::TimeDifferences>(s, run, channelArg(start, "start_channel"),
                                                channelArg(stop, "stop_channel"),
                                                channelArg(sweep, "sweep_channel"), width,
                                                countArg(bins, "bins"), countArg(rows, "rows"),
                                                wrap ? meas::TimeDifferences::AfterLastRow::Wrap
                                                     : meas::TimeDifferences::AfterLastRow::Stop);
           }),
           py::arg("stream"), py::arg("start_channel"), py::arg("stop_channel"),
           py::arg("sweep_channel"), py::arg("bin_width"), py::arg("bins"), py::arg("rows"),
           py::arg("wrap"), py::arg("start"), py::keep_alive<1, 2>())
      .def("_data", [](const Held<meas::TimeDifferences>& h) {
        return resultOf(h, "timediff", [](auto& d, ResultDict& out) {
          out.set("counts", toArray(std::move(d.counts), {d.rowStarts.size(), d.edges.size() - 1}));
          out.set("bin_edges_s", toArray(std::move(d.edges)));
          out.set("row_starts", toArray(std::move(d.rowStarts)));
          out.set("sweeps", d.sweeps);
          out.set("starts", d.starts);
          out.set("starts_after_last_row", d.startsAfterLastRow);
          out.set("duration_s", d.duration);
        });
      });
  commonMethods(timeDiff);

  py::class_<Held<meas::LogStartStop>> logStartStop(m, "LogStartStop");
  logStartStop
      .def(py::init([](Stream& s, long long start, long long stop, double first, double last,
                       long long bins, bool run) {
             return make<meas::LogStartStop>(s, run, channelArg(start, "start_channel"),
                                             channelArg(stop, "stop_channel"), first, last,
                                             countArg(bins, "bins"));
           }),
           py::arg("stream"), py::arg("start_channel"), py::arg("stop_channel"), py::arg("first"),
           py::arg("last"), py::arg("bins"), py::arg("start"), py::keep_alive<1, 2>())
      .def("_data", [](const Held<meas::LogStartStop>& h) {
        return resultOf(h, "loglifetime", [](auto& d, ResultDict& out) {
          histogramData(d.edges, d.counts, d.duration, out);
          out.set("starts", d.starts);
          out.set("stops", d.stops);
        });
      });
  commonMethods(logStartStop);

  py::class_<Held<meas::LogCorrelation>> logCorrelation(m, "LogCorrelation");
  logCorrelation
      .def(py::init([](Stream& s, long long a, long long b, double first, double last,
                       long long bins, bool start) {
             return make<meas::LogCorrelation>(s, start, channelArg(a, "a"), channelArg(b, "b"),
                                               first, last, countArg(bins, "bins"));
           }),
           py::arg("stream"), py::arg("a"), py::arg("b"), py::arg("first"), py::arg("last"),
           py::arg("bins"), py::arg("start"), py::keep_alive<1, 2>())
      .def("_data", [](const Held<meas::LogCorrelation>& h) {
        return resultOf(h, "logcorrelation", [](auto& d, ResultDict& out) {
          histogramData(d.edges, d.counts, d.duration, out);
          out.set("g2", toArray(std::move(d.g2)));
          out.note("g2_note", d.note);
          out.set("counts_a", d.countsA);
          out.set("counts_b", d.countsB);
        });
      });
  commonMethods(logCorrelation);

  // The result fields every interface names alike: {measurement: [(name, unit, description,
  // where, former name)]}, `where` the bits of tdcmeasure::FieldIn.
  m.def("_result_fields", [] {
    py::dict out;
    for (const auto& m : meas::resultFields()) {
      py::list fields;
      for (const auto& f : m.fields) {
        fields.append(py::make_tuple(std::string(f.name), std::string(f.unit),
                                     std::string(f.description), f.in, std::string(f.formerly)));
      }
      out[py::str(std::string(m.measurement))] = fields;
    }
    return out;
  });
  m.def("_memory_limit", [] { return meas::memoryLimit(); });
  m.def("_set_memory_limit", [](long long bytes) {
    if (bytes < 0) throw py::value_error("memory limit must not be negative");
    meas::setMemoryLimit(static_cast<std::uint64_t>(bytes));
  });
  m.def(
      "_fit_decay",
      [](const std::vector<double>& edges, const std::vector<std::uint64_t>& counts,
         long long components, double from, double to) {
        if (components < 1 || components > 4) {
          throw py::value_error("components must be 1 to 4");
        }
        const auto f =
            meas::fitDecay(edges, counts, static_cast<std::size_t>(components), from, to);
        ResultDict out("decayfit");
        std::vector<double> tau, err, amp;
        for (const auto& k : f.components) {
          tau.push_back(k.tau);
          err.push_back(k.tauError);
          amp.push_back(k.amplitude);
        }
        out.set("tau_s", toArray(std::move(tau)));
        out.set("tau_error_s", toArray(std::move(err)));
        out.set("amplitude", toArray(std::move(amp)));
        out.set("background", f.background);
        out.set("from_s", f.from);
        out.set("to_s", f.to);
        out.set("chi2_per_dof", f.chi2PerDof);
        out.set("converged", f.converged);
        return out.take();
      },
      py::arg("edges"), py::arg("counts"), py::arg("components"), py::arg("start"), py::arg("end"));
  m.def("_peak_time", &meas::peakTime, py::arg("edges"), py::arg("counts"));

  m.def("_bench_start_stop_cpp", &benchStartStop, py::arg("channels"), py::arg("times"),
        py::arg("unit"), py::arg("start"), py::arg("stop"), py::arg("width"), py::arg("bins"),
        py::arg("batch"));
  m.def("_bench_correlation_cpp", &benchCorrelation, py::arg("files"), py::arg("a"), py::arg("b"),
        py::arg("range"), py::arg("bin_width"));
}

}  // namespace pytdc
