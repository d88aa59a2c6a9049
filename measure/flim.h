// Fluorescence-lifetime images from a laser scanner: pixel, line and frame markers place each
// photon in the image, and its arrival time after the laser's SYNC gives the lifetime.
//
// A frame marker starts a frame (line 0, pixel 0), a line marker the next line (pixel 0) and a
// pixel marker the next pixel; markers of the same time act once whatever their order (a
// scanner sends the pixel, line and frame markers of a frame's first pixel together). Photons
// before the first frame marker, beyond the configured size or before any SYNC are counted as
// outside the image. A frame ends at the next frame marker; the images hold every ended frame,
// and the last ended frame on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tagstream.h"

namespace tdcmeasure {

class FlimImage final : public Measurement {
 public:
  struct Config {
    Channel pixel = 3, line = 4, frame = 5;
    Channel photon = 1, sync = 0;
    std::uint32_t pixels = 32, lines = 32;  // 1 to 65536 each, at most 2^24 pixels
    // Per-pixel arrival-time histograms: bins of this width from 0 (none with 0 bins).
    double histogramBinSeconds = 0;
    std::size_t histogramBins = 0;
  };
  struct Data {
    std::uint32_t pixels = 0, lines = 0;
    std::uint64_t frames = 0;  // frames ended
    // [line * pixels + pixel] over every ended frame.
    std::vector<std::uint64_t> counts;
    std::vector<double> meanArrival;  // seconds after SYNC; NaN in pixels without photons
    // The same for the last ended frame alone.
    std::vector<std::uint64_t> frameCounts;
    std::vector<double> frameMeanArrival;
    // [(line * pixels + pixel) * bins + bin], over every ended frame; empty unless asked for.
    std::vector<double> histogramEdges;  // seconds
    std::vector<std::uint64_t> histograms;
    std::uint64_t photons = 0;  // photons in ended frames
    std::uint64_t outside = 0;  // photons outside the image, before a frame or a SYNC
  };
  // std::invalid_argument for a bad size, histogram or channels that coincide.
  FlimImage(TagStream& stream, const Config& config);
  ~FlimImage() override;
  Data getData() const;

 private:
  void onTags(std::span<const Tag> tags) override;
  void onClear() override;
  void onStart() override;
  void endFrame();

  enum : std::uint8_t { kPhoton = 1, kSync, kPixel, kLine, kFrame };
  Config cfg_;
  std::uint8_t role_[256] = {};
  std::size_t size_ = 0;
  std::uint64_t binTicks_ = 0;
  bool exactBins_ = false;
  double binScale_ = 0;
  // Scan position.
  bool inFrame_ = false, synced_ = false;
  std::uint64_t pixel_ = 0, line_ = 0;
  std::uint64_t lineAt_ = 0, frameAt_ = 0, syncAt_ = 0;
  // The frame in progress and the sums of the ended ones.
  std::vector<std::uint64_t> count_, sum_, hist_;
  std::vector<std::uint64_t> totalCount_, totalSum_, totalHist_;
  std::vector<std::uint64_t> lastCount_, lastSum_;
  std::uint64_t frames_ = 0, photons_ = 0, outside_ = 0, framePhotons_ = 0;
};

}  // namespace tdcmeasure
