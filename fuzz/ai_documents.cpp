// The AI documents: the input as project text, as mapping text and, once parsed, through every
// value reader of the AI records. What a reader accepts must be written in a form that reads back
// to the same bytes.

#include "invariant.hpp"
#include "tests/ai/records/document_exercise.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  KAVRO_FUZZ_CHECK(kavro::ai::testing::exercise_documents(input).empty());
  return 0;
}
