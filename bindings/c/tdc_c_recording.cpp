/*
 * Implements the C recording API by wrapping a tdcformats::Series in an opaque tdc_recording
 * handle. Each open handle's address is kept in a mutex-guarded set. Open inserts it, info and
 * read accept only handles found there, and close erases it before deleting, so a closed or
 * foreign pointer gives TDC_ERR_INVALID_HANDLE instead of being used. Every entry point runs its
 * body inside guarded(), which turns C++ exceptions into a tdc_status plus last-error text.
 */
#include "tdc_c_recording.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "series.h"

void tdcCSetLastError(std::string text);

// The batch vector lives in the handle, so successive reads refill the same buffer; series is
// optional so the handle can exist before the Series is built in place.
struct tdc_recording {
  std::optional<tdcformats::Series> series;
  std::vector<tdcformats::Tag> batch;
};

namespace {

std::mutex recordingsMutex;
std::unordered_set<const tdc_recording*>& recordings() {
  static std::unordered_set<const tdc_recording*> set;
  return set;
}

bool live(const tdc_recording* r) {
  std::lock_guard<std::mutex> lock(recordingsMutex);
  return r != nullptr && recordings().count(r) != 0;
}

tdc_status error(tdc_status s, std::string text) {
  tdcCSetLastError(std::move(text));
  return s;
}

// BadCut and RecordingError are caught first, so their specific statuses take precedence over the
// catch-alls below.
template <typename F>
tdc_status guarded(F&& f) {
  try {
    return f();
  } catch (const tdcformats::BadCut& e) {
    return error(TDC_ERR_INVALID_ARGUMENT, e.what());
  } catch (const tdcformats::RecordingError& e) {
    const std::string what = e.what();
    // A RecordingError counts as not-found if it is a MissingFilesError or its text contains "no
    // file" or the system's ENOENT message; any other becomes TDC_ERR_IO.
    const bool missing = dynamic_cast<const tdcformats::MissingFilesError*>(&e) != nullptr ||
                         what.find("no file") != std::string::npos ||
                         what.find(std::strerror(ENOENT)) != std::string::npos;
    return error(missing ? TDC_ERR_NOT_FOUND : TDC_ERR_IO, what);
  } catch (const std::bad_alloc&) {
    return error(TDC_ERR_OUT_OF_MEMORY, "out of memory");
  } catch (const std::exception& e) {
    return error(TDC_ERR_INTERNAL, e.what());
  } catch (...) {
    return error(TDC_ERR_INTERNAL, "unknown error");
  }
}

}  // namespace

extern "C" {

tdc_status tdc_recording_open(const char* const* files, size_t count, double from_s, double to_s,
                              tdc_recording** recording) {
  return guarded([&] {
    if (!recording) return error(TDC_ERR_INVALID_ARGUMENT, "recording is null");
    *recording = nullptr;
    if (!files || count == 0) return error(TDC_ERR_INVALID_ARGUMENT, "no file given");
    std::vector<std::string> names;
    for (size_t i = 0; i < count; ++i) {
      if (!files[i])
        return error(TDC_ERR_INVALID_ARGUMENT, "files[" + std::to_string(i) + "] is null");
      names.emplace_back(files[i]);
    }
    // A negative bound is no bound; NaN is no time at all.
    tdcformats::Series::Options o;
    // Example: from_s = -1 leaves o.from unset (open start); NaN fails `< 0`, so it is stored and
    // reaches checkCut.
    if (!(from_s < 0)) o.from = from_s;
    if (!(to_s < 0)) o.to = to_s;
    tdcformats::checkCut(o.from, o.to, "from_s", "to_s");
    // Held in a unique_ptr until registered, so a throw from the Series constructor or the set
    // insert frees it.
    auto r = std::make_unique<tdc_recording>();
    r->series.emplace(tdcformats::expandRecording(names), o);
    {
      std::lock_guard<std::mutex> lock(recordingsMutex);
      recordings().insert(r.get());
    }
    *recording = r.release();
    return TDC_OK;
  });
}

tdc_status tdc_recording_info(const tdc_recording* recording, double* unit_s, uint64_t* count) {
  return guarded([&] {
    if (!live(recording)) return error(TDC_ERR_INVALID_HANDLE, "invalid or closed recording");
    if (unit_s) *unit_s = recording->series->unitSeconds();
    if (count) *count = recording->series->count();
    return TDC_OK;
  });
}

tdc_status tdc_recording_read(tdc_recording* recording, tdc_timetag* tags, size_t max,
                              size_t* got) {
  return guarded([&] {
    if (!live(recording)) return error(TDC_ERR_INVALID_HANDLE, "invalid or closed recording");
    // tags may be null only when max is 0.
    if (!got || (!tags && max)) return error(TDC_ERR_INVALID_ARGUMENT, "tags or got is null");
    *got = 0;
    if (max == 0) return TDC_OK;
    const std::size_t n = recording->series->read(recording->batch, max);
    for (std::size_t i = 0; i < n; ++i) {
      const auto& t = recording->batch[i];
      tags[i] = tdc_timetag{t.channel, static_cast<uint8_t>(t.edge), t.timestamp};
    }
    *got = n;
    return TDC_OK;
  });
}

tdc_status tdc_recording_close(tdc_recording* recording) {
  return guarded([&] {
    {
      std::lock_guard<std::mutex> lock(recordingsMutex);
      if (!recording || recordings().erase(recording) == 0) {
        return error(TDC_ERR_INVALID_HANDLE, "invalid or closed recording");
      }
    }
    // Deleted outside the lock; the handle is already out of the set, so live() refuses it from
    // here on.
    delete recording;
    return TDC_OK;
  });
}

}  // extern "C"
