// libFuzzer target for the YAML reader and writer.
//
// Besides crashes and sanitizer reports it checks that whatever the reader accepts, the
// writer writes as pure ASCII that the reader takes back to the same value, in both key
// orders, and that what the line reader takes the event reader reads to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "velmor/base/yaml.hpp"
#include "velmor/base/yaml_internal.hpp"

namespace {

using velmor::base::dump_yaml;
using velmor::base::load_yaml;
using velmor::base::YamlKeyOrder;

[[noreturn]] void fail(const char* what, std::string_view input, std::string_view written) {
  std::fprintf(stderr, "property broken: %s\ninput: %.*s\nwritten: %.*s\n", what,
               static_cast<int>(input.size()), input.data(), static_cast<int>(written.size()),
               written.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto loaded = load_yaml(input);
  if (const auto block = velmor::base::yaml_detail::read_block_document(input)) {
    const auto events = velmor::base::yaml_detail::load_yaml_events(input);
    if (!events.ok())
      fail(("line reader takes what the event reader refuses: " + events.message).c_str(), input,
           "");
    // Written text compares NaN and timestamps as values do.
    const std::string mine = dump_yaml(*block, YamlKeyOrder::insertion);
    if (mine != dump_yaml(events.value, YamlKeyOrder::insertion) ||
        block->type() != events.value.type())
      fail("line reader and event reader differ", input, mine);
  }
  if (!loaded.ok()) {
    if (!loaded.value.is_null()) fail("failed load carries a value", input, "");
    if (loaded.message.empty()) fail("failed load without a message", input, "");
    return 0;
  }
  for (YamlKeyOrder order : {YamlKeyOrder::sorted, YamlKeyOrder::insertion}) {
    const std::string written = dump_yaml(loaded.value, order);
    for (unsigned char c : written) {
      if (c >= 0x80) fail("non-ASCII output", input, written);
    }
    const auto again = load_yaml(written);
    if (!again.ok()) fail(("written text does not load: " + again.message).c_str(), input, written);
    // The writer is deterministic, so equal values give equal text (NaN included).
    if (dump_yaml(again.value, order) != written) fail("round trip changed the value", input, written);
  }
  return 0;
}
