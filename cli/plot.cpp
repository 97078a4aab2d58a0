/*
 * Turns a list of singular values into one SVG string, built by appending in paint order, so later
 * elements cover earlier ones. A first pass over the values fixes the decade range; two lambdas
 * then map an index and a base-10 logarithm to canvas coordinates, and the grid, labels, cutoff
 * line and markers share them. The cutoff's label is placed by testing candidate boxes against the
 * marker positions, which are therefore computed before the markers are drawn. Nothing is kept
 * between calls.
 */
#include "plot.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>
#include <vector>

#include "format.hpp"

namespace svdkit::cli {
namespace {

// Plot area inside a 720 x 460 canvas.
constexpr double kWidth = 720, kHeight = 460;
// SVG's y grows downward, so kTop is the smaller number. The left margin holds the decade labels
// and the rotated axis title; the 80 units below kBottom hold the index labels, the axis name and
// the legend.
constexpr double kLeft = 90, kRight = 690, kTop = 60, kBottom = 380;

// Coordinates use to_chars because its decimal point does not depend on the locale; a comma would
// break the SVG attributes. The buffer fits even the largest double in fixed notation, which has
// 309 digits before the point.
std::string num(double v) {
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
  return std::string(buf, r.ptr);
}

std::string short_value(double v) {
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 4);
  return std::string(buf, r.ptr);
}

// The cutoff label's place: one of the four ends of the cutoff line (left or right, above
// or below it), the first where the label covers no point, else the one that covers
// fewest. Text is at most kCharWidth wide per character at the 12-pixel font size.
constexpr double kCharWidth = 7.0, kPointRadius = 4.5;

struct LabelPlace {
  double x, y;  // anchor of the text's baseline
  bool end;     // text-anchor end (x is the right edge) or start
};

// Chooses the baseline anchor for a label of `chars` characters beside a horizontal line at
// line_y; `points` holds marker centres in canvas coordinates.
LabelPlace label_place(double line_y, std::size_t chars,
                       const std::vector<std::pair<double, double>>& points) {
  const double width = kCharWidth * static_cast<double>(chars);
  const LabelPlace candidates[] = {
      {kRight - 4, line_y - 5, true},
      {kRight - 4, line_y + 15, true},
      {kLeft + 4, line_y - 5, false},
      {kLeft + 4, line_y + 15, false},
  };
  LabelPlace best = candidates[0];
  // The largest size_t, so the first candidate that fits the frame is taken whatever it covers.
  std::size_t best_covered = static_cast<std::size_t>(-1);
  for (const LabelPlace& c : candidates) {
    // Box of the text: 12 pixels above the baseline to 3 below.
    const double x0 = c.end ? c.x - width : c.x, x1 = c.end ? c.x : c.x + width;
    const double y0 = c.y - 12, y1 = c.y + 3;
    // Rejects boxes that leave the frame vertically. With line_y = 60, the place above has its
    // baseline at 55 and its box top at 43, so only the places below (63 to 78) remain.
    if (y0 < kTop || y1 > kBottom) continue;
    std::size_t covered = 0;
    for (const auto& [px, py] : points)
      covered += px + kPointRadius > x0 && px - kPointRadius < x1 && py + kPointRadius > y0 &&
                 py - kPointRadius < y1;
    // The strict comparison keeps the earlier candidate on a tie, so the right end and the place
    // above the line are preferred.
    if (covered < best_covered) {
      best = c;
      best_covered = covered;
    }
    if (covered == 0) break;
  }
  return best;
}

}  // namespace

std::string xml_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      // The cast to unsigned matters where char is signed: UTF-8 bytes from 0x80 up would
      // otherwise be negative, compare below 0x20 and become '?'. Line breaks do become '?'.
      default:
        // Control characters are not allowed in XML 1.0 text.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t') out += '?';
        else out += c;
    }
  }
  return out;
}

std::string spectrum_svg(const std::vector<double>& w, const PlotInfo& info) {
  // Decade range covering the positive finite values and a positive cutoff.
  double lo = HUGE_VAL, hi = -HUGE_VAL;
  std::size_t zeros = 0, infinite = 0;
  for (double v : w) {
    // Zero and infinity must stay out of the range, since their logarithms are infinite and would
    // leave no usable scale.
    if (v > 0 && std::isfinite(v)) {
      lo = std::min(lo, std::log10(v));
      hi = std::max(hi, std::log10(v));
    } else if (v == 0) {
      ++zeros;
    } else {
      ++infinite;
    }
  }
  const bool draw_cutoff = info.cutoff > 0 && std::isfinite(info.cutoff);
  if (draw_cutoff) {
    lo = std::min(lo, std::log10(info.cutoff));
    hi = std::max(hi, std::log10(info.cutoff));
  }
  // With no positive finite value and no cutoff, lo and hi still hold their starting values; the
  // axis then runs from 1e-1 to 1e1.
  if (lo > hi) { lo = -1; hi = 1; }
  double dlo = std::floor(lo), dhi = std::ceil(hi);
  // When everything lies on one exact power of ten, floor and ceil agree. Widening by a decade
  // each side keeps y_of from dividing by zero and centres the point: a lone 1 gives -1 to 1.
  if (dhi - dlo < 1) { dlo -= 1; dhi += 1; }
  const double decades = dhi - dlo;
  // Whole decades per grid line, so labels are integer exponents and stay few: 30 decades give
  // ceil(2.5) = 3.
  const double step = std::max(1.0, std::ceil(decades / 12));

  const std::size_t k = w.size();
  // Points are inset 20 units from both sides of the frame: five values land at 110, 250, 390, 530
  // and 670. A single value is centred, which also avoids dividing by k - 1 = 0.
  auto x_of = [&](std::size_t i) {  // i is 1-based
    if (k <= 1) return (kLeft + kRight) / 2;
    return kLeft + 20 + (kRight - kLeft - 40) * static_cast<double>(i - 1) / static_cast<double>(k - 1);
  };
  // Maps dlo to kBottom and dhi to kTop. For decades -2 to 2, a value of 10 gives 380 - 320 * 3 /
  // 4 = 140.
  auto y_of = [&](double lg) { return kBottom - (kBottom - kTop) * (lg - dlo) / decades; };

  std::string s;
  s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  s += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(kWidth) + "\" height=\"" +
       num(kHeight) + "\" viewBox=\"0 0 " + num(kWidth) + " " + num(kHeight) +
       "\" font-family=\"sans-serif\" font-size=\"12\">\n";
  const std::string title = "Singular values of " + info.source + " (" + std::to_string(info.m) +
                            " \u00d7 " + std::to_string(info.n) + ")";
  s += "<title>" + xml_escape(title) + "</title>\n";
  s += "<rect x=\"0\" y=\"0\" width=\"" + num(kWidth) + "\" height=\"" + num(kHeight) +
       "\" fill=\"white\"/>\n";
  s += "<text x=\"" + num(kWidth / 2) + "\" y=\"30\" text-anchor=\"middle\" font-size=\"16\">" +
       xml_escape(title) + "</text>\n";

  // Axes, decade grid and labels.
  s += "<g class=\"axes\" stroke=\"black\" fill=\"none\">\n";
  s += "<rect x=\"" + num(kLeft) + "\" y=\"" + num(kTop) + "\" width=\"" + num(kRight - kLeft) +
       "\" height=\"" + num(kBottom - kTop) + "\"/>\n";
  for (double d = dlo; d <= dhi + 0.5; d += step) {
    const double y = y_of(d);
    s += "<line x1=\"" + num(kLeft) + "\" y1=\"" + num(y) + "\" x2=\"" + num(kRight) +
         "\" y2=\"" + num(y) + "\" stroke=\"#ddd\"/>\n";
  }
  s += "</g>\n<g class=\"labels\" fill=\"black\">\n";
  // Must step exactly as the grid loop does, so that each label meets its line; the 4 added to y
  // lowers the baseline to centre the text on it.
  for (double d = dlo; d <= dhi + 0.5; d += step) {
    s += "<text x=\"" + num(kLeft - 8) + "\" y=\"" + num(y_of(d) + 4) +
         "\" text-anchor=\"end\">1e" + std::to_string(static_cast<long>(d)) + "</text>\n";
  }
  // k / 10 rounded up, giving at most ten index labels: 25 values are labelled 1, 4, 7 and so on
  // to 25.
  const std::size_t xstep = std::max<std::size_t>(1, (k + 9) / 10);
  for (std::size_t i = 1; i <= k; i += xstep) {
    s += "<text x=\"" + num(x_of(i)) + "\" y=\"" + num(kBottom + 18) +
         "\" text-anchor=\"middle\">" + std::to_string(i) + "</text>\n";
  }
  s += "<text x=\"" + num((kLeft + kRight) / 2) + "\" y=\"" + num(kBottom + 40) +
       "\" text-anchor=\"middle\">index i</text>\n";
  s += "<text transform=\"translate(24 " + num((kTop + kBottom) / 2) +
       ") rotate(-90)\" text-anchor=\"middle\">singular value w_i (log scale)</text>\n";
  if (k == 0)
    s += "<text x=\"" + num((kLeft + kRight) / 2) + "\" y=\"" + num((kTop + kBottom) / 2) +
         "\" text-anchor=\"middle\">no singular values (empty matrix)</text>\n";
  s += "</g>\n";

  if (draw_cutoff) {
    const double y = y_of(std::log10(info.cutoff));
    s += "<g class=\"cutoff\">\n<line x1=\"" + num(kLeft) + "\" y1=\"" + num(y) + "\" x2=\"" +
         num(kRight) + "\" y2=\"" + num(y) +
         "\" stroke=\"#c00\" stroke-dasharray=\"6 4\"/>\n";
    const std::string label = "cutoff " + short_value(info.cutoff) + " = rcond " +
                              short_value(info.rcond) + " \u00d7 max w";
    // These centres must match the circles drawn below, including zeros on the bottom edge and
    // infinities on the top, or the label could cover a marker.
    std::vector<std::pair<double, double>> points;
    for (std::size_t i = 1; i <= k; ++i) {
      const double v = w[i - 1];
      const bool placed = v > 0 && std::isfinite(v);
      points.emplace_back(x_of(i), placed ? y_of(std::log10(v)) : (v == 0 ? kBottom : kTop));
    }
    // One character per code point: the label's only non-ASCII character is the sign.
    const LabelPlace at = label_place(y, label.size() - 1, points);
    s += "<text x=\"" + num(at.x) + "\" y=\"" + num(at.y) + "\" text-anchor=\"" +
         (at.end ? "end" : "start") + "\" fill=\"#c00\">" + label + "</text>\n</g>\n";
  }

  // Drawn after the cutoff so that markers stay visible on top of its line; the white fill of the
  // hollow ones hides the dashes behind them.
  s += "<g class=\"points\" fill=\"#1f5fb4\" stroke=\"#1f5fb4\">\n";
  for (std::size_t i = 1; i <= k; ++i) {
    const double v = w[i - 1];
    const std::string tip = "<title>w_" + std::to_string(i) + " = " + format_double(v) + "</title>";
    if (v > 0 && std::isfinite(v)) {
      s += "<circle class=\"point\" cx=\"" + num(x_of(i)) + "\" cy=\"" + num(y_of(std::log10(v))) +
           "\" r=\"3.5\">" + tip + "</circle>\n";
    } else {
      const bool zero = v == 0;
      s += "<circle class=\"point " + std::string(zero ? "zero" : "inf") + "\" cx=\"" +
           num(x_of(i)) + "\" cy=\"" + num(zero ? kBottom : kTop) +
           "\" r=\"4.5\" fill=\"white\" stroke=\"#c00\" stroke-width=\"2\">" + tip +
           "</circle>\n";
    }
  }
  s += "</g>\n";

  // Legend.
  std::string legend = std::to_string(k) + " singular value" + (k == 1 ? "" : "s");
  if (zeros) legend += "; " + std::to_string(zeros) + " exactly zero, drawn hollow on the bottom edge";
  if (infinite) legend += "; " + std::to_string(infinite) + " infinite, drawn hollow on the top edge";
  s += "<text class=\"legend\" x=\"" + num(kLeft) + "\" y=\"" + num(kHeight - 14) + "\">" +
       xml_escape(legend) + "</text>\n";
  s += "</svg>\n";
  return s;
}

}  // namespace svdkit::cli
