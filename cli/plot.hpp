// The singular-value spectrum as a standalone SVG document.
//
// One <circle class="point"> per singular value, in the order given, at x = its 1-based
// index and y = log10(value) on a decade scale fitted to the positive values, with every
// labelled tick ("1eN", class "tick") including both ends; an axis of at most two decades
// also labels 2eN and 5eN (class "minor"). Values that are exactly zero
// cannot be placed on a log scale: they are drawn at the bottom edge as hollow markers
// (class "point zero") and named in the legend; infinite values likewise at the top edge
// (class "point inf"). The cutoff at or below which values count as zero is a dashed
// horizontal line where it falls on the scale, or an arrow on the edge it lies beyond
// (class "below" or "above") with its value; values at or below it are drawn red (class
// "point below"). Axis labels and a title are included.
#pragma once

#include <string>
#include <vector>

namespace svdkit::cli {

struct PlotInfo {
  std::string source;   // input name, shown in the title
  std::size_t m = 0, n = 0;
  double cutoff = 0.0;  // values <= cutoff count as zero; 0 for none
  double rcond = 0.0;   // the relative cutoff, shown in the legend
};

std::string spectrum_svg(const std::vector<double>& w, const PlotInfo& info);

// Escapes &, <, >, " and ' for XML text and attribute values.
std::string xml_escape(const std::string& s);

}  // namespace svdkit::cli
