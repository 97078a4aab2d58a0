// Matrix Market, array and coordinate formats: the banner, the size line, then the values
// (column by column) or the entries (row column [value]). Symmetric and skew-symmetric
// matrices list one triangle; the other is filled from it.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "input.hpp"
#include "parse_support.hpp"

namespace svdkit::cli {
namespace {

enum class Symmetry { general, symmetric, skew };

// Complete before the size line is read, because coordinate decides how many integers that line
// holds and sym decides whether the matrix must be square.
struct Banner {
  bool coordinate = false;
  bool integer = false;
  bool pattern = false;
  Symmetry sym = Symmetry::general;
  std::string symmetry_word;  // as written, for messages
};

class Reader {
 public:
  Reader(const Bytes& in, const Limits& limits, bool sparse = false)
      : source_(in.source), limits_(limits), lines_{in.bytes}, sparse_(sparse) {}

  // The order is fixed: banner() sets the flags that size_line() tests, and size_line() allocates
  // the zeroed result that put() writes into.
  Array read() {
    banner();
    size_line();
    return b_.coordinate ? coordinate() : array();
  }

  // A coordinate file as CSR, without the dense array; nullopt for the array format.
  std::optional<SparseMatrix> read_sparse() {
    banner();
    if (!b_.coordinate) return std::nullopt;
    size_line();
    coordinate();
    return to_csr();
  }

 private:
  // Lines and columns count from 1; column line_.size() + 1 points just past the last character,
  // where something is missing.
  [[noreturn]] void fail(std::size_t line, std::size_t col, const std::string& what) const {
    fail_at(source_, line, col, what);
  }

  void banner() {
    if (!lines_.next(line_)) fail(1, 1, "empty input, expected a Matrix Market banner");
    const auto w = split_blank(line_);
    if (w.empty() || !iequals(w[0].text, "%%MatrixMarket"))
      fail(1, 1, "expected the banner %%MatrixMarket");
    if (w.size() != 5)
      fail(1, line_.size() + 1,
           "expected 4 words after %%MatrixMarket: matrix <array|coordinate> "
           "<real|integer|pattern> <general|symmetric|skew-symmetric>");
    if (!iequals(w[1].text, "matrix"))
      fail(1, w[1].col, "unsupported object " + quote(w[1].text) + ", expected 'matrix'");
    b_.coordinate = iequals(w[2].text, "coordinate");
    if (!b_.coordinate && !iequals(w[2].text, "array"))
      fail(1, w[2].col,
           "unsupported format " + quote(w[2].text) + ", expected array or coordinate");
    b_.integer = iequals(w[3].text, "integer");
    b_.pattern = iequals(w[3].text, "pattern");
    if (!b_.integer && !b_.pattern && !iequals(w[3].text, "real"))
      fail(1, w[3].col,
           "unsupported field " + quote(w[3].text) +
               ", expected real or integer (or pattern with coordinate)");
    // A pattern file lists positions without values, so an array, which is values alone, would
    // have nothing to read.
    if (b_.pattern && !b_.coordinate)
      fail(1, w[3].col, "field 'pattern' requires the coordinate format");
    if (iequals(w[4].text, "general")) b_.sym = Symmetry::general;
    else if (iequals(w[4].text, "symmetric")) b_.sym = Symmetry::symmetric;
    else if (iequals(w[4].text, "skew-symmetric")) b_.sym = Symmetry::skew;
    else
      fail(1, w[4].col,
           "unsupported symmetry " + quote(w[4].text) +
               ", expected general, symmetric or skew-symmetric");
    // Copied into a string, since line_ moves on to the size line while later messages still need
    // the word.
    b_.symmetry_word = std::string(w[4].text);
  }

  // True for a line that holds data: not blank and not a '%' comment.
  static bool data_line(std::string_view line) {
    // The length test comes first so that a blank line is not indexed past its end. A line that
    // passes has at least one token, which lets coordinate() use toks[0] unchecked.
    const std::size_t f = first_nonblank(line);
    return f < line.size() && line[f] != '%';
  }

  // The first data line after the banner: rows columns [entries].
  void size_line() {
    while (true) {
      if (!lines_.next(line_))
        fail(lines_.number + 1, 1,
             "missing size line (expected 'rows columns'" +
                 std::string(b_.coordinate ? " entries)" : ")"));
      if (data_line(line_)) break;
    }
    const auto size = split_blank(line_);
    size_line_ = lines_.number;
    const std::size_t want = b_.coordinate ? 3 : 2;
    if (size.size() != want)
      fail(size_line_, size.size() > want ? size[want].col : line_.size() + 1,
           std::string("size line must have ") + (b_.coordinate ? "3" : "2") +
               " integers: rows columns" + (b_.coordinate ? " entries" : ""));
    for (std::size_t k = 0; k < want; ++k) {
      const std::string_view t = size[k].text;
      auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), dims_[k]);
      if (ec != std::errc() || ptr != t.data() + t.size())
        fail(size_line_, size[k].col,
             "expected a non-negative integer in the size line, found " + quote(t));
    }
    m_ = dims_[0];
    n_ = dims_[1];
    if (b_.sym != Symmetry::general && m_ != n_)
      fail(size_line_, size[0].col,
           "a " + b_.symmetry_word + " matrix must be square, the size line says " +
               std::to_string(m_) + " x " + std::to_string(n_));
    if (sparse_) {
      // Only the entries are stored: each dimension must fit the library's int, and the
      // entries (three values each, twice for a symmetric file) the memory limit.
      std::uint64_t ignored = 0;
      if (auto why = size_problem({m_}, limits_, ignored)) fail(size_line_, size[0].col, *why);
      if (auto why = size_problem({n_}, limits_, ignored)) fail(size_line_, size[1].col, *why);
      if (auto why = size_problem({dims_[2], b_.sym == Symmetry::general ? 3u : 6u}, limits_, ignored))
        fail(size_line_, size[2].col, *why);
      count_ = m_ * n_;  // no overflow: both below 2^31
      entries_col_ = size[2].col;
      sizes_ = std::to_string(m_) + " x " + std::to_string(n_);
      return;
    }
    if (auto why = size_problem({m_, n_}, limits_, count_)) fail(size_line_, size[0].col, *why);
    entries_col_ = b_.coordinate ? size[2].col : 0;
    sizes_ = std::to_string(m_) + " x " + std::to_string(n_);

    out_.shape = {static_cast<std::size_t>(m_), static_cast<std::size_t>(n_)};
    std::vector<double> zeros(static_cast<std::size_t>(count_), 0.0);  // entries not listed are 0
    out_.data = std::move(zeros);
    a_ = out_.data.mutable_data();
  }

  double value(const Token& t) const {
    if (b_.integer) {
      std::string_view s = t.text;
      // from_chars does not accept a leading '+', so it is dropped first: +7 is read as 7.
      if (!s.empty() && s[0] == '+') s.remove_prefix(1);
      std::int64_t iv = 0;
      auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), iv);
      if (ec == std::errc::result_out_of_range)
        fail(lines_.number, t.col, "integer " + quote(t.text) + " is outside the 64-bit range");
      if (ec != std::errc() || ptr != s.data() + s.size() || s.empty())
        fail(lines_.number, t.col, "expected an integer, found " + quote(t.text));
      // Above 2^53 doubles skip integers: 9007199254740993 would silently become 9007199254740992,
      // so such a value is refused instead of rounded.
      if (!exact_in_double(magnitude(iv)))
        fail(lines_.number, t.col,
             "integer " + quote(t.text) + " cannot be represented exactly as a double");
      return static_cast<double>(iv);
    }
    double v = 0.0;
    const NumStatus st = parse_double(t.text, v);
    if (st != NumStatus::ok) fail(lines_.number, t.col, number_problem(st, t.text));
    return v;
  }

  // Stores (i, j) and its mirror image for the symmetric kinds.
  void put(std::uint64_t i, std::uint64_t j, double v) {
    if (sparse_) {
      entries_.push_back({i, j, v, lines_.number});
      if (b_.sym == Symmetry::symmetric && i != j) entries_.push_back({j, i, v, lines_.number});
      if (b_.sym == Symmetry::skew) entries_.push_back({j, i, -v, lines_.number});
      return;
    }
    a_[i * n_ + j] = v;
    if (b_.sym == Symmetry::symmetric) a_[j * n_ + i] = v;
    if (b_.sym == Symmetry::skew) a_[j * n_ + i] = -v;
  }

  // Entries of the triangle a symmetric kind lists (with the diagonal for symmetric,
  // without it for skew-symmetric), or of the whole matrix.
  std::uint64_t listed() const {
    // A 3 x 3 matrix gives 6 for symmetric, 3 for skew and 9 for general. array() requires exactly
    // this many values, coordinate() takes it as an upper bound.
    switch (b_.sym) {
      case Symmetry::symmetric: return m_ * (m_ + 1) / 2;
      case Symmetry::skew: return m_ == 0 ? 0 : m_ * (m_ - 1) / 2;
      case Symmetry::general: break;
    }
    return count_;
  }

  // Column by column; symmetric: the lower triangle with the diagonal; skew: below it.
  Array array() {
    const std::uint64_t expected = listed();
    std::uint64_t got = 0;
    // (i, j) is the place of the next value. Skew starts at row 1 because its diagonal is not
    // listed and keeps the zero from size_line().
    std::uint64_t i = b_.sym == Symmetry::skew ? 1 : 0, j = 0;
    while (lines_.next(line_)) {
      if (!data_line(line_)) continue;
      for (const Token& t : split_blank(line_)) {
        // Checked before put(), since after the last value (i, j) already lies outside the matrix.
        if (got == expected)
          fail(lines_.number, t.col,
               "more values than the " + std::to_string(expected) +
                   " declared by the size line (" + sizes_ + ", line " +
                   std::to_string(size_line_) + ")");
        put(i, j, value(t));
        ++got;
        if (++i == m_) {
          ++j;
          // The next column starts at row 0, on the diagonal, or just below it. A 3 x 3 symmetric
          // file thus fills (0,0), (1,0), (2,0), (1,1), (2,1), (2,2).
          i = b_.sym == Symmetry::general ? 0 : (b_.sym == Symmetry::symmetric ? j : j + 1);
        }
      }
    }
    if (got != expected)
      fail(lines_.number + 1, 1,
           "input ends after " + std::to_string(got) + (got == 1 ? " value" : " values") +
               ", the size line (" + sizes_ + ", line " + std::to_string(size_line_) +
               ") declares " + std::to_string(expected));
    // out_ is a member, so without std::move the return would copy the matrix.
    return std::move(out_);
  }

  Array coordinate() {
    const std::uint64_t nnz = dims_[2];
    const std::uint64_t max_nnz = listed();
    if (nnz > max_nnz)
      fail(size_line_, entries_col_,
           std::to_string(nnz) + " entries cannot fit in a " + b_.symmetry_word + " " + sizes_ +
               " matrix (at most " + std::to_string(max_nnz) + ")");
    std::vector<bool> seen(sparse_ ? 0 : static_cast<std::size_t>(count_), false);
    if (sparse_) entries_.reserve(static_cast<std::size_t>(nnz) * (b_.sym == Symmetry::general ? 1 : 2));
    std::uint64_t got = 0;
    const std::size_t per = b_.pattern ? 2 : 3;  // row column [value]
    while (lines_.next(line_)) {
      if (!data_line(line_)) continue;
      const auto toks = split_blank(line_);
      if (got == nnz)
        fail(lines_.number, toks[0].col,
             "more entries than the " + std::to_string(nnz) + " declared by the size line (line " +
                 std::to_string(size_line_) + ")");
      if (toks.size() != per)
        fail(lines_.number, toks.size() > per ? toks[per].col : line_.size() + 1,
             std::string("expected an entry 'row column") + (b_.pattern ? "'" : " value'") +
                 " with " + std::to_string(per) + " fields, found " + std::to_string(toks.size()));
      std::uint64_t ij[2];
      for (std::size_t k = 0; k < 2; ++k) {
        const Token& t = toks[k];
        auto [ptr, ec] = std::from_chars(t.text.data(), t.text.data() + t.text.size(), ij[k]);
        const std::uint64_t lim = k == 0 ? m_ : n_;
        if (ec != std::errc() || ptr != t.text.data() + t.text.size() || ij[k] < 1 || ij[k] > lim)
          fail(lines_.number, t.col,
               std::string("expected a ") + (k == 0 ? "row" : "column") + " index from 1 to " +
                   std::to_string(lim) + ", found " + quote(t.text));
      }
      const std::uint64_t i = ij[0] - 1, j = ij[1] - 1;
      if (b_.sym == Symmetry::symmetric && i < j)
        fail(lines_.number, toks[0].col,
             "a symmetric matrix lists only its lower triangle (row >= column)");
      if (b_.sym == Symmetry::skew && i <= j)
        fail(lines_.number, toks[0].col,
             "a skew-symmetric matrix lists only entries below the diagonal (row > column)");
      const double v = b_.pattern ? 1.0 : value(toks[2]);
      if (!sparse_) {
        const auto slot = static_cast<std::size_t>(i * n_ + j);
        if (seen[slot])
          fail(lines_.number, toks[0].col,
               "duplicate entry (" + std::to_string(ij[0]) + ", " + std::to_string(ij[1]) + ")");
        seen[slot] = true;
      }
      put(i, j, v);
      ++got;
    }
    if (got != nnz)
      fail(lines_.number + 1, 1,
           "input ends after " + std::to_string(got) + (got == 1 ? " entry" : " entries") +
               ", the size line (line " + std::to_string(size_line_) + ") declares " +
               std::to_string(nnz));
    return std::move(out_);
  }

  // The entries in row-major order, with ascending columns; a duplicate is reported at the
  // line of its second listing.
  SparseMatrix to_csr() {
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const Entry& x, const Entry& y) { return x.i != y.i ? x.i < y.i : x.j < y.j; });
    SparseMatrix out;
    out.rows = static_cast<std::size_t>(m_);
    out.cols = static_cast<std::size_t>(n_);
    out.indptr.assign(out.rows + 1, 0);
    out.indices.reserve(entries_.size());
    out.values.reserve(entries_.size());
    for (std::size_t e = 0; e < entries_.size(); ++e) {
      const Entry& x = entries_[e];
      if (e > 0 && entries_[e - 1].i == x.i && entries_[e - 1].j == x.j)
        fail(std::max(entries_[e - 1].line, x.line), 1,
             "duplicate entry (" + std::to_string(x.i + 1) + ", " + std::to_string(x.j + 1) + ")");
      out.indices.push_back(static_cast<std::int64_t>(x.j));
      out.values.push_back(x.v);
      ++out.indptr[static_cast<std::size_t>(x.i) + 1];
    }
    std::partial_sum(out.indptr.begin(), out.indptr.end(), out.indptr.begin());
    return out;
  }

  struct Entry {
    std::uint64_t i, j;
    double v;
    std::size_t line;
  };
  std::vector<Entry> entries_;

  std::string_view source_;
  const Limits& limits_;
  LineCursor lines_;
  std::string_view line_;
  Banner b_;
  std::uint64_t dims_[3] = {0, 0, 0};
  std::uint64_t m_ = 0, n_ = 0, count_ = 0;
  std::size_t size_line_ = 0;
  std::size_t entries_col_ = 0;
  std::string sizes_;
  Array out_;
  double* a_ = nullptr;
  bool sparse_ = false;
};

}  // namespace

Array parse_matrix_market(const Bytes& in, const Limits& limits) {
  return Reader(in, limits).read();
}

std::optional<SparseMatrix> parse_matrix_market_sparse(const Bytes& in, const Limits& limits) {
  if (detect_format(in.bytes) != Format::matrix_market) return std::nullopt;
  return Reader(in, limits, true).read_sparse();
}

}  // namespace svdkit::cli
