// A program built against the installed library: find_package(tdc) and link tdc::tdc (and
// tdc::hwlink_remote for instruments on other computers, tdc::formats for recordings in other
// formats).
#include <tdcbackend.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "formats/photonhdf5.h"
#include "remote/remote.h"
#include "timetag.h"

int main() {
  TDCBackend backend;
  std::cout << TDCBackend::buildInfo() << "\n"
            << backend.getDevices().size() << " instrument(s) attached\n";
  // Without a server at the endpoint, listing comes back empty and says why.
  hwlink_remote::RemoteProvider remote(
      {.endpoint = "tcp://127.0.0.1:1", .requestTimeout = std::chrono::milliseconds(200)});
  const auto devices = remote.devices();
  std::cout << devices.size() << " remote instrument(s) at tcp://127.0.0.1:1 ("
            << (remote.lastError() ? remote.lastError().message() : "no error") << ")\n";

  // A few tags written as Photon-HDF5 and read back.
  const std::vector<tdc::TimeTag> tags = {{0, tdc::TimeTag::RISING, 1000},
                                          {1, tdc::TimeTag::RISING, 1250},
                                          {2, tdc::TimeTag::FALLING, 1600}};
  const std::string path =
      (std::filesystem::temp_directory_path() / "tdc_find_package_example.h5").string();
  tdcformats::PhotonHdf5Info info;
  info.header.headerWords = 10;
  info.header.tdcPeriodFs = 4000000;  // 250 MHz
  info.header.fineBits = 10;
  info.header.channelCount = 4;
  info.description = "find_package example";
  {
    tdcformats::PhotonHdf5Writer writer(path, info);
    writer.write(tags);
    writer.close(0);
  }
  tdcformats::PhotonHdf5Reader reader(path);
  std::vector<tdc::TimeTag> back;
  reader.read(0, static_cast<std::size_t>(reader.count()), back);
  std::remove(path.c_str());
  if (back != tags) {
    std::cerr << "the Photon-HDF5 file gave back " << back.size() << " tags, not the "
              << tags.size() << " written\n";
    return 1;
  }
  std::cout << back.size() << " tags written to Photon-HDF5 and read back\n";
  return 0;
}
