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
#include <string>
#include <vector>

#include "measurements.h"
#include "tagstream.h"

namespace tdcmeasure {

// A fluorescence-lifetime image from a laser scanner: photons placed in pixels by the scanner's
// pixel, line and frame markers, their arrival times taken from the SYNC before them.
class FlimImage final : public Measurement {
 public:
  // The channels of the scanner's markers, the photons and the SYNC, and the image's size.
  struct Config {
    Channel pixel = 3;          // marker at the start of each pixel
    Channel line = 4;           // marker at the start of each line
    Channel frame = 5;          // marker at the start of each frame
    Channel photon = 1;         // the detector
    Channel sync = 0;           // the laser's SYNC
    std::uint32_t pixels = 32;  // pixels per line, 1 to 65536 (at most 2^24 pixels in all)
    std::uint32_t lines = 32;   // lines per frame, 1 to 65536
    // Per-pixel arrival-time histograms: bins of this width from 0 (none with 0 bins).
    double histogramBinSeconds = 0;
    std::size_t histogramBins = 0;  // bins of each pixel's histogram; 0: none
  };
  // The images, each [line * pixels + pixel].
  struct Data {
    std::uint32_t pixels = 0;  // pixels per line
    std::uint32_t lines = 0;   // lines per frame
    std::uint64_t frames = 0;  // frames ended
    // [line * pixels + pixel] over every ended frame.
    std::vector<std::uint64_t> counts;
    std::vector<double> meanArrival;  // seconds after SYNC; NaN in pixels without photons
    // The same for the last ended frame alone.
    std::vector<std::uint64_t> frameCounts;
    std::vector<double> frameMeanArrival;  // seconds after SYNC, the last ended frame
    // [(line * pixels + pixel) * bins + bin], over every ended frame; empty unless asked for.
    std::vector<double> histogramEdges;     // seconds
    std::vector<std::uint64_t> histograms;  // counts, [(line * pixels + pixel) * bins + bin]
    std::uint64_t photons = 0;              // photons in ended frames
    std::uint64_t outside = 0;              // photons outside the image, before a frame or a SYNC
    std::uint64_t frameMarkers = 0;         // frame markers seen
    // Why the image is empty, for every front end to show: no frame marker was seen (the
    // marker may be on another channel), or no frame has ended yet. Empty otherwise.
    std::string note;
  };
  // std::invalid_argument for a bad size, histogram or channels that coincide.
  FlimImage(TagStream& stream, const Config& config);
  ~FlimImage() override;
  // The images of the frames ended so far, from any thread.
  Data getData() const;
  // The bin width of the per-pixel histograms used (rounded to whole ticks, see roundBinWidth).
  const BinWidth& histogramBinWidth() const { return binWidth_; }

 private:
  void onTags(std::span<const Tag> tags) override;
  void onClear() override;
  void onStart() override;
  void endFrame();

  enum : std::uint8_t { kPhoton = 1, kSync, kPixel, kLine, kFrame };
  Config cfg_;
  std::uint8_t role_[256] = {};
  std::size_t size_ = 0;
  BinWidth binWidth_;  // of the per-pixel histograms
  // Scan position.
  bool inFrame_ = false, synced_ = false;
  std::uint64_t pixel_ = 0, line_ = 0;
  std::uint64_t lineAt_ = 0, frameAt_ = 0, syncAt_ = 0;
  // The frame in progress and the sums of the ended ones.
  std::vector<std::uint64_t> count_, sum_, hist_;
  std::vector<std::uint64_t> totalCount_, totalSum_, totalHist_;
  std::vector<std::uint64_t> lastCount_, lastSum_;
  std::uint64_t frames_ = 0, photons_ = 0, outside_ = 0, framePhotons_ = 0;
  std::uint64_t frameMarkers_ = 0;
};

}  // namespace tdcmeasure
