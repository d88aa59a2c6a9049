/*
 * Streams an image to version 3 hardware 256 bytes at a time. write first sends a blank 0xFF page
 * with the final flag set, which starts a new image, then sends each page of the stream through
 * writePage. Before the last page, which is padded with 0xFF, it raises the final flag through
 * setFinal. progress reads the atomic page count, so another thread can poll it while write runs.
 */
#include "modules/bitstreamupdater/bitstreamupdatermodule_v3.h"

#include <thread>

#include "vizerologger.h"

BitstreamUpdaterModule_v3::BitstreamUpdaterModule_v3(hwlink& link, unsigned int index,
                                                     TDCBackend& backend,
                                                     TDCSoftwareModule* const parent,
                                                     std::shared_ptr<const Node> node)
    : BitstreamUpdaterModule(link, index, backend, parent, std::move(node), Version{3, 0, 0}) {}

std::uint64_t BitstreamUpdaterModule_v3::progress() {
  // Widened to 64 bits before the multiply. The opening blank page is not counted.
  return std::uint64_t{pagesWritten.load()} * pageSize;
}

bool BitstreamUpdaterModule_v3::write(std::istream& in, fileFormat format) {
  parseAndSeek(in, format);
  pagesWritten = 0;
  std::vector<std::uint8_t> page(pageSize, 0xFF);
  bool failed = false;

  // A blank page with the final flag set: the firmware starts a new image.
  failed |= setFinal(true);
  // Failures are ORed together and the sequence goes on, so the final flag is still cleared after
  // a failed write.
  failed |= writePage(page);
  std::this_thread::sleep_for(timing.finalFlag);
  failed |= setFinal(false);

  while (in.good()) {
    in.read(reinterpret_cast<char*>(page.data()), pageSize);
    const auto got = static_cast<std::size_t>(in.gcount());
    // A stream that ends exactly on a page boundary also ends here: the read at end of file
    // returns 0 bytes, so a page of all 0xFF is written as the final page. A 300-byte image gives
    // a page of 256 bytes and then one of 44 bytes plus 212 of padding, so pagesWritten is 2. A
    // 512-byte image gives 3.
    if (got < pageSize) {
      std::fill(page.begin() + static_cast<std::ptrdiff_t>(got), page.end(), 0xFF);
      std::this_thread::sleep_for(timing.finalFlag);
      failed |= setFinal(true);
    }
    failed |= writePage(page);
    ++pagesWritten;
  }
  std::this_thread::sleep_for(timing.finalFlag);
  failed |= setFinal(false);

  if (in.bad() || !in.eof()) {
    VZ_LOG_ERROR("Input file stream went bad before eof");
    return true;
  }
  if (failed) VZ_LOG_ERROR("The image was not written completely: a page or flag write failed");
  return failed;
}

bool BitstreamUpdaterModule_v3::writePage(const std::vector<std::uint8_t>& page) {
  auto words = std::make_shared<std::vector<unsigned int>>(pageSize / 4);
  for (std::size_t w = 0; w < words->size(); ++w) {
    (*words)[w] = std::uint32_t{page[4 * w]} | std::uint32_t{page[4 * w + 1]} << 8 |
                  std::uint32_t{page[4 * w + 2]} << 16 | std::uint32_t{page[4 * w + 3]} << 24;
  }
  std::shared_ptr<const std::vector<unsigned int>> data = std::move(words);
  // Only a slave error is retried, up to SLVERR_ATTEMPTS times with timing.slaveError between
  // tries. Any other error fails at once.
  for (unsigned int attempt = 0; attempt < SLVERR_ATTEMPTS; ++attempt) {
    const std::error_code ec =
        link.write(address + V3_PAGE_WINDOW, data, xfer_common::BurstType::INCR, {}).get();
    if (!ec) {
      std::this_thread::sleep_for(timing.page);
      return false;
    }
    if (ec != make_error_code(xfer_error::slverr)) {
      VZ_LOG_ERROR("Writing page returned {:s}", ec.message());
      return true;
    }
    std::this_thread::sleep_for(timing.slaveError);
  }
  VZ_LOG_ERROR("While writing pages I've received {:d} SLVERRs. Giveup.", SLVERR_ATTEMPTS);
  return true;
}

bool BitstreamUpdaterModule_v3::setFinal(bool flag) {
  auto data = std::make_shared<const std::vector<unsigned int>>(1, flag ? 1u : 0u);
  const std::error_code ec =
      link.write(address + V3_FINAL_REG, data, xfer_common::BurstType::INCR, {}).get();
  if (!ec) return false;
  VZ_LOG_ERROR("Writing finalPage register returned {:s}", ec.message());
  return true;
}
