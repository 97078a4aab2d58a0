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


// The y axis: whole decades dlo..dhi, a grid line and label every `step` decades from
// dlo, so both ends are labelled.
struct Axis {
  double dlo = -1, dhi = 1, step = 1;
  double y(double lg) const { return kBottom - (kBottom - kTop) * (lg - dlo) / (dhi - dlo); }
};

// Fitted to the positive finite values (the cutoff is not stretched to: it is marked at the
// edge when outside); to the cutoff alone when there are no such values; -1..1 without
// either. At least one decade, at most 12 labels.
Axis fit_axis(const std::vector<double>& w, double cutoff) {
  double lo = HUGE_VAL, hi = -HUGE_VAL;
  for (double v : w) {
    if (v > 0 && std::isfinite(v)) {
      lo = std::min(lo, std::log10(v));
      hi = std::max(hi, std::log10(v));
    }
  }
  if (lo > hi && cutoff > 0 && std::isfinite(cutoff)) lo = hi = std::log10(cutoff);
  if (lo > hi) { lo = -1; hi = 1; }
  Axis a;
  a.dlo = std::floor(lo);
  a.dhi = std::ceil(hi);
  if (a.dhi - a.dlo < 1) { a.dlo -= 1; a.dhi += 1; }
  a.step = std::max(1.0, std::ceil((a.dhi - a.dlo) / 12));
  a.dlo = a.dhi - a.step * std::ceil((a.dhi - a.dlo) / a.step);
  return a;
}

enum class Mark { value, below, zero, inf };

// Each value's marker and place: x = its 1-based index across the plot, y = log10(value);
// zeros on the bottom edge and infinities on the top one.
struct Point {
  double x, y;
  Mark mark;
};

std::vector<Point> place_points(const std::vector<double>& w, const Axis& axis, double cutoff) {
  const std::size_t k = w.size();
  std::vector<Point> points;
  for (std::size_t i = 1; i <= k; ++i) {
    const double v = w[i - 1];
    const double x = k <= 1 ? (kLeft + kRight) / 2
                            : kLeft + 20 + (kRight - kLeft - 40) * static_cast<double>(i - 1) /
                                               static_cast<double>(k - 1);
    if (v > 0 && std::isfinite(v))
      points.push_back({x, axis.y(std::log10(v)), v <= cutoff ? Mark::below : Mark::value});
    else if (v == 0)
      points.push_back({x, kBottom, Mark::zero});
    else
      points.push_back({x, kTop, Mark::inf});
  }
  return points;
}

std::string document_start(const PlotInfo& info) {
  const std::string title = "Singular values of " + info.source + " (" + std::to_string(info.m) +
                            " \u00d7 " + std::to_string(info.n) + ")";
  std::string s;
  s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  s += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(kWidth) + "\" height=\"" +
       num(kHeight) + "\" viewBox=\"0 0 " + num(kWidth) + " " + num(kHeight) +
       "\" font-family=\"sans-serif\" font-size=\"12\">\n";
  s += "<title>" + xml_escape(title) + "</title>\n";
  s += "<rect x=\"0\" y=\"0\" width=\"" + num(kWidth) + "\" height=\"" + num(kHeight) +
       "\" fill=\"white\"/>\n";
  s += "<text x=\"" + num(kWidth / 2) + "\" y=\"30\" text-anchor=\"middle\" font-size=\"16\">" +
       xml_escape(title) + "</text>\n";
  return s;
}

// On an axis of at most two decades, a lighter line at 2..9 times each power of ten, and
// labels "2eN" and "5eN" (class "minor"); nothing on a longer axis.
std::string minor_marks(const Axis& axis, bool labels) {
  std::string s;
  if (axis.dhi - axis.dlo > 2) return s;
  for (double d = axis.dlo; d < axis.dhi; d += 1) {
    for (int m = 2; m <= 9; ++m) {
      const double y = axis.y(d + std::log10(m));
      const std::string tail = std::to_string(m) + "e" + std::to_string(static_cast<long>(d));
      if (!labels)
        s += "<line x1=\"" + num(kLeft) + "\" y1=\"" + num(y) + "\" x2=\"" + num(kRight) + "\" y2=\"" +
             num(y) + "\" stroke=\"#f0f0f0\"/>\n";
      else if (m == 2 || m == 5)
        s += "<text class=\"minor\" x=\"" + num(kLeft - 8) + "\" y=\"" + num(y + 4) +
             "\" text-anchor=\"end\" fill=\"#555\">" + tail + "</text>\n";
    }
  }
  return s;
}

// The frame, the decade grid, the tick labels ("1eN", class "tick") and the axis titles.
std::string axes(const Axis& axis, const std::vector<Point>& points) {
  std::string s = "<g class=\"axes\" stroke=\"black\" fill=\"none\">\n";
  s += minor_marks(axis, false);
  s += "<rect x=\"" + num(kLeft) + "\" y=\"" + num(kTop) + "\" width=\"" + num(kRight - kLeft) +
       "\" height=\"" + num(kBottom - kTop) + "\"/>\n";
  for (double d = axis.dlo; d <= axis.dhi + 0.5; d += axis.step) {
    const double y = axis.y(d);
    s += "<line x1=\"" + num(kLeft) + "\" y1=\"" + num(y) + "\" x2=\"" + num(kRight) +
         "\" y2=\"" + num(y) + "\" stroke=\"#ddd\"/>\n";
  }
  s += "</g>\n<g class=\"labels\" fill=\"black\">\n";
  s += minor_marks(axis, true);
  for (double d = axis.dlo; d <= axis.dhi + 0.5; d += axis.step) {
    s += "<text class=\"tick\" x=\"" + num(kLeft - 8) + "\" y=\"" + num(axis.y(d) + 4) +
         "\" text-anchor=\"end\">1e" + std::to_string(static_cast<long>(d)) + "</text>\n";
  }
  const std::size_t k = points.size();
  const std::size_t xstep = std::max<std::size_t>(1, (k + 9) / 10);
  for (std::size_t i = 1; i <= k; i += xstep) {
    s += "<text x=\"" + num(points[i - 1].x) + "\" y=\"" + num(kBottom + 18) +
         "\" text-anchor=\"middle\">" + std::to_string(i) + "</text>\n";
  }
  s += "<text x=\"" + num((kLeft + kRight) / 2) + "\" y=\"" + num(kBottom + 40) +
       "\" text-anchor=\"middle\">index i</text>\n";
  s += "<text transform=\"translate(24 " + num((kTop + kBottom) / 2) +
       ") rotate(-90)\" text-anchor=\"middle\">singular value w_i (log scale)</text>\n";
  if (k == 0)
    s += "<text x=\"" + num((kLeft + kRight) / 2) + "\" y=\"" + num((kTop + kBottom) / 2) +
         "\" text-anchor=\"middle\">no singular values (empty matrix)</text>\n";
  return s + "</g>\n";
}

// The cutoff: a dashed line where it falls on the axis, else an arrow on the edge it lies
// beyond (class "below" or "above"), each with its label where it covers no point.
std::string cutoff_mark(const Axis& axis, const PlotInfo& info, const std::vector<Point>& points) {
  const double lg = std::log10(info.cutoff);
  const char* where = lg < axis.dlo ? "below" : lg > axis.dhi ? "above" : nullptr;
  std::vector<std::pair<double, double>> centres;
  for (const Point& p : points) centres.emplace_back(p.x, p.y);
  std::string s = "<g class=\"cutoff\">\n";
  if (where == nullptr) {
    const std::string label = "cutoff " + short_value(info.cutoff) + " = rcond " +
                              short_value(info.rcond) + " \u00d7 max w";
    const double y = axis.y(lg);
    // One character per code point: the label's only non-ASCII character is the sign.
    s += "<line x1=\"" + num(kLeft) + "\" y1=\"" + num(y) + "\" x2=\"" + num(kRight) + "\" y2=\"" +
         num(y) + "\" stroke=\"#c00\" stroke-dasharray=\"6 4\"/>\n";
    const LabelPlace at = label_place(y, label.size() - 1, centres);
    return s + "<text x=\"" + num(at.x) + "\" y=\"" + num(at.y) + "\" text-anchor=\"" +
           (at.end ? "end" : "start") + "\" fill=\"#c00\">" + label + "</text>\n</g>\n";
  }
  // Short, to stay clear of the points on the edge; the arrow takes the label's outer
  // three characters' room, pointing off the axis.
  const std::string label = "cutoff " + short_value(info.cutoff) + " " + where + " the axis";
  const bool below = where[0] == 'b';
  const LabelPlace at = label_place(below ? kBottom : kTop, label.size() + 3, centres);
  const double cx = at.end ? at.x - 6 : at.x + 6, tx = at.end ? at.x - 18 : at.x + 18;
  const double tip = below ? at.y + 2 : at.y - 11, base = below ? at.y - 9 : at.y;
  s += "<path class=\"" + std::string(where) + "\" d=\"M " + num(cx) + " " + num(tip) + " L " +
       num(cx - 5) + " " + num(base) + " L " + num(cx + 5) + " " + num(base) +
       " Z\" fill=\"#c00\"/>\n";
  return s + "<text x=\"" + num(tx) + "\" y=\"" + num(at.y) + "\" text-anchor=\"" +
         (at.end ? "end" : "start") + "\" fill=\"#c00\">" + label + "</text>\n</g>\n";
}

// One circle per value: filled blue; at or below the cutoff filled red (class "point
// below"); zeros and infinities hollow on the edges.
std::string point_marks(const std::vector<double>& w, const std::vector<Point>& points) {
  std::string s = "<g class=\"points\" fill=\"#1f5fb4\" stroke=\"#1f5fb4\">\n";
  for (std::size_t i = 1; i <= points.size(); ++i) {
    const Point& p = points[i - 1];
    const std::string tip = "<title>w_" + std::to_string(i) + " = " + format_double(w[i - 1]) + "</title>";
    const std::string at = "\" cx=\"" + num(p.x) + "\" cy=\"" + num(p.y);
    switch (p.mark) {
      case Mark::value: s += "<circle class=\"point" + at + "\" r=\"3.5\">"; break;
      case Mark::below: s += "<circle class=\"point below" + at + "\" r=\"3.5\" fill=\"#c00\" stroke=\"#c00\">"; break;
      case Mark::zero:
      case Mark::inf:
        s += "<circle class=\"point " + std::string(p.mark == Mark::zero ? "zero" : "inf") + at +
             "\" r=\"4.5\" fill=\"white\" stroke=\"#c00\" stroke-width=\"2\">";
        break;
    }
    s += tip + "</circle>\n";
  }
  return s + "</g>\n";
}

std::string legend(const std::vector<Point>& points) {
  const auto marked = [&](Mark m) {
    return static_cast<std::size_t>(
        std::count_if(points.begin(), points.end(), [m](const Point& p) { return p.mark == m; }));
  };
  const std::size_t k = points.size(), below = marked(Mark::below), zeros = marked(Mark::zero),
                    infinite = marked(Mark::inf);
  std::string text = std::to_string(k) + " singular value" + (k == 1 ? "" : "s");
  if (below) text += "; " + std::to_string(below) + " at or below the cutoff (counted as zero), drawn red";
  if (zeros) text += "; " + std::to_string(zeros) + " exactly zero, drawn hollow on the bottom edge";
  if (infinite) text += "; " + std::to_string(infinite) + " infinite, drawn hollow on the top edge";
  return "<text class=\"legend\" x=\"" + num(kLeft) + "\" y=\"" + num(kHeight - 14) + "\">" +
         xml_escape(text) + "</text>\n";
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
  const bool draw_cutoff = info.cutoff > 0 && std::isfinite(info.cutoff);
  const Axis axis = fit_axis(w, info.cutoff);
  const std::vector<Point> points = place_points(w, axis, draw_cutoff ? info.cutoff : 0.0);
  std::string s = document_start(info) + axes(axis, points);
  if (draw_cutoff) s += cutoff_mark(axis, info, points);
  return s + point_marks(w, points) + legend(points) + "</svg>\n";
}

}  // namespace svdkit::cli
