/*
 * Builds SVG plots as text. A Document collects element markup in body_ and keeps it there until
 * write() adds the header and closing tag, or, when built with a path, writes the header at once,
 * hands body_ to the file each time it reaches 64 KiB, and leaves the rest to finish(). Axis turns
 * values into pixels on a linear or log10 scale. axes() combines ticks(), Axis::map and the
 * element methods to draw a labelled frame.
 */
#include "svgplot.h"

#include <fmt/format.h>

#include <cmath>
#include <fstream>

#include "session.h"

namespace tdctool::svg {

std::string escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::vector<double> ticks(double from, double to, int count) {
  std::vector<double> out;
  // A range that is empty or reversed, or a count below 1, yields just {from}.
  if (!(to > from) || count < 1) return {from};
  const double raw = (to - from) / count;
  // The step is the smallest of 1, 2, 5 or 10 times the power of ten below raw that reaches it.
  // For 0 to 7 with count 5, raw is 1.4 and magnitude is 1, so step 2 gives the ticks 0, 2, 4 and
  // 6.
  const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
  double step = magnitude;
  for (double m : {1.0, 2.0, 5.0, 10.0}) {
    step = m * magnitude;
    if (step >= raw) break;
  }
  // The 1e-9 step margin keeps `to` when accumulated rounding pushes it just past the end.
  // Near-zero sums are snapped to 0 so a label never reads like 2.8e-17.
  for (double v = std::ceil(from / step) * step; v <= to + step * 1e-9; v += step)
    out.push_back(std::fabs(v) < step * 1e-9 ? 0.0 : v);
  return out;
}

double Axis::map(double value) const {
  double f;
  // f is the value's fraction of the span (0 at `from`, 1 at `to`), on log10 scale here, so all
  // three values must be positive.
  if (log) {
    f = (std::log10(value) - std::log10(from)) / (std::log10(to) - std::log10(from));
  } else {
    f = (value - from) / (to - from);
  }
  // pixel1 may be below pixel0. A y axis with pixel0 300 and pixel1 20 puts f 0.5 at 160.
  return pixel0 + f * (pixel1 - pixel0);
}

namespace {

std::string header(double width, double height) {
  return fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" "
      "viewBox=\"0 0 {0} {1}\" font-family=\"sans-serif\">\n"
      "<rect width=\"{0}\" height=\"{1}\" fill=\"white\"/>\n",
      width, height);
}

// What a streamed drawing holds before it writes.
constexpr std::size_t kStreamBuffer = std::size_t{1} << 16;

}  // namespace

Document::Document(double width, double height) : width_(width), height_(height) {}

Document::Document(double width, double height, const std::string& path)
    : width_(width), height_(height), path_(path) {
  file_ = std::make_unique<std::ofstream>(path);
  if (!*file_) throw ToolError(kFailure, fmt::format("can't write the plot to '{}'", path));
  *file_ << header(width_, height_);
}

Document::~Document() = default;

void Document::spill() {
  // Only a streamed drawing spills. An in-memory one keeps all markup until write().
  if (!file_ || body_.size() < kStreamBuffer) return;
  *file_ << body_;
  body_.clear();
}

void Document::beginPath() {
  body_ += "<path d=\"";
}

// Pieces may be spilled mid-attribute: the file receives them in order, and the element closes
// only with endPath().
void Document::pathData(std::string_view d) {
  body_ += d;
  spill();
}

void Document::endPath(const std::string& stroke, const std::string& fill) {
  body_ += fmt::format("\" fill=\"{}\" stroke=\"{}\"/>\n", fill, stroke);
  spill();
}

void Document::text(double x, double y, const std::string& text, const char* anchor, int size,
                    const std::string& attributes) {
  body_ += fmt::format(
      "<text x=\"{:.1f}\" y=\"{:.1f}\" text-anchor=\"{}\" font-size=\"{}\"{}{}>{}</text>\n", x, y,
      anchor, size, attributes.empty() ? "" : " ", attributes, escape(text));
  spill();
}

void Document::line(double x1, double y1, double x2, double y2, const std::string& stroke,
                    double width, const std::string& attributes) {
  body_ += fmt::format(
      "<line x1=\"{:.1f}\" y1=\"{:.1f}\" x2=\"{:.1f}\" y2=\"{:.1f}\" stroke=\"{}\" "
      "stroke-width=\"{}\"{}{}/>\n",
      x1, y1, x2, y2, stroke, width, attributes.empty() ? "" : " ", attributes);
  spill();
}

void Document::rect(double x, double y, double w, double h, const std::string& fill) {
  body_ += fmt::format(
      "<rect x=\"{:.1f}\" y=\"{:.1f}\" width=\"{:.1f}\" height=\"{:.1f}\" fill=\"{}\"/>\n", x, y, w,
      h, fill);
  spill();
}

void Document::circle(double cx, double cy, double r, const std::string& fill) {
  body_ +=
      fmt::format("<circle cx=\"{:.1f}\" cy=\"{:.1f}\" r=\"{}\" fill=\"{}\"/>\n", cx, cy, r, fill);
  spill();
}

void Document::path(const std::string& d, const std::string& stroke, const std::string& fill) {
  body_ += fmt::format("<path d=\"{}\" fill=\"{}\" stroke=\"{}\"/>\n", d, fill, stroke);
  spill();
}

void Document::axes(const Axis& x, const Axis& y, const std::string& xLabel,
                    const std::string& yLabel, double xScale) {
  // One L-shaped stroke: from the top of the y span down to the corner, then along to the x end.
  path(fmt::format("M{0:.1f},{1:.1f} L{0:.1f},{2:.1f} L{3:.1f},{2:.1f}", x.pixel0, y.pixel1,
                   y.pixel0, x.pixel1),
       "black");
  for (double v : ticks(x.from, x.to, 5)) {
    const double px = x.map(v);
    line(px, y.pixel0, px, y.pixel0 + 4, "black");
    text(px, y.pixel0 + 16, fmt::format("{:.4g}", v / xScale), "middle", 11);
  }
  if (y.log) {
    // Log y axes get one tick at each whole power of ten inside the range.
    for (double e = std::ceil(std::log10(y.from)); e <= std::log10(y.to) + 1e-9; ++e) {
      const double py = y.map(std::pow(10.0, e));
      line(x.pixel0 - 4, py, x.pixel0, py, "black");
      text(x.pixel0 - 6, py + 4, fmt::format("1e{}", static_cast<int>(e)), "end", 11);
    }
  } else {
    for (double v : ticks(y.from, y.to, 4)) {
      const double py = y.map(v);
      line(x.pixel0 - 4, py, x.pixel0, py, "black");
      text(x.pixel0 - 6, py + 4, fmt::format("{:.4g}", v), "end", 11);
    }
  }
  text((x.pixel0 + x.pixel1) / 2, y.pixel0 + 32, xLabel, "middle", 12);
  const double my = (y.pixel0 + y.pixel1) / 2;
  const double lx = x.pixel0 - 46;
  // The y label is rotated about its own anchor point, so it reads upward beside the tick labels.
  text(lx, my, yLabel, "middle", 12,
       fmt::format("transform=\"rotate(-90 {:.1f} {:.1f})\"", lx, my));
}

// Builds the whole file from body_ in one go. A failure of any step shows in the stream state
// after close().
void Document::write(const std::string& path) const {
  std::ofstream out(path);
  out << header(width_, height_);
  out << body_ << "</svg>\n";
  out.close();
  if (!out) throw ToolError(kFailure, fmt::format("can't write the plot to '{}'", path));
}

// For a drawing made with a path: writes what the last spill left in body_, then closes the file
// so that write errors surface here.
void Document::finish() {
  *file_ << body_ << "</svg>\n";
  body_.clear();
  file_->close();
  if (!*file_) throw ToolError(kFailure, fmt::format("can't write the plot to '{}'", path_));
}

}  // namespace tdctool::svg
