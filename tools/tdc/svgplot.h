// Small SVG drawings for the tool's --plot options: a document of fixed size, plot panels with
// linear or logarithmic axes, ticks and labels.
#pragma once

#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tdctool::svg {

// Text with the characters XML reserves replaced.
std::string escape(const std::string& text);

// Round tick values covering [from, to]: about `count` of them at steps of 1, 2 or 5 x 10^n.
std::vector<double> ticks(double from, double to, int count);

// A value axis mapped onto a pixel span; logarithmic axes take values > 0.
struct Axis {
  double from = 0, to = 1;        // values
  double pixel0 = 0, pixel1 = 1;  // where `from` and `to` land
  bool log = false;
  double map(double value) const;
};

class Document {
 public:
  // A drawing kept in memory until write().
  Document(double width, double height);
  // A drawing written to `path` as it is made, for drawings of millions of elements; finish()
  // completes the file. ToolError (kFailure) when the file can't be written.
  Document(double width, double height, const std::string& path);
  ~Document();

  void text(double x, double y, const std::string& text, const char* anchor = "start",
            int size = 12, const std::string& attributes = "");
  void line(double x1, double y1, double x2, double y2, const std::string& stroke, double width = 1,
            const std::string& attributes = "");
  void rect(double x, double y, double w, double h, const std::string& fill);
  void circle(double cx, double cy, double r, const std::string& fill);
  void path(const std::string& d, const std::string& stroke, const std::string& fill = "none");
  // A path given in pieces: beginPath(), pathData() as often as needed, endPath().
  void beginPath();
  void pathData(std::string_view d);
  void endPath(const std::string& stroke, const std::string& fill = "none");

  // A frame with ticks and labels; x and y map values into it. `xScale` divides the x tick
  // labels (e.g. 1e-3 to label in milli-units).
  void axes(const Axis& x, const Axis& y, const std::string& xLabel, const std::string& yLabel,
            double xScale = 1.0);

  // Writes the file; ToolError (kFailure) when it can't.
  void write(const std::string& path) const;
  // Completes a drawing made with a path; ToolError (kFailure) when it can't be written.
  void finish();

 private:
  // A drawing made with a path writes what it holds once it holds enough.
  void spill();

  std::string body_;
  double width_, height_;
  std::string path_;
  std::unique_ptr<std::ofstream> file_;
};

}  // namespace tdctool::svg
