// The tool's input parsers on arbitrary bytes. One source, built once per entry point
// (FUZZ_PARSER selects parse_text, parse_matrix_market, parse_npy or parse_matrix).
// Properties: the parser either returns a well-formed array (shape product equal to the
// number of values, 0 to 3 dimensions, every value finite) or throws input_error whose
// message starts with the source name and a position ("<source>:<line>:<col>: " or
// "<source>:byte <offset>: ") followed by a description; any other exception, crash,
// leak or undefined behaviour is a finding. Given an owner of the bytes, the parser gives
// the same values bit for bit (after gathering a Fortran array read in place into row-major
// order), or the same message. Results are capped at 64 MiB so that the
// size checks are exercised without exhausting memory.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "input.hpp"

namespace cli = svdkit::cli;

namespace {

bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

// "<source>:<line>:<col>: <what>" or "<source>:byte <offset>: <what>", what not empty.
bool positioned(std::string_view msg, std::string_view source) {
  if (msg.substr(0, source.size()) != source || msg.size() <= source.size() || msg[source.size()] != ':')
    return false;
  msg.remove_prefix(source.size() + 1);
  const std::size_t end = msg.find(": ");
  if (end == std::string_view::npos || end + 2 >= msg.size()) return false;
  const std::string_view pos = msg.substr(0, end);
  if (pos.substr(0, 5) == "byte ") return digits(pos.substr(5));
  const std::size_t colon = pos.find(':');
  return colon != std::string_view::npos && digits(pos.substr(0, colon)) && digits(pos.substr(colon + 1));
}

// The parse with an owner of the bytes (which may use them in place), from an aligned copy:
// the same values, bit for bit, or the same message.
void same_with_owner(std::string_view bytes, std::string_view source, const cli::Limits& limits,
                     const cli::Array* plain, const std::string& plain_error) {
  std::shared_ptr<double[]> copy(new double[bytes.size() / 8 + 1]);
  if (!bytes.empty()) std::memcpy(copy.get(), bytes.data(), bytes.size());
  const std::string_view kept(reinterpret_cast<const char*>(copy.get()), bytes.size());
  try {
    const cli::Array arr = cli::row_major(FUZZ_PARSER(cli::Bytes{kept, source, copy}, limits));
    SVDFUZZ_CHECK(plain != nullptr, "accepted with an owner, refused without");
    SVDFUZZ_CHECK(arr.shape == plain->shape, "shape differs with an owner");
    SVDFUZZ_CHECK(arr.data.size() == plain->data.size() &&
                      (arr.data.empty() ||
                       std::memcmp(arr.data.data(), plain->data.data(), 8 * arr.data.size()) == 0),
                  "values differ with an owner");
  } catch (const cli::input_error& e) {
    SVDFUZZ_CHECK(plain == nullptr && plain_error == e.what(), "message differs with an owner");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string_view source = "fuzz.in";
  cli::Limits limits;
  limits.max_bytes = 64u << 20;
  try {
    const cli::Array arr = FUZZ_PARSER(bytes, source, limits);
    std::size_t count = 1;
    for (const std::size_t d : arr.shape) count *= d;
    SVDFUZZ_CHECK(arr.ndim() <= 3, "more than 3 dimensions");
    SVDFUZZ_CHECK(count == arr.data.size(), "shape does not match the number of values");
    for (const double x : arr.data) SVDFUZZ_CHECK(std::isfinite(x), "non-finite value accepted");
    same_with_owner(bytes, source, limits, &arr, {});
  } catch (const cli::input_error& e) {
    SVDFUZZ_CHECK(positioned(e.what(), source), "input_error without a position");
    same_with_owner(bytes, source, limits, nullptr, e.what());
  } catch (...) {
    svdfuzz::fail("exception other than input_error");
  }
  return 0;
}
