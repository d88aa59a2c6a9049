/*
 * Builds photon images from a scanner's markers. Frame, line and pixel tags move a position, each
 * sync tag sets the reference time, and each photon adds to its pixel's count, its arrival-time
 * sum and, if bins are set, a per-pixel histogram for the frame in progress. The next frame marker
 * folds that frame into the totals and keeps it as the last frame. getData() reads under the mutex
 * and turns sums into mean arrival times in seconds.
 */
#include "flim.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace tdcmeasure {

FlimImage::FlimImage(TagStream& stream, const Config& config) : Measurement(stream), cfg_(config) {
  // A throwing constructor never runs the destructor, which is where detach() normally happens, so
  // every check sits in this try and the catch detaches before rethrowing.
  try {
    // Each side is at most 65536 and the product at most 2^24 = 16777216, so 4096 by 4096 is the
    // largest square image.
    if (config.pixels < 1 || config.pixels > 65536 || config.lines < 1 || config.lines > 65536 ||
        static_cast<std::uint64_t>(config.pixels) * config.lines > (std::uint64_t{1} << 24)) {
      throw std::invalid_argument(
          "Image size must be 1 to 65536 pixels by 1 to 65536 lines, at most 16777216 pixels");
    }
    const Channel all[] = {config.pixel, config.line, config.frame, config.photon, config.sync};
    // The 10 pairwise comparisons of the five channels matter because role_ gives each channel a
    // single role; a shared channel would lose one of them.
    for (std::size_t i = 0; i < 5; ++i) {
      for (std::size_t j = i + 1; j < 5; ++j) {
        if (all[i] == all[j]) {
          throw std::invalid_argument(
              "Pixel, line, frame, photon and SYNC must be different channels");
        }
      }
    }
    size_ = static_cast<std::size_t>(config.pixels) * config.lines;
    if (config.histogramBins != 0) {
      if (!(config.histogramBinSeconds > 0) || !std::isfinite(config.histogramBinSeconds)) {
        throw std::invalid_argument("Bin width must be a positive time");
      }
      // The bin total is at most 2^28, so a 512 by 512 image can have up to 1024 bins per pixel.
      if (config.histogramBins > 65536 || size_ * config.histogramBins > (std::size_t{1} << 28)) {
        throw std::invalid_argument(
            "Per-pixel histograms: at most 65536 bins and 268435456 bins in all");
      }
      // Whole ticks per bin, as every software histogram: no comb from bins of unequal width.
      binWidth_ = roundBinWidth(config.histogramBinSeconds, unitSeconds());
    }
    requireChannels({config.pixel, config.line, config.frame, config.photon, config.sync});
    // Per pixel: six images (the frame in progress, the last one, the sums) and two histograms,
    // and the copy getData() returns: four images and one histogram.
    checkMemory("FLIM image", 8.0 * static_cast<double>(size_) *
                                      (10.0 + 3.0 * static_cast<double>(config.histogramBins)) +
                                  8.0 * static_cast<double>(config.histogramBins + 1));
  } catch (...) {
    detach();
    throw;
  }
  role_[cfg_.photon] = kPhoton;
  role_[cfg_.sync] = kSync;
  role_[cfg_.pixel] = kPixel;
  role_[cfg_.line] = kLine;
  role_[cfg_.frame] = kFrame;
  for (auto* v : {&count_, &sum_, &totalCount_, &totalSum_, &lastCount_, &lastSum_}) {
    v->assign(size_, 0);
  }
  // With histogramBins at 0 both histograms stay empty and photons are only imaged.
  hist_.assign(size_ * cfg_.histogramBins, 0);
  totalHist_.assign(size_ * cfg_.histogramBins, 0);
}

FlimImage::~FlimImage() {
  detach();
}

// Folds the frame into the totals, then swaps so the last-frame arrays hold it; the arrays swapped
// in are zeroed. photons_ grows only here, so it never includes the frame in progress.
void FlimImage::endFrame() {
  for (std::size_t i = 0; i < size_; ++i) {
    totalCount_[i] += count_[i];
    totalSum_[i] += sum_[i];
  }
  for (std::size_t i = 0; i < hist_.size(); ++i) totalHist_[i] += hist_[i];
  lastCount_.swap(count_);
  lastSum_.swap(sum_);
  std::fill(count_.begin(), count_.end(), 0);
  std::fill(sum_.begin(), sum_.end(), 0);
  std::fill(hist_.begin(), hist_.end(), 0);
  ++frames_;
  photons_ += framePhotons_;
  framePhotons_ = 0;
}

void FlimImage::onTags(std::span<const Tag> tags) {
  const std::uint64_t pixels = cfg_.pixels, lines = cfg_.lines;
  const std::size_t bins = cfg_.histogramBins;
  for (const Tag& t : tags) {
    switch (role_[t.channel]) {
      case 0:
        break;
      case kSync:
        syncAt_ = t.timestamp;
        synced_ = true;
        break;
      case kPhoton: {
        // A photon goes to outside_ when no frame has begun, when no sync has been seen, or when
        // more pixel or line markers came than the image has.
        if (!inFrame_ || !synced_ || pixel_ >= pixels || line_ >= lines) {
          ++outside_;
          break;
        }
        const std::size_t i = static_cast<std::size_t>(line_ * pixels + pixel_);
        // Ticks since the latest sync, which assumes tags arrive in time order.
        const std::uint64_t dt = t.timestamp - syncAt_;
        ++count_[i];
        sum_[i] += dt;
        ++framePhotons_;
        if (bins != 0) {
          // Example with 10 ticks per bin and 100 bins: a dt of 995 lands in bin 99, while a dt of
          // 1000 is imaged but left out of the histogram.
          const std::uint64_t b = dt / binWidth_.ticks;
          if (b < bins) ++hist_[i * bins + static_cast<std::size_t>(b)];
        }
        break;
      }
      case kFrame:
        ++frameMarkers_;
        // The first frame marker only opens a frame; each later one ends the previous one first.
        if (inFrame_) endFrame();
        inFrame_ = true;
        line_ = pixel_ = 0;
        frameAt_ = lineAt_ = t.timestamp;
        break;
      case kLine:
        if (!inFrame_ || t.timestamp == frameAt_) break;
        ++line_;
        pixel_ = 0;
        lineAt_ = t.timestamp;
        break;
      case kPixel:
        if (!inFrame_ || t.timestamp == lineAt_) break;
        ++pixel_;
        break;
      default:
        break;
    }
  }
}

void FlimImage::onClear() {
  for (auto* v : {&totalCount_, &totalSum_, &lastCount_, &lastSum_, &totalHist_}) {
    std::fill(v->begin(), v->end(), 0);
  }
  frames_ = photons_ = outside_ = 0;
  // The frame in progress keeps its photons and its marker, so frameMarkers_ counts it.
  frameMarkers_ = inFrame_ ? 1 : 0;  // the frame in progress goes on
}

void FlimImage::onStart() {
  // The frame in progress is dropped: its photons before and after the pause don't mix.
  inFrame_ = synced_ = false;
  std::fill(count_.begin(), count_.end(), 0);
  std::fill(sum_.begin(), sum_.end(), 0);
  std::fill(hist_.begin(), hist_.end(), 0);
  framePhotons_ = 0;
}

FlimImage::Data FlimImage::getData() const {
  std::lock_guard<std::mutex> lock(mutex_);
  Data d;
  d.pixels = cfg_.pixels;
  d.lines = cfg_.lines;
  d.frames = frames_;
  d.photons = photons_;
  d.outside = outside_;
  d.frameMarkers = frameMarkers_;
  // A run with no frame marker gets a note naming the channel; a run whose only frame is still
  // open gets the other note.
  if (frameMarkers_ == 0) {
    d.note = "no frame marker was seen on channel " + std::to_string(cfg_.frame) +
             ": nothing was imaged (is the scanner's frame marker on another channel?)";
  } else if (frames_ == 0) {
    d.note = "no frame has ended yet: a frame ends at the next frame marker on channel " +
             std::to_string(cfg_.frame);
  }
  const double unit = unitSeconds();
  auto mean = [&](const std::vector<std::uint64_t>& count, const std::vector<std::uint64_t>& sum) {
    std::vector<double> m(size_);
    for (std::size_t i = 0; i < size_; ++i) {
      // Pixels with no photons get NaN rather than 0, which would read as an arrival exactly at
      // the sync.
      m[i] = count[i] == 0 ? std::numeric_limits<double>::quiet_NaN()
                           : static_cast<double>(sum[i]) / static_cast<double>(count[i]) * unit;
    }
    return m;
  };
  d.counts = totalCount_;
  d.meanArrival = mean(totalCount_, totalSum_);
  d.frameCounts = lastCount_;
  d.frameMeanArrival = mean(lastCount_, lastSum_);
  if (cfg_.histogramBins != 0) {
    d.histogramEdges.resize(cfg_.histogramBins + 1);
    for (std::size_t b = 0; b <= cfg_.histogramBins; ++b) {
      // Edges start at 0, the sync time, and step by the whole-tick bin width in seconds.
      d.histogramEdges[b] = static_cast<double>(b) * binWidth_.seconds;
    }
    d.histograms = totalHist_;
  }
  return d;
}

}  // namespace tdcmeasure
