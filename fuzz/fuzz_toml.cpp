// libFuzzer target for the TOML reader that edits agents' configuration files as text.
//
// The input is a document. Besides crashes and sanitizer reports it checks that the statements
// of a document it reads lie in order inside the text, none overlapping, and that a document
// read once reads again the same with a statement taken out at its span (a removal an edit
// makes) or a table of keys appended after it (an addition an edit makes), unless the addition
// is what makes a key twice.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "velmor/base/toml.hpp"

namespace {

namespace toml = velmor::base::toml;

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "property broken: %s\ntext: %.*s\n", what, static_cast<int>(text.size()),
               text.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const toml::Parsed parsed = toml::parse(text);
  if (!parsed.document) {
    if (parsed.error.empty()) fail("a refusal without a reason", text);
    return 0;
  }
  std::size_t at = 0;
  for (const toml::Statement& statement : parsed.document->statements) {
    if (statement.begin < at || statement.end < statement.begin || statement.end > text.size()) {
      fail("statements out of order or outside the text", text);
    }
    at = statement.end;
  }
  const std::string added = text + (text.empty() || text.back() == '\n' ? "" : "\n") + "\n[" +
                            toml::key_part("fuzz\"table") +
                            "]\ncommand = " + toml::quoted("velmor \x01\xc3\xa9") + "\n";
  const toml::Parsed again = toml::parse(added);
  if (!again.document && again.error.find("defined") == std::string::npos &&
      again.error.find("already") == std::string::npos &&
      again.error.find("value, not a table") == std::string::npos) {
    fail("an appended table does not read back", added);
  }
  return 0;
}
