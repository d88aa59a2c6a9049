// Tutorial: opening the virtual instrument from C++, setting a threshold, counting events and
// drawing the counts as an SVG bar chart. Every step of docs/tutorials/cpp.md is here and runs
// as a test; the chart it writes is the one the page shows.
//
//   build/docs/tutorial_first_steps channel_counts.svg
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <future>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "modules/tdccountermodule.h"
#include "modules/virtual/programmableThreshold.h"
#include "provider.h"
#include "tdcbackend.h"

namespace {

// [find-module]
// The first module of type T in the instrument's module tree, or null.
template <typename T>
T* findModule(TDCBackend& backend) {
  for (const auto& m : backend.getModules())
    if (auto* module = dynamic_cast<T*>(m.get())) return module;
  return nullptr;
}
// [find-module]

// A bar chart of one count per channel.
void writeChart(const std::string& path, const std::vector<std::uint32_t>& counts) {
  const double width = 480, height = 240, left = 60, bottom = 30, top = 10;
  const double most = std::max<double>(1, *std::max_element(counts.begin(), counts.end()));
  const double slot = (width - left - 10) / static_cast<double>(counts.size());
  std::ofstream svg(path);
  svg << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width << "\" height=\"" << height
      << "\" font-family=\"sans-serif\" font-size=\"11\">\n";
  svg << "<line x1=\"" << left << "\" y1=\"" << height - bottom << "\" x2=\"" << width - 10
      << "\" y2=\"" << height - bottom << "\" stroke=\"black\"/>\n";
  svg << "<text x=\"4\" y=\"" << top + 10 << "\">" << static_cast<std::uint64_t>(most)
      << "</text>\n";
  for (std::size_t ch = 0; ch < counts.size(); ++ch) {
    const double h = (height - bottom - top) * counts[ch] / most;
    const double x = left + slot * static_cast<double>(ch) + slot * 0.15;
    svg << "<rect x=\"" << x << "\" y=\"" << height - bottom - h << "\" width=\"" << slot * 0.7
        << "\" height=\"" << h << "\" fill=\"#4a7ab5\"/>\n";
    svg << "<text x=\"" << x + slot * 0.35 << "\" y=\"" << height - bottom + 14
        << "\" text-anchor=\"middle\">" << ch << "</text>\n";
  }
  svg << "<text x=\"" << left + (width - left) / 2 << "\" y=\"" << height - 2
      << "\" text-anchor=\"middle\">channel (events in 100 ms)</text>\n</svg>\n";
  if (!svg) throw std::runtime_error("can't write " + path);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string chart = argc > 1 ? argv[1] : "channel_counts.svg";

  // [open]
  auto sim = tdcsim::install("current");  // the virtual instrument, while `sim` lives
  TDCBackend backend;
  auto [ec, serial] = backend.open("", std::chrono::milliseconds(1000));
  if (ec) {
    std::cerr << "can't open an instrument: " << ec.message() << "\n";
    return 1;
  }
  backend.loadModules(TDCBackend::MasterDefaultAddress);
  std::cout << "opened " << serial << " with " << backend.getModules().size() << " modules\n";
  // [open]

  // [threshold]
  auto* thresholds = findModule<ProgrammableThreshold>(backend);
  if (!thresholds) {
    std::cerr << serial << " has no programmable thresholds\n";
    return 1;
  }
  if (auto error = thresholds->setVoltage(std::vector<std::uint16_t>{1, 2, 3}, 0.25)) {
    std::cerr << "can't set the thresholds: " << error.message() << "\n";
    return 1;
  }
  auto [readError, volts] = thresholds->getVoltage(1);
  if (readError) {
    std::cerr << "can't read the threshold: " << readError.message() << "\n";
    return 1;
  }
  std::cout << "threshold of channel 1: " << volts << " V\n";
  // [threshold]

  // [count]
  auto* counter = findModule<TDCCounterModule>(backend);
  if (!counter) {
    std::cerr << serial << " has no counter module\n";
    return 1;
  }
  counter->setIntegrationTime(TDCCounterModule::seconds(0.1));
  // The counter pushes a block at the end of every integration: keep the first whole one.
  std::promise<std::vector<std::uint32_t>> block;
  bool first = true;
  counter->setCallback([&](std::mutex& mutex, TDCCounterModule::seconds& time,
                           const std::vector<std::uint32_t>& values) {
    std::lock_guard<std::mutex> lock(mutex);
    if (first && time == counter->getIntegrationTime()) {
      first = false;
      block.set_value(values);
    }
  });
  counter->setAutoPush(true);
  const std::vector<std::uint32_t> counts = block.get_future().get();
  counter->setAutoPush(false);
  counter->setCallback({});
  for (std::size_t ch = 0; ch < counts.size(); ++ch)
    std::cout << "  channel " << ch << ": " << counts[ch] << "\n";
  // [count]

  writeChart(chart, counts);
  std::cout << "chart written to " << chart << "\n";
  backend.close();
  return counts.empty() || counts[0] == 0 ? 1 : 0;
}
