// Opens the virtual instrument from code, counts events on every channel for 100 ms and prints
// them. The same program drives the hardware once the virtual instrument is left out.
#include <chrono>
#include <future>
#include <iostream>

#include "modules/tdccountermodule.h"
#include "provider.h"
#include "tdcbackend.h"

int main() {
  auto sim = tdcsim::install("current");  // the virtual instrument, until the process ends
  TDCBackend backend;
  auto [ec, serial] = backend.open("", std::chrono::milliseconds(1000));  // first instrument
  if (ec) {
    std::cerr << "can't open an instrument: " << ec.message() << "\n";
    return 1;
  }
  backend.loadModules(TDCBackend::MasterDefaultAddress);

  TDCCounterModule* counter = nullptr;
  for (const auto& m : backend.getModules())
    if (!counter) counter = dynamic_cast<TDCCounterModule*>(m.get());
  if (!counter) {
    std::cerr << serial << " has no counter module\n";
    return 1;
  }
  counter->setIntegrationTime(TDCCounterModule::seconds(0.1));

  // The counter pushes a block at the end of every integration; keep the first complete one.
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

  std::cout << serial << ": events in " << counter->getIntegrationTime().count() << " s\n";
  for (std::size_t ch = 0; ch < counts.size(); ++ch)
    std::cout << "  channel " << ch << ": " << counts[ch] << "\n";
  return 0;
}
