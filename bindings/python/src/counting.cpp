// Event counters: one integration as a numpy array, or every integration to a callback.
#include <condition_variable>
#include <deque>

#include <fmt/format.h>

#include "modules/tdccountermodule.h"
#include "pytdc.h"

namespace pytdc {
namespace {

// One integration as delivered by the counter: its length in seconds and one count per channel.
struct Block {
  double seconds = 0;
  std::vector<std::uint32_t> counts;
};

// What the bindings keep per counter: whether a callback of start() is in force.
struct CounterState {
  std::mutex mutex;
  // Set by claim() and cleared by unclaim(); shared by counts(), start() and stop() through the
  // session's per-module extra state.
  bool delivering = false;
};

// Blocks the counter's thread hands over, for a caller that waits for them.
struct BlockQueue {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Block> blocks;

  // Returns true as soon as a block is queued and false if none arrives within slice; the
  // predicate also sees blocks queued before the wait began.
  bool wait(std::chrono::milliseconds slice) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, slice, [this] { return !blocks.empty(); });
  }
  // Expects a queued block; counts() calls it only after the wait has neither timed out nor been
  // interrupted.
  Block pop() {
    std::lock_guard<std::mutex> lock(mutex);
    Block b = std::move(blocks.front());
    blocks.pop_front();
    return b;
  }
};

// pybind11 copies the vector's data into a new one-dimensional array, so the array does not depend
// on the vector's lifetime.
py::array_t<std::uint32_t> toArray(const std::vector<std::uint32_t>& v) {
  return py::array_t<std::uint32_t>(static_cast<py::ssize_t>(v.size()), v.data());
}

void setTime(TDCCounterModule& c, double time) {
  // Written as !(time > 0) so that NaN is refused along with zero and negatives.
  if (!(time > 0)) throw std::invalid_argument("the integration time must be more than 0 s");
  const auto [ec, set] = c.setIntegrationTime(seconds(time));
  // check() raises with this text if setIntegrationTime returns an error; the text gives the unit
  // so the caller can choose a valid multiple.
  check(ec, fmt::format("can't set an integration time of {:g} s (the counter counts whole time "
                        "units of {:g} s, at least 2 and at most 4294967295)",
                        time, c.getTimeUnit()));
}

// Claims the counter for one use (counts() or start()); StateError while a callback delivers.
void claim(const std::shared_ptr<CounterState>& state) {
  std::lock_guard<std::mutex> lock(state->mutex);
  if (state->delivering) {
    throw std::logic_error(
        "the counter is in use (by start() or another counts()); call "
        "stop() first");
  }
  state->delivering = true;
}
// Must follow every claim() on failure paths and in stop(), or the counter stays refused to
// counts() and start().
void unclaim(const std::shared_ptr<CounterState>& state) {
  std::lock_guard<std::mutex> lock(state->mutex);
  state->delivering = false;
}

// Runs one integration by installing a temporary callback that queues blocks, waiting for a block
// of the requested length, then removing the callback.
py::array_t<std::uint32_t> counts(const Ref<TDCCounterModule>& r, std::optional<double> time) {
  refuseInCallback("count");
  auto state = r.session->extra<CounterState>(r.module);
  // Captured by value in the callback, so the callback never refers to this function's stack.
  auto queue = std::make_shared<BlockQueue>();
  double integration = 0;
  withModule<TDCCounterModule>(r, [&](TDCCounterModule& c) {
    // Claimed inside withModule and released in the catch below if setting the time, the callback
    // or auto-push fails.
    claim(state);
    try {
      if (time) setTime(c, *time);
      integration = c.getIntegrationTime().count();
      c.setCallback([queue](std::mutex& m, seconds& t, const std::vector<std::uint32_t>& v) {
        // Copies the time and counts while holding the mutex the counter passes in, then queues
        // the copy under the queue's own lock.
        Block b;
        {
          std::lock_guard<std::mutex> lock(m);
          b = Block{t.count(), v};
        }
        std::lock_guard<std::mutex> lock(queue->mutex);
        queue->blocks.push_back(std::move(b));
        queue->cv.notify_all();
      });
      check(c.setAutoPush(true), "can't start the counter");
    } catch (...) {
      c.setCallback({});
      unclaim(state);
      throw;
    }
    return 0;
  });
  // Clears the callback before turning auto-push off and releasing the claim; used on every exit
  // once the counter has started.
  const auto stop = [&] {
    withModule<TDCCounterModule>(r, [&](TDCCounterModule& c) {
      c.setCallback({});
      c.setAutoPush(false);
      return 0;
    });
    unclaim(state);
  };

  // A block that does not come within a few integrations means the counter is not running.
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(seconds(integration * 3 + 5));
  // The first block may come from an integration that began before the time was set.
  std::optional<Block> result;
  // Both attempts share one deadline: for 0.5 s integrations it lies 0.5*3+5 = 6.5 s ahead. A
  // first block whose length differs from integration is dropped, e.g. a 1 s block still running
  // when 0.2 s was set; the second block is taken whatever its length.
  for (int attempt = 0; attempt < 2 && !result; ++attempt) {
    bool timedOut = false;
    bool ok = false;
    try {
      ok = waitInterruptible([&](std::chrono::milliseconds slice) { return queue->wait(slice); },
                             deadline, timedOut);
    } catch (...) {
      stop();
      throw;
    }
    if (!ok) {
      // Constructing error_already_set fetches and clears the pending Python error, so stop() runs
      // with no exception pending; the same error is raised again afterwards.
      py::error_already_set interrupt;  // fetched: the counter is stopped first
      stop();
      // The counter reports whole integrations only: an interrupted one has gathered nothing
      // that can be read.
      py::setattr(interrupt.value(), "partial", py::none());
      throw interrupt;
    }
    if (timedOut) {
      stop();
      // A lost connection is reported as such rather than as a timeout.
      if (r.session->disconnected) throw xfer_defs::device_disconnected();
      throw timeout_error("the counter sent no data");
    }
    Block b = queue->pop();
    // On the second attempt any block is accepted, so the loop always ends with result set or with
    // an exception.
    if (b.seconds == integration || attempt == 1) result = std::move(b);
  }
  // Removes the callback on success as well, so counts() leaves no delivery running.
  stop();
  return toArray(result->counts);
}

}  // namespace

void bindCounting(py::module_& m) {
  py::class_<Ref<TDCCounterModule>, ModuleRef>(
      m, "Counter", "Event counters of every channel over a programmable integration time.")
      .def("counts", &counts, py::arg("time") = py::none(),
           R"(Counts the events of every channel over one integration.

time: the integration time in seconds (kept for later integrations); None keeps the current one.
Returns a numpy uint32 array, one count per channel (input events). Ctrl-C stops the wait and
raises KeyboardInterrupt with `partial` None: the counter reports whole integrations only (count
in shorter integrations, or with tdc.measure.CountRate, to keep counts through Ctrl-C).)")
      .def(
          "rates",
          [](const Ref<TDCCounterModule>& r, std::optional<double> time) {
            // counts() may change the integration time, so the time is read after it; e.g. 500
            // events over 0.25 s give 2000 per second.
            py::array_t<std::uint32_t> c = counts(r, time);
            const double t = withModule<TDCCounterModule>(r, [](auto& x) {
                               return x.getIntegrationTime();
                             }).count();
            return py::array_t<double>(py::module_::import("numpy").attr("divide")(c, t));
          },
          py::arg("time") = py::none(), "Events per second of every channel (numpy float64).")
      .def_property(
          "integration_time",
          [](const Ref<TDCCounterModule>& r) {
            return withModule<TDCCounterModule>(r, [](auto& c) { return c.getIntegrationTime(); })
                .count();
          },
          [](const Ref<TDCCounterModule>& r, double time) {
            withModule<TDCCounterModule>(r, [&](auto& c) {
              setTime(c, time);
              return 0;
            });
          },
          "Integration time in seconds (whole time units of the counter).")
      .def_property_readonly(
          "time_unit",
          [](const Ref<TDCCounterModule>& r) {
            return withModule<TDCCounterModule>(r, [](auto& c) { return c.getTimeUnit(); });
          },
          "The counter's time unit, seconds.")
      .def_property_readonly(
          "channel_count",
          [](const Ref<TDCCounterModule>& r) {
            return withModule<TDCCounterModule>(r, [](auto& c) { return c.channelCount(); });
          },
          "Number of channels counted.")
      .def_property_readonly(
          "kind",
          [](const Ref<TDCCounterModule>& r) {
            return withModule<TDCCounterModule>(r, [](auto& c) {
              // Every type other than BELTBUS is reported as 'inputlogic'.
              return std::string(c.getType() == TDCCounterModule::BELTBUS ? "beltbus"
                                                                          : "inputlogic");
            });
          },
          "'beltbus' or 'inputlogic'.")
      .def_property_readonly(
          "dropped",
          [](const Ref<TDCCounterModule>& r) {
            return withModule<TDCCounterModule>(r, [](auto& c) { return c.droppedPushes(); });
          },
          "Integrations that never reached the callback.")
      .def(
          "start",
          [](const Ref<TDCCounterModule>& r, Typed<names::CountsCallback> callback,
             std::optional<double> time) {
            auto state = r.session->extra<CounterState>(r.module);
            // Checked before claim(), so a non-callable argument leaves the counter free.
            if (!PyCallable_Check(callback.obj.ptr())) {
              throw py::type_error("callback: expected a callable, got " + typeName(callback));
            }
            PyCallback call(py::reinterpret_borrow<py::function>(callback.obj));
            withModule<TDCCounterModule>(r, [&](TDCCounterModule& c) {
              claim(state);
              try {
                if (time) setTime(c, *time);
                c.setCallback(
                    [call](std::mutex& mutex, seconds& t, const std::vector<std::uint32_t>& v) {
                      Block b;
                      {
                        std::lock_guard<std::mutex> lock(mutex);
                        b = Block{t.count(), v};
                      }
                      // The tuple is built lazily inside call, after the counts were copied under
                      // the counter's mutex.
                      call([&] { return py::make_tuple(toArray(b.counts), b.seconds); });
                    });
                check(c.setAutoPush(true), "can't start the counter");
              } catch (...) {
                c.setCallback({});
                unclaim(state);
                throw;
              }
              // On success the claim stays until stop(); meanwhile another start() or counts()
              // raises.
              return 0;
            });
          },
          py::arg("callback"), py::arg("time") = py::none(),
          "Calls callback(counts, seconds) after every integration, on a library thread, until "
          "stop(). An exception in the callback is reported (sys.unraisablehook) and the "
          "counting goes on.")
      .def(
          "stop",
          [](const Ref<TDCCounterModule>& r) {
            refuseInCallback("stop the counter");
            auto state = r.session->extra<CounterState>(r.module);
            withModule<TDCCounterModule>(r, [&](TDCCounterModule& c) {
              // Once setCallback returns, the callback no longer runs.
              c.setCallback({});
              // Auto-push is turned off only after the callback is gone.
              c.setAutoPush(false);
              return 0;
            });
            // Runs even if start() was never called, clearing a flag that may already be false.
            unclaim(state);
          },
          "Stops the deliveries of start(); returns once the callback no longer runs.");
}

}  // namespace pytdc
