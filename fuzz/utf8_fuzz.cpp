// Lenient decoding, strict validation (whole and in pieces), trimming and line splitting on
// arbitrary bytes.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "fuzz/pieces.h"
#include "procfs/text.h"

using namespace kx::procfs;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string decoded = decode_lenient(input);

  // The output is always valid, and decoding valid text changes nothing.
  KX_FUZZ_CHECK(is_valid_utf8(decoded));
  KX_FUZZ_CHECK(decode_lenient(decoded) == decoded);
  KX_FUZZ_CHECK(is_valid_utf8(input) == (decoded == input));
  // Validation in pieces, cut anywhere, agrees with validation of the whole.
  for (std::size_t plan = 0; plan < kx::fuzz::PIECE_PLANS; ++plan) {
    utf8_validator validator;
    bool could_be_valid = true;
    for (const std::string_view piece : kx::fuzz::pieces(input, plan)) {
      validator.feed(piece);
      // Once invalid, always invalid.
      KX_FUZZ_CHECK(could_be_valid || !validator.can_still_be_valid());
      could_be_valid = validator.can_still_be_valid();
    }
    KX_FUZZ_CHECK(validator.is_valid_whole() == is_valid_utf8(input));
  }
  // Every replacement stands for at least one input byte.
  KX_FUZZ_CHECK(decoded.size() <= 3 * input.size());

  // Trimming yields an inner part with no whitespace at either end, and is idempotent.
  const std::string_view trimmed = trim_whitespace(decoded);
  KX_FUZZ_CHECK(trimmed.data() >= decoded.data() &&
                trimmed.data() + trimmed.size() <= decoded.data() + decoded.size());
  KX_FUZZ_CHECK(whitespace_prefix_length(trimmed) == 0);
  KX_FUZZ_CHECK(whitespace_suffix_length(trimmed) == 0);
  KX_FUZZ_CHECK(trim_whitespace(trimmed) == trimmed);
  KX_FUZZ_CHECK(is_valid_utf8(trimmed));

  // Lines joined back with LF give the input, up to the CRs dropped before LFs and a final LF.
  std::string joined;
  line_splitter lines(input);
  while (const auto line = lines.next()) {
    KX_FUZZ_CHECK(line->find('\n') == std::string_view::npos);
    joined.append(*line).push_back('\n');
  }
  std::string expected;
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '\r' && i + 1 < input.size() && input[i + 1] == '\n') {
      continue;
    }
    expected.push_back(input[i]);
  }
  if (!expected.empty() && expected.back() != '\n') {
    expected.push_back('\n');
  }
  KX_FUZZ_CHECK(joined == expected);
  return 0;
}
