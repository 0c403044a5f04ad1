// libFuzzer target for JsonIndex, the in-place reading of JSON texts that ledger lines go
// through.
//
// Besides crashes and sanitizer reports it checks that a text the index takes is one parse_json
// reads, to the same value, and that the key-sorted text it writes from the spans is what
// dump_json_sorted writes of that value (the text ledger hashes are taken over).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "velmor/base/json.hpp"
#include "velmor/base/json_index.hpp"

namespace {

using velmor::base::Json;
using velmor::base::JsonIndex;

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "property broken: %s\ntext: %.*s\n", what, static_cast<int>(text.size()),
               text.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  JsonIndex index;
  if (!index.assign(text)) return 0;
  const std::optional<Json> value = velmor::base::parse_json(text);
  if (!value) fail("taken by the index, refused by parse_json", text);
  if (velmor::base::dump_json(index.to_json(JsonIndex::root())) !=
      velmor::base::dump_json(*value)) {
    fail("a value other than parse_json's", text);
  }
  std::string sorted;
  if (index.append_sorted(JsonIndex::root(), sorted) &&
      sorted != velmor::base::dump_json_sorted(*value)) {
    fail("a sorted text other than dump_json_sorted's", text);
  }
  return 0;
}
